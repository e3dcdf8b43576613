// The delivery kinds of a per-device sender: how what the limiter releases reaches the child.
// UDP delivery (datagrams with the control messages of the flow stream) is built here; HTTP
// delivery (posts to the child's "/flx", with HTTP tees) is HttpSend (http_send.h); TCP relay
// delivery, the kind of a relay forwarder's senders, is TcpSend (tcp_send.h).
#pragma once

#include <sys/socket.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "proxy/device.h"
#include "proxy/launcher.h"
#include "proxy/limiter.h"
#include "proxy/tee.h"
#include "runtime/logger.h"
#include "runtime/reuse.h"
#include "runtime/shared_mutex.h"
#include "runtime/thread_annotations.h"

namespace flx::proxy {

// The messages of a run to every tee of a delivery (none when it has no tees), whether the
// child took them or not.
inline void SendToTees(const std::unique_ptr<UdpTeeList>& tees,
                       const std::vector<MsgAndDiscard>& run) {
  if (!tees || tees->empty()) return;
  for (const auto& m : run) tees->send(m.data);
}

// Where a delivery counts what did not reach the child: datagrams (control messages included)
// and the flows of the packets among them.
struct UndeliveredMeters {
  std::shared_ptr<metrics::DeferredMeter> datagrams, flows;
};

class TypedSend {
 public:
  virtual ~TypedSend() = default;
  // Closes the sink and the tees.
  virtual void closeSender() = 0;
  virtual void closeShard(int n) = 0;
  virtual void closeSink() = 0;
  virtual runtime::Error connect(std::stop_token st, const DeviceInfo& d, Destination& dest) = 0;
  virtual bool isConnected() const = 0;
  virtual std::string logID() const = 0;
  virtual void newIP(const SourceAddr& a) = 0;
  // Delivers a run of messages (each with its control messages); an error ends the delivery.
  virtual runtime::Error send(std::vector<MsgAndDiscard>& run) = 0;
  virtual bool shouldRetrySameDest() const = 0;
  virtual void tee(const std::vector<std::string>& destinations) = 0;
  virtual std::string transport() const = 0;
  virtual bool isHTTP() const = 0;
  // Counts what it could not deliver in these meters (called before the first send); false for
  // a delivery that counts its losses elsewhere.
  virtual bool countUndelivered(UndeliveredMeters) { return false; }
  // Whether send never waits and never fails, so that the limiter's task may call it directly
  // (one run at a time) instead of waking the sender's task for every run.
  virtual bool sendsWithoutWaiting() const { return false; }
};

// What the deliveries of a device's datagrams (UdpSend, TcpSend) share: the device's address,
// which a new address of the device replaces, the raw-socket tees that get a copy of every
// message as if from that address, and the lock over both and over the delivery's socket.
class AddressedSend : public TypedSend {
 public:
  // Logs the change and takes the new address (addressChanged follows, under the lock).
  void newIP(const SourceAddr& a) final;
  // Raw-socket tee copies of every message after the child's copy (the HTTP entries are not
  // this delivery's).
  void tee(const std::vector<std::string>& destinations) final;

 protected:
  AddressedSend(runtime::Logger& log, std::string clientId, SourceAddr rcvAddr,
                metrics::Registry* registry)
      : log_(log), clientId_(std::move(clientId)), registry_(registry), rcvAddr_(rcvAddr) {}
  // A new address of the device is in force.
  virtual void addressChanged() FLX_REQUIRES(mux_) {}
  // closeSender's last step.
  void closeTees();

