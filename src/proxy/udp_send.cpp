#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/control.h"
#include "proxy/typed_send.h"
#include "runtime/format.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h: the size a message is cut into datagrams at
#endif

namespace {
constexpr size_t RELAY_PIECE = 4096;

void SetSockaddrPort(sockaddr_storage* ss, int port) {
  if (ss->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(ss)->sin6_port = htons(uint16_t(port));
  else
    reinterpret_cast<sockaddr_in*>(ss)->sin_port = htons(uint16_t(port));
}
}  // namespace

void AddressedSend::newIP(const SourceAddr& a) {
  runtime::WriterLock g(mux_);
  log_.Infof(LOG_PREFIX, "%s: New sender IP address %v to sender %v -> %s", clientId_, a.String(),
             rcvAddr_.String(), sinkAddr_);
  rcvAddr_ = a;
  addressChanged();
}

void AddressedSend::tee(const std::vector<std::string>& destinations) {
  std::string addr;
  {
    runtime::ReaderLock g(mux_);
    addr = rcvAddr_.String();
  }
  auto list = newUdpTeeList(log_, addr, destinations, clientId_, registry_);
  runtime::WriterLock g(mux_);
  tees_ = std::move(list);
}

void AddressedSend::closeTees() {
  runtime::WriterLock g(mux_);
  if (tees_) tees_->close();
}

void UdpSend::closeShard(int n) {
  runtime::WriterLock g(mux_);
  if (n == 0 || n == 1) sink_.reset();  // a plain destination has one socket
}

void UdpSend::closeSender() {
  closeSink();
  closeTees();
}

void UdpSend::closeSink() {
  runtime::WriterLock g(mux_);
  sink_.reset();
  child_ = nullptr;
}

runtime::Error UdpSend::connect(std::stop_token, const DeviceInfo&, Destination& dest) {
  // A send in progress (which never waits) ends first: the socket's segmentation is the run's.
  runtime::MutexLock sending(sendMu_);
  runtime::WriterLock g(mux_);
  auto [host, port] = dest.UdpEndpoint();
  auto addr = SourceAddr::Parse(runtime::Sprintf("%s:%d", host, port));
  if (!addr) return runtime::Errorf("dial udp %s:%d: cannot resolve the address", host, port);
  sockaddr_storage ss;
  socklen_t len = addr->ToSockaddr(&ss);
  runtime::OwnedFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return runtime::Errorf("dial udp %s: %s", addr->String(), std::strerror(errno));
  int sndbuf = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // The socket's own port is the pair's second one (the child's health port is TCP): left to
  // the kernel it could be the flow port of a child not started yet, which could then never
  // bind it. Taken already (a destination outside the launcher's pairs), any port will do.
  sockaddr_storage own = ss;
  SetSockaddrPort(&own, port + 1);
  if (port < 65535) (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&own), len);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return runtime::Errorf("dial udp %s: %s", addr->String(), std::strerror(errno));
  // Whether this kernel cuts one message into datagrams of a given size (an older one would
  // ignore the request and send the message as one datagram: then each goes alone).
  int segment = 0;
  socklen_t segmentLen = sizeof segment;
  segments_ = ::getsockopt(fd.get(), SOL_UDP, UDP_SEGMENT, &segment, &segmentLen) == 0;
  sink_ = std::move(fd);
  child_ = &dest;
  serverHost_ = host;
  sinkAddr_ = addr->String();
  return {};
}

bool UdpSend::isConnected() const {
  runtime::ReaderLock g(mux_);
  return sink_.valid();
}

std::string UdpSend::sinkID() const {
  return runtime::Sprintf("%s: %s -> %s [%v]", clientId_, rcvAddr_.String(), serverHost_,
                          sinkAddr_);
}

std::string UdpSend::logID() const {
  runtime::ReaderLock g(mux_);
  if (sink_.valid()) return sinkID();
  return runtime::Sprintf("%s: %s pending flow detection", clientId_, rcvAddr_.String());
}

bool UdpSend::countUndelivered(UndeliveredMeters m) {
  runtime::MutexLock sending(sendMu_);
  undelivered_ = std::move(m);
  return true;
}

