#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/control.h"
#include "proxy/typed_send.h"
#include "runtime/format.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {
constexpr size_t RELAY_PIECE = 4096;
}

void UdpSend::closeShard(int n) {
  std::unique_lock g(mux_);
  if (n == 0 || n == 1) sink_.reset();  // a plain destination has one socket
}

void UdpSend::closeSender() {
  closeSink();
  std::unique_lock g(mux_);
  if (tees_) tees_->close();
}

void UdpSend::tee(const std::vector<std::string>& destinations) {
  auto list = newUdpTeeList(log_, rcvAddr_.String(), destinations, clientId_, registry_);
  std::unique_lock g(mux_);
  tees_ = std::move(list);
}

void UdpSend::closeSink() {
  std::unique_lock g(mux_);
  sink_.reset();
}

runtime::Error UdpSend::connect(std::stop_token, const DeviceInfo&, Destination& dest) {
  std::unique_lock g(mux_);
  auto [host, port] = dest.UdpEndpoint();
  auto addr = SourceAddr::Parse(runtime::Sprintf("%s:%d", host, port));
  if (!addr) return runtime::Errorf("dial udp %s:%d: cannot resolve the address", host, port);
  sockaddr_storage ss;
  socklen_t len = addr->ToSockaddr(&ss);
  runtime::OwnedFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return runtime::Errorf("dial udp %s: %s", addr->String(), std::strerror(errno));
  int sndbuf = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return runtime::Errorf("dial udp %s: %s", addr->String(), std::strerror(errno));
  sink_ = std::move(fd);
  serverHost_ = host;
  sinkAddr_ = addr->String();
  return {};
}

bool UdpSend::isConnected() const {
  std::shared_lock g(mux_);
  return sink_.valid();
}

std::string UdpSend::logID() const {
  std::shared_lock g(mux_);
  if (sink_.valid())
    return runtime::Sprintf("%s: %s -> %s [%v]", clientId_, rcvAddr_.String(), serverHost_,
                            sinkAddr_);
  return runtime::Sprintf("%s: %s pending flow detection", clientId_, rcvAddr_.String());
}

void UdpSend::newIP(const SourceAddr& a) {
  std::unique_lock g(mux_);
  log_.Infof(LOG_PREFIX, "%s: New sender IP address %v to sender %v -> %s", clientId_, a.String(),
             rcvAddr_.String(), sinkAddr_);
  rcvAddr_ = a;
}

runtime::Error UdpSend::send(std::vector<MsgAndDiscard>& run) {
  std::shared_lock g(mux_);
  if (!sink_.valid()) {
    log_.Errorf(LOG_PREFIX, "udpSend.send with all shards closed: %s",
                runtime::Sprintf("%s: %s pending flow detection", clientId_, rcvAddr_.String()));
    SendToTees(tees_, run);
    return {};
  }
  // The datagrams of the whole run, then as few sendmmsg calls as it takes.
  iovs_.clear();
  ctl_.clear();
  ctl_.reserve(run.size() * 2);
  auto add = [&](const void* p, size_t n) { iovs_.push_back({const_cast<void*>(p), n}); };
  auto addCtl = [&](std::vector<uint8_t> m) {
    ctl_.push_back(std::move(m));
    add(ctl_.back().data(), ctl_.back().size());
  };
  for (auto& m : run) {
    const bool relay = IsRelayFrame(m.data);
    if (!m.includeMust || relay) {
      if (m.includeDiscard) addCtl(control::DiscardedFlowMsg(m.discard, m.total, 0));
      if (relay) {
        for (size_t at = 0; at < m.data.size(); at += RELAY_PIECE)
          add(m.data.data() + at, std::min(RELAY_PIECE, m.data.size() - at));
      } else {
        add(m.data.data(), m.data.size());
      }
    } else {
      addCtl(m.includeDiscard ? control::DiscardedFlowMsg(m.discard, m.total, 1)
                              : control::ShardIncludeMsg(1));
      add(m.data.data(), m.data.size());
      addCtl(control::ShardIncludeMsg(0));
    }
  }
  msgs_.resize(iovs_.size());
  for (size_t i = 0; i < iovs_.size(); i++) {
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  size_t at = 0;
  while (at < msgs_.size()) {
    int n = ::sendmmsg(sink_.get(), msgs_.data() + at,
                       unsigned(std::min<size_t>(msgs_.size() - at, 1024)), 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      at++;  // this datagram is lost (the child may be restarting); go on with the next
      continue;
    }
    at += size_t(n);
    written_.fetch_add(uint64_t(n), std::memory_order_relaxed);
  }
  SendToTees(tees_, run);
  return {};
}

}  // namespace flx::proxy