  runtime::Logger& log_;
  const std::string clientId_;
  metrics::Registry* registry_;
  mutable runtime::SharedMutex mux_;
  SourceAddr rcvAddr_ FLX_GUARDED_BY(mux_);
  std::string sinkAddr_ FLX_GUARDED_BY(mux_);  // the child's address as text, once connected
  std::unique_ptr<UdpTeeList> tees_ FLX_GUARDED_BY(mux_);
};

// Datagrams to the child's UDP port: an interval's discarded-flow message ahead of the packet
// that opens it, a must-send packet between shard-include messages (shard 1, then 0), relay
// frames cut into datagrams of at most 4096 bytes. Batched with sendmmsg per run; consecutive
// datagrams of one length go in one message that the kernel cuts into them (UDP segmentation,
// where the kernel has it), so the stack's path is paid once for them all. Write errors do not end
// the delivery (the child may be restarting), and while the child is down (Destination::Up) nothing
// is written to its port: both are counted as undelivered, datagrams and flows, with one log line
// per outage or kind of error. Runs are sent one at a time (the datagram lists are reused from run
// to run), and never wait: a socket write that would block counts its datagram as undelivered, so
// the shared limiter task sends every device's runs itself.
class UdpSend final : public AddressedSend {
 public:
  UdpSend(runtime::Logger& log, std::string clientId, SourceAddr rcvAddr,
          metrics::Registry* registry = &metrics::DefaultRegistry())
      : AddressedSend(log, std::move(clientId), rcvAddr, registry) {}
  void closeSender() override;
  void closeShard(int n) override;
  void closeSink() override;
  runtime::Error connect(std::stop_token st, const DeviceInfo& d, Destination& dest) override;
  bool isConnected() const override;
  std::string logID() const override;
  runtime::Error send(std::vector<MsgAndDiscard>& run) override;
  bool shouldRetrySameDest() const override { return false; }
  std::string transport() const override { return "UDP"; }
  bool isHTTP() const override { return false; }
  bool countUndelivered(UndeliveredMeters m) override;
  bool sendsWithoutWaiting() const override { return true; }

  // Datagrams written so far (for tests and the status).
  uint64_t Written() const { return written_.load(); }

 private:
  std::string serverHost_ FLX_GUARDED_BY(mux_);
  runtime::OwnedFd sink_ FLX_GUARDED_BY(mux_);
  std::atomic<uint64_t> written_{0};
  // The child behind the socket (kept alive by the sender while it sends); none before connect.
  const Destination* child_ FLX_GUARDED_BY(mux_) = nullptr;
  UndeliveredMeters undelivered_ FLX_GUARDED_BY(sendMu_);
  // What one run becomes; only the run holding sendMu_ touches them. iovs_ holds each datagram
  // and owner_ the index in the run of its packet, NO_OWNER for a control message; msgs_ the
  // messages of one sendmmsg call, msgCount_ the datagrams of each, and segCtl_ the size a
  // message of several datagrams is cut at.
  static constexpr size_t NO_OWNER = ~size_t(0);
  // At most this many messages a call, datagrams a message and bytes a message of several.
  static constexpr size_t MAX_MESSAGES = 1024, MAX_SEGMENTS = 64, MAX_SEGMENTED_BYTES = 65000;
  struct SegmentCtl {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(uint16_t))];
  };
  runtime::Mutex sendMu_;
  std::vector<mmsghdr> msgs_ FLX_GUARDED_BY(sendMu_);
  std::vector<iovec> iovs_ FLX_GUARDED_BY(sendMu_);
  std::vector<size_t> owner_ FLX_GUARDED_BY(sendMu_);
  std::vector<size_t> msgCount_ FLX_GUARDED_BY(sendMu_);
  std::vector<SegmentCtl> segCtl_ FLX_GUARDED_BY(sendMu_);
  std::vector<std::vector<uint8_t>> ctl_ FLX_GUARDED_BY(sendMu_);
  // Whether the socket cuts a message into datagrams (UDP segmentation; found at connect, given
  // up if a write says the path cannot).
  bool segments_ FLX_GUARDED_BY(sendMu_) = false;
  bool childDownLogged_ FLX_GUARDED_BY(sendMu_) = false;
  bool writeErrorLogged_ FLX_GUARDED_BY(sendMu_) = false;
  bool closedLogged_ FLX_GUARDED_BY(sendMu_) = false;
  // Of the current outage.
  uint64_t downDatagrams_ FLX_GUARDED_BY(sendMu_) = 0, downFlows_ FLX_GUARDED_BY(sendMu_) = 0;

  // The sender as its log lines name it once it has a child's socket.
  std::string sinkID() const FLX_REQUIRES_SHARED(mux_);
  // Counts n datagrams and `flows` flows as undelivered.
  void undelivered(uint64_t n, uint64_t flows) FLX_REQUIRES(sendMu_);
  // The whole run, as it would have been written, undelivered.
  void undeliveredRun(const std::vector<MsgAndDiscard>& run, uint64_t* datagrams, uint64_t* flows)
      FLX_REQUIRES(sendMu_);
  // The messages of the next sendmmsg call, from datagram `from` on; their number.
  size_t buildMessages(size_t from) FLX_REQUIRES(sendMu_);
  static bool segmentsRefused(int err);
};

}  // namespace flx::proxy
