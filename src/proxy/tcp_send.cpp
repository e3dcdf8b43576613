#include "proxy/tcp_send.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "gob/io.h"
#include "proxy/tcprec.h"
#include "runtime/dial.h"
#include "runtime/format.h"
#include "runtime/reuse.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

// The records of a run go out in writes of about this size.
constexpr size_t WRITE_CHUNK = 256 * 1024;

// A connection this delivery opened. Close shuts it down (a write in progress fails at once);
// the socket itself is released with the last holder (the registry may hold one).
class TcpConn final : public handoff::RelayConn {
 public:
  TcpConn(runtime::OwnedFd fd, std::string remote)
      : fd_(std::move(fd)), remote_(std::move(remote)) {}
  std::string RemoteAddr() const override { return remote_; }
  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }
  int Fd() const override { return fd_.get(); }

 private:
  runtime::OwnedFd fd_;
  std::string remote_;
};

struct Resolved {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

runtime::Result<Resolved> resolveTcp(const std::string& host, int32_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return runtime::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  Resolved r;
  std::memcpy(&r.ss, res->ai_addr, res->ai_addrlen);
  r.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return r;
}

}  // namespace

TcpSend::TcpSend(runtime::Logger& log, std::string clientId, SourceAddr rcvAddr,
                 metrics::Registry* registry, handoff::Registry* handoff)
    : AddressedSend(log, std::move(clientId), rcvAddr, registry),
      handoff_(handoff),
      packetPrefix_(rcvAddr.String()) {}

void TcpSend::closeSender() {
  if (!handoff_->InHandoff()) closeSink();
  closeTees();
}

void TcpSend::closeSink() {
  runtime::WriterLock g(mux_);
  if (sink_) sink_->Close();
  sink_.reset();
}

runtime::Error TcpSend::connect(std::stop_token st, const DeviceInfo& d, Destination& dest) {
  runtime::WriterLock g(mux_);
  auto [host, port] = dest.UdpEndpoint();
  serverHost_ = host;
  serverPort_ = int32_t(port);
  auto [handed, handedAddr] = handoff_->TcpDest(d);
  std::shared_ptr<handoff::RelayConn> conn;
  std::string addr;
  if (handed && handed->Fd() >= 0) {
    log_.Infof(LOG_PREFIX, "Got tcpConn from handoff for device %s", clientId_);
    conn = std::move(handed);
    addr = handedAddr;
  } else {
    if (handed) handed->Close();  // nothing to write to
    auto to = resolveTcp(serverHost_, serverPort_);
    if (!to.ok()) return to.error();
    // Non-blocking: every write waits through poll with its own deadline.
    auto fd = runtime::Dial(reinterpret_cast<const sockaddr*>(&to->ss), to->len, SOCK_STREAM,
                            CONNECT_TIMEOUT, st, runtime::DialMode::NonBlocking);
    if (!fd.ok()) return fd.error();
    runtime::SetKeepAlive(fd->get());
    addr = runtime::AddrText(reinterpret_cast<const sockaddr*>(&to->ss));
    conn = std::make_shared<TcpConn>(std::move(*fd), addr);
    log_.Infof(LOG_PREFIX, "Made new tcpConn for device %s", clientId_);
  }
  if (sink_) sink_->Close();
  sink_ = std::move(conn);
  serverAddr_ = addr;
  sinkAddr_ = addr;
  auto local = runtime::LocalAddr(sink_->Fd());
  localAddr_ = local.ok() ? *local : "?";
  if (auto err = handoff_->SetTcpDest(d, sink_, serverHost_, serverAddr_))
    log_.Warnf(LOG_PREFIX, "tcpSend.connect: %v", err);
  return {};
}

bool TcpSend::isConnected() const {
  runtime::ReaderLock g(mux_);
  return sink_ != nullptr;
}

std::string TcpSend::logIDLocked() const {
  if (sink_)
    return runtime::Sprintf("%s: %s -> %s [%v -> %v]", clientId_, rcvAddr_.String(), serverHost_,
                            localAddr_, serverAddr_);
  return runtime::Sprintf("%s: %s pending tcp connection", clientId_, rcvAddr_.String());
}

std::string TcpSend::logID() const {
  runtime::ReaderLock g(mux_);
  return logIDLocked();
}

runtime::Error TcpSend::send(std::vector<MsgAndDiscard>& run) {
  runtime::Error err;
  std::shared_ptr<handoff::RelayConn> failed;
  {
    runtime::ReaderLock g(mux_);
    if (sink_) {
      // One record per packet, written in chunks, each within the write deadline.
      for (size_t at = 0; at < run.size() && !err;) {
        buf_.clear();
        for (; at < run.size() && buf_.size() < WRITE_CHUNK; at++)
          buf_ += TcpRec{packetPrefix_, run[at].data}.Encoded();
        err = gob::WriteAll(sink_->Fd(), buf_, std::chrono::steady_clock::now() + WRITE_DEADLINE);
      }
      if (err) failed = sink_;
    }
  }
  if (failed) {
    runtime::WriterLock g(mux_);
    log_.Errorf(LOG_PREFIX, "tcpSend.send error: %s: %v", logIDLocked(), err);
    if (sink_ == failed) {
      sink_->Close();
      sink_.reset();
    }
  }
  runtime::ReaderLock g(mux_);
  SendToTees(tees_, run);  // under the read lock
  return err;
}

}  // namespace flx::proxy