namespace {

// The datagrams a message becomes.
uint64_t datagramsOf(const MsgAndDiscard& m) {
  if (m.includeMust && !IsRelayFrame(m.data)) return 3;
  uint64_t pieces = IsRelayFrame(m.data) ? (m.data.size() + RELAY_PIECE - 1) / RELAY_PIECE : 1;
  return pieces + (m.includeDiscard ? 1 : 0);
}

}  // namespace

void UdpSend::undelivered(uint64_t n, uint64_t flows) {
  if (undelivered_.datagrams && n) undelivered_.datagrams->Mark(int64_t(n));
  if (undelivered_.flows && flows) undelivered_.flows->Mark(int64_t(flows));
}

void UdpSend::undeliveredRun(const std::vector<MsgAndDiscard>& run, uint64_t* datagrams,
                             uint64_t* flows) {
  uint64_t d = 0, f = 0;
  for (const auto& m : run) {
    d += datagramsOf(m);
    f += m.flows;
  }
  undelivered(d, f);
  *datagrams += d;
  *flows += f;
}

bool UdpSend::segmentsRefused(int err) {
  // What a path that cannot cut a message into datagrams answers before it sends anything.
  return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

size_t UdpSend::buildMessages(size_t from) {
  msgs_.clear();
  msgCount_.clear();
  const size_t end = iovs_.size();
  for (size_t i = from; i < end && msgs_.size() < MAX_MESSAGES;) {
    const size_t len = iovs_[i].iov_len;
    size_t k = 1, bytes = len;
    if (segments_ && len > 0) {
      // Datagrams of this length, and one shorter one that closes the message.
      while (i + k < end && k < MAX_SEGMENTS && iovs_[i + k].iov_len <= len &&
             iovs_[i + k].iov_len > 0 && bytes + iovs_[i + k].iov_len <= MAX_SEGMENTED_BYTES) {
        bytes += iovs_[i + k].iov_len;
        if (iovs_[i + k++].iov_len < len) break;
      }
    }
    mmsghdr m{};
    m.msg_hdr.msg_iov = &iovs_[i];
    m.msg_hdr.msg_iovlen = k;
    msgs_.push_back(m);
    msgCount_.push_back(k);
    i += k;
  }
  // The size each message of several datagrams is cut at (once the list no longer moves).
  if (segCtl_.size() < msgs_.size()) segCtl_.resize(msgs_.size());
  for (size_t j = 0; j < msgs_.size(); j++) {
    if (msgCount_[j] < 2) continue;
    SegmentCtl& c = segCtl_[j];
    c = SegmentCtl{};
    cmsghdr* h = reinterpret_cast<cmsghdr*>(c.buf);
    h->cmsg_level = SOL_UDP;
    h->cmsg_type = UDP_SEGMENT;
    h->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = uint16_t(msgs_[j].msg_hdr.msg_iov[0].iov_len);
    std::memcpy(CMSG_DATA(h), &size, sizeof size);
    msgs_[j].msg_hdr.msg_control = c.buf;
    msgs_[j].msg_hdr.msg_controllen = sizeof c.buf;
  }
  return msgs_.size();
}

runtime::Error UdpSend::send(std::vector<MsgAndDiscard>& run) {
  // One run at a time: the datagram lists below are reused from run to run.
  runtime::MutexLock sending(sendMu_);
  runtime::ReaderLock g(mux_);
  if (!sink_.valid()) {
    uint64_t d = 0, f = 0;
    undeliveredRun(run, &d, &f);
    if (!closedLogged_) {
      closedLogged_ = true;
      log_.Errorf(LOG_PREFIX, "udpSend.send with all shards closed: %s",
                  runtime::Sprintf("%s: %s pending flow detection", clientId_, rcvAddr_.String()));
    }
    SendToTees(tees_, run);
    return {};
  }
  if (child_ && !child_->Up()) {
    // Nothing is written to a port nobody listens on: what the limiter releases meanwhile is
    // counted, once logged per outage.
    undeliveredRun(run, &downDatagrams_, &downFlows_);
    if (!childDownLogged_) {
      childDownLogged_ = true;
      log_.Warnf(LOG_PREFIX,
                 "%s: the child is not running or not listening; what is meant for it is counted "
                 "as undelivered until it is back",
                 sinkID());
    }
    SendToTees(tees_, run);
    return {};
  }
  if (childDownLogged_) {
    log_.Infof(LOG_PREFIX, "%s: the child is back; %d datagrams (%d flows) were not delivered",
               sinkID(), downDatagrams_, downFlows_);
    childDownLogged_ = false;
    downDatagrams_ = downFlows_ = 0;
  }
  // The datagrams of the whole run, then as few sendmmsg calls as it takes.
  iovs_.clear();
  owner_.clear();
  ctl_.clear();
  ctl_.reserve(run.size() * 2);
  auto add = [&](const void* p, size_t n, size_t owner) FLX_REQUIRES(sendMu_) {
    iovs_.push_back({const_cast<void*>(p), n});
    owner_.push_back(owner);
  };
  auto addCtl = [&](std::vector<uint8_t> m) FLX_REQUIRES(sendMu_) {
    ctl_.push_back(std::move(m));
    add(ctl_.back().data(), ctl_.back().size(), NO_OWNER);
  };
  for (size_t k = 0; k < run.size(); k++) {
    auto& m = run[k];
    const bool relay = IsRelayFrame(m.data);
    if (!m.includeMust || relay) {
      if (m.includeDiscard) addCtl(control::DiscardedFlowMsg(m.discard, m.total, 0));
      if (relay) {
        for (size_t at = 0; at < m.data.size(); at += RELAY_PIECE)
          add(m.data.data() + at, std::min(RELAY_PIECE, m.data.size() - at), k);
      } else {
        add(m.data.data(), m.data.size(), k);
      }
    } else {
      addCtl(m.includeDiscard ? control::DiscardedFlowMsg(m.discard, m.total, 1)
                              : control::ShardIncludeMsg(1));
      add(m.data.data(), m.data.size(), k);
      addCtl(control::ShardIncludeMsg(0));
    }
  }
  // As few sendmmsg calls as it takes, each holding the datagrams from `at` on: consecutive
  // datagrams of one length (the last of them may be shorter) go in one message that the kernel
  // cuts into those datagrams (UDP segmentation), which costs the stack's path once for them all
  // instead of once each; the child reads the same datagrams in the same order.
  size_t at = 0;
  size_t lostOwner = NO_OWNER;  // a packet whose flows are counted already (relay pieces)
  uint64_t lost = 0, lostFlows = 0;
  int lastErr = 0;
  while (at < iovs_.size()) {
    const size_t nmsgs = buildMessages(at);
    int n = ::sendmmsg(sink_.get(), msgs_.data(), unsigned(nmsgs), MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && msgCount_[0] > 1 && segmentsRefused(errno)) {
        // This path does not cut datagrams (the kernel said so before sending any of them):
        // from now on one datagram a message, these included.
        segments_ = false;
        log_.Infof(LOG_PREFIX, "%s: datagrams to the child are written one a message (%s)",
                   sinkID(), std::strerror(errno));
        continue;
      }
      // This datagram is lost (the child may be restarting): counted, and on with the next.
      lastErr = n < 0 ? errno : 0;
      lost++;
      if (size_t o = owner_[at]; o != NO_OWNER && o != lostOwner) {
        lostFlows += run[o].flows;
        lostOwner = o;
      }
      at++;
      continue;
    }
    uint64_t sent = 0;
    for (int i = 0; i < n; i++) sent += msgCount_[size_t(i)];
    at += size_t(sent);
    written_.fetch_add(sent, std::memory_order_relaxed);
  }
  if (lost) {
    undelivered(lost, lostFlows);
    if (!writeErrorLogged_) {
      writeErrorLogged_ = true;
      log_.Warnf(LOG_PREFIX,
                 "%s: datagrams to the child could not be written (%s); they are counted as "
                 "undelivered",
                 sinkID(), lastErr ? std::strerror(lastErr) : "nothing written");
    }
  }
  SendToTees(tees_, run);
  return {};
}

}  // namespace flx::proxy
