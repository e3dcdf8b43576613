// TCP relay delivery: the delivery kind of a relay forwarder's datagram senders. Each packet the
// limiter releases goes as one TcpRec record (tcprec.h) onto a TCP connection to the
// destination's host and port, with the device's current address ("ip:port", "[ip6]:port") as
// the record's address, so the proxy at the other end knows which device sent it. No control
// messages: a relay sender's limiter passes everything through.
//
// The connection takes part in the handoff registry: connect uses a connection handed over by an
// earlier process once (handoff::Registry::TcpDest), records its own for a successor
// (SetTcpDest), and closeSender leaves it open while a hand-over is in progress.
//
// Bounds: a connect ends with the sender's stop token or after CONNECT_TIMEOUT; every write must
// finish within WRITE_DEADLINE. A failed write drops the connection; later sends deliver
// nothing and report success (the tees still get every packet).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/handoff.h"
#include "proxy/typed_send.h"

namespace flx::proxy {

class TcpSend final : public AddressedSend {
 public:
  static constexpr std::chrono::seconds WRITE_DEADLINE{10};
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

  TcpSend(runtime::Logger& log, std::string clientId, SourceAddr rcvAddr,
          metrics::Registry* registry = &metrics::DefaultRegistry(),
          handoff::Registry* handoff = &handoff::Default());

  void closeSender() override;
  void closeShard(int) override {}
  void closeSink() override;
  runtime::Error connect(std::stop_token st, const DeviceInfo& d, Destination& dest) override;
  bool isConnected() const override;
  std::string logID() const override;
  runtime::Error send(std::vector<MsgAndDiscard>& run) override;
  bool shouldRetrySameDest() const override { return true; }
  std::string transport() const override { return "UDP-over-TCP"; }
  bool isHTTP() const override { return false; }

 private:
  std::string logIDLocked() const FLX_REQUIRES_SHARED(mux_);
  void addressChanged() override FLX_REQUIRES(mux_) { packetPrefix_ = rcvAddr_.String(); }

  handoff::Registry* handoff_;
  // rcvAddr_ as text: every record's address.
  std::string packetPrefix_ FLX_GUARDED_BY(mux_);
  std::string serverHost_ FLX_GUARDED_BY(mux_);
  int32_t serverPort_ FLX_GUARDED_BY(mux_) = 0;
  std::string serverAddr_ FLX_GUARDED_BY(mux_);  // the destination's resolved address
  std::shared_ptr<handoff::RelayConn> sink_ FLX_GUARDED_BY(mux_);
  // The connection's own end, for the log id.
  std::string localAddr_ FLX_GUARDED_BY(mux_);
  std::string buf_;  // the records of one run (send runs on the forward task only)
};

}  // namespace flx::proxy
