#include "client/listen/udp_listen.h"

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "control/control.h"
#include "runtime/thread_name.h"

namespace flx::client::listen {

using runtime::Level;
using runtime::LOG_PREFIX;

namespace {
// How long datagrams gather after a read that found fewer than a batch: short enough for the
// socket buffer (at 2 M flows/s about 200 KB a millisecond arrive; it holds 8 MiB where the
// system allows), long enough that a busy listener reads many datagrams per wake-up instead of
// one or two. A read that found less than a quarter of a batch waits longer: at a low rate each
// wake-up would otherwise pass on a datagram or two, and cost more per flow than at a high one.
constexpr auto GATHER = std::chrono::microseconds(500);
constexpr auto GATHER_SLOW = std::chrono::milliseconds(2);
// A steady stream too slow to fill a batch within GATHER_SLOW is left to gather for as long as a
// batch takes to arrive at the rate the last read saw, up to GATHER_MAX: each wake-up of the
// listener costs about as much as reading a batch, so at 100 000 flows/s a listener that woke
// every 2 ms paid more for waking than for reading. The records wait for the dump tick in any
// case, and a rate that waits GATHER_MAX brings a batch in that time, which a socket buffer of
// GATHER_MAX_BUFFER holds several times over (a stream that grows at once many times over while
// the listener sleeps finds room too); a smaller buffer keeps GATHER and GATHER_SLOW.
constexpr auto GATHER_MAX = std::chrono::milliseconds(20);
constexpr int GATHER_MAX_BUFFER = 4 << 20;
// A read after this long without datagrams found a burst that came at once (such as the
// proxy's run of a device's datagrams): it is not waited for, since nothing more is coming.
constexpr auto QUIET = std::chrono::milliseconds(5);
}  // namespace

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos && !(host.size() > 1 && host.front() == '[')) {
    return runtime::Sprintf("[%s]:%d", host, port);
  }
  return runtime::Sprintf("%s:%d", host, port);
}

runtime::Result<std::unique_ptr<UdpListen>> UdpListen::NewUdpListen(const std::string& host,
                                                                    int port, DialoutQueue* stChan,
                                                                    runtime::Logger& log,
                                                                    UdpListenOptions opts) {
  std::string addr = JoinHostPort(host, port);
  runtime::Result<runtime::OwnedFd> sock = runtime::ReusableListenPacket("udp", addr);
  if (!sock.ok()) return sock.error();
  if (opts.readBuffer > 0) {
    // Refused or capped, the system's default buffer serves: less room for a burst, no fault.
    runtime::SetReadBuffer(sock->get(), opts.readBuffer).Ignore();
  }
  if (opts.batch == 0) opts.batch = 1;
  std::unique_ptr<UdpListen> l(
      new UdpListen(log, std::move(*sock), std::move(addr), stChan, std::move(opts)));
  if (!l->wake_.valid()) return runtime::Errorf("eventfd: %s", std::strerror(errno));
  log.Infof(LOG_PREFIX, "FLX Client bound on %s", l->listenAddr_);
  return l;
}

UdpListen::UdpListen(runtime::Logger& log, runtime::OwnedFd sock, std::string addr,
                     DialoutQueue* st, UdpListenOptions opts)
    : log_(log),
      sock_(std::move(sock)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      listenAddr_(std::move(addr)),
      stChan_(st),
      opts_(std::move(opts)),
      frames_(opts_.frames) {
  auto once = [&](std::string_view name, Level level) {
    return metrics::NewLogOnce("client_", name, opts_.clientId, metrics::LogFuncOf(log_, level),
                               opts_.registry);
  };
  truncated_ = once("UdpTruncatedDrops", Level::Error);
  readErrors_ = once("UdpReadErrors", Level::Error);
  framesGivenUp_ = once("RelayFramesGivenUp", Level::Warn);
  stFull_ = once("DialoutQueueFull", Level::Warn);
  frameDatagramDrops_ = std::make_unique<metrics::DeferredMeter>(
      metrics::LogOnceMeterName("client_", "RelayDatagramDrops", opts_.clientId), opts_.registry);
  foreignControl_ = once("ForeignControlDrops", Level::Error);
  refusedControl_ = once("RefusedControlDrops", Level::Error);
  rawFull_ = once("RawQueueDrops", Level::Error);
  kernelDrops_ = once("KernelDrops", Level::Error);
}

UdpListen::~UdpListen() { Stop(); }

int UdpListen::Port() const { return runtime::LocalPort(sock_.get()); }

void UdpListen::Start(RawQueue* messages) {
  runtime::MutexLock lk(quitMux_);
  if (quit_ || reader_.joinable()) return;
  {
    runtime::MutexLock rl(readMu_);
    messages_ = messages;
    const unsigned batch = opts_.batch;
    // Left unwritten (not zeroed): the kernel writes what it receives, so an idle listener's
    // scratch room costs no memory, and a busy one's is touched only where datagrams outgrow the
    // lists they are received into or find none.
    scratch_.reset(new uint8_t[static_cast<size_t>(batch) * MAX_DATAGRAM]);
    slots_.assign(batch, Packet{});
    msgs_.assign(batch, mmsghdr{});
    iovs_.assign(size_t{batch} * 2, iovec{});
    addrs_.assign(batch, sockaddr_storage{});
    out_.reserve(batch);
    spares_.reserve(batch);
    for (unsigned i = 0; i < batch; i++) {
      msgs_[i].msg_hdr = msghdr{};
      msgs_[i].msg_hdr.msg_iov = &iovs_[size_t{i} * 2];
      msgs_[i].msg_hdr.msg_iovlen = 2;
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
    }
    filled_ = batch;
    dropsChecked_ = opts_.clock->Now();
    windowStart_ = dropsChecked_;
    buffer_ = runtime::ReadBuffer(sock_.get());
  }
  // Slow input may wait in the socket for the reader's pull (a relay frame never does).
  if (stChan_ == nullptr) messages->SetPuller([this] { pull(); });
  reader_ = std::jthread([this, messages](std::stop_token st) { run(st, messages); });
}

void UdpListen::wake() {
  uint64_t one = 1;
  if (wake_.valid()) (void)!write(wake_.get(), &one, sizeof one);
}

void UdpListen::Stop() {
  RawQueue* messages = nullptr;
  {
    runtime::MutexLock lk(quitMux_);
    if (quit_) return;
    log_.Infof(LOG_PREFIX, "FLX Client stopping UDP listener");
    quit_ = true;
    wake();
    if (reader_.joinable()) {
      runtime::MutexLock rl(readMu_);  // after a read under way, if any
      messages = messages_;
    }
  }
  // No pull reaches the socket from here on (a pull under way is waited for).
  if (messages) messages->SetPuller(nullptr);
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  sock_.reset();
}

void UdpListen::drainAtStop() {
  if (!sock_.valid() || messages_ == nullptr) return;
  // Bounded: the socket's buffer holds a few hundred thousand datagrams at the most.
  constexpr int MAX_STOP_READS = 16384;
  size_t read = 0;
  for (int i = 0; i < MAX_STOP_READS; i++) {
    bool closed = false;
    const int n = readBatch(&closed);
    if (n <= 0 || closed) break;
    read += size_t(n);
  }
  if (read > 0) {
    log_.Infof(LOG_PREFIX, "FLX Client UDP listener read %d datagrams left in its socket", read);
  }
}

void UdpListen::arm(unsigned i) {
  Packet& p = slots_[i];
  if (p.capacity() == 0 && !spares_.empty()) {
    p = std::move(spares_.back());
    spares_.pop_back();
  }
  // Sized without writing a byte (Packet does not zero what it grows by): the kernel writes
  // what it receives, and received() cuts the list to that.
  p.resize(std::min(p.capacity(), MAX_DATAGRAM));
  iovec* v = &iovs_[size_t{i} * 2];
  v[0] = {p.data(), p.size()};
  v[1] = {scratch_.get() + size_t{i} * MAX_DATAGRAM, MAX_DATAGRAM - p.size()};
}

std::span<const uint8_t> UdpListen::received(unsigned i, size_t len, Packet** own) {
  const uint8_t* rest = scratch_.get() + size_t{i} * MAX_DATAGRAM;
  Packet& p = slots_[i];
  const size_t head = p.size();  // what arm gave the kernel of the list
  *own = nullptr;
  if (head == 0) return {rest, len};
  if (len > head) {
    // Longer than the list: it grows to the datagram (once; it keeps that capacity), and the
    // bytes that went to the scratch room follow the list's own.
    p.reserve(len);
    p.resize(len);
    std::memcpy(p.data() + head, rest, len - head);
  } else {
    p.resize(len);
  }
  *own = &p;
  return {p.data(), len};
}

void UdpListen::reclaim(size_t from) {
  for (size_t k = from; k < out_.size() && spares_.size() < opts_.batch; k++) {
    Packet& p = out_[k];
    if (p.capacity() == 0 || p.capacity() > SPARE_PACKET_BYTES) continue;
    p.clear();
    spares_.push_back(std::move(p));
  }
  out_.clear();
}

int UdpListen::readBatch(bool* closed) {
  *closed = false;
  const unsigned batch = opts_.batch;
  // The slots whose lists left with the last read take spare lists: those the reader handed back
  // since, taken from the raw queue once a read.
  if (spares_.size() < filled_) messages_->TakeSpares(spares_, filled_ - spares_.size());
  for (unsigned i = 0; i < filled_; i++) {
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_flags = 0;
    msgs_[i].msg_len = 0;
    arm(i);
  }
  int n = recvmmsg(sock_.get(), msgs_.data(), batch, MSG_DONTWAIT, nullptr);
  filled_ = n >= 0 ? static_cast<unsigned>(n) : batch;
  if (n <= 0) return n;
  dropsOwed_ = true;
  for (int i = 0; i < n; i++) {
    raw::Peer from =
        PeerOf(reinterpret_cast<const sockaddr*>(&addrs_[i]), msgs_[i].msg_hdr.msg_namelen);
    if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) {
      truncated_->LogOncef(LOG_PREFIX,
                           "Error reading from UDP: packet from %v exceeds payload length %v",
                           from.String(), MAX_DATAGRAM);
      continue;  // the slot keeps its list for the next read
    }
    Packet* own = nullptr;
    const std::span<const uint8_t> d =
        received(static_cast<unsigned>(i), std::min<size_t>(msgs_[i].msg_len, MAX_DATAGRAM), &own);
    handle(d, from, &out_, own);
  }
  // Offered to the raw queue at once, never waited for.
  if (!out_.empty()) {
    size_t offered = out_.size();
    size_t queued = messages_->TryPushMany(out_);
    reclaim(queued);  // the datagrams that found no room are dropped; their lists are kept
    if (queued < offered) {
      if (messages_->Closed()) {
        *closed = true;
      } else {
        rawFull_->LogOncef(LOG_PREFIX, "Dropping packets: the raw queue is full (%d waiting)",
                           messages_->Size());
        rawFull_->Meter().Mark(static_cast<int64_t>(offered - queued) - 1);
      }
    }
  }
  return n;
}

void UdpListen::checkDrops(runtime::TimePoint now) {
  if (dropsOwed_ && now - dropsChecked_ >= DROPS_CHECK_EVERY) {
    dropsChecked_ = now;
    dropsOwed_ = false;
    countKernelDrops();
  }
}

void UdpListen::pull() {
  if (!lazy_.load(std::memory_order_acquire)) return;
  runtime::MutexLock rl(readMu_);
  if (!lazy_.load(std::memory_order_relaxed)) return;
  const runtime::TimePoint now = opts_.clock->Now();
  lastPull_.store(now.time_since_epoch().count(), std::memory_order_release);
  // How full the buffer was before this pull: a quarter and more, and it is read as it fills.
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  const bool filling = buffer_ > 0 &&
                       ::getsockopt(sock_.get(), SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
                       len >= (SK_MEMINFO_RMEM_ALLOC + 1) * sizeof(uint32_t) &&
                       uint64_t(info[SK_MEMINFO_RMEM_ALLOC]) * 4 >= uint64_t(buffer_) * 2;
  size_t got = 0;
  bool closed = false;
  for (;;) {
    int n = readBatch(&closed);
    if (n <= 0 || closed) break;
    got += static_cast<size_t>(n);
    lastData_ = now;
    if (static_cast<unsigned>(n) < opts_.batch) break;
  }
  checkDrops(now);
  const bool unpaced = got > 0 && now - pacedSeen_ >= LAZY_PACED_WITHIN;
  if (filling || got >= LAZY_MAX_PULL || closed || unpaced) {
    lazy_.store(false, std::memory_order_release);
    windowStart_ = now;
    windowDatagrams_ = 0;
    wake();
  }
}

int UdpListen::activePollTimeout() const { return dropsOwed_ || frames_.Assembling() ? 500 : -1; }

void UdpListen::considerLazy(int n, runtime::TimePoint now) {
  if (n > 0) windowDatagrams_ += static_cast<uint64_t>(n);
  if (now - windowStart_ < std::chrono::seconds(1)) return;
  const bool slow = windowDatagrams_ < LAZY_BELOW_PER_SECOND;
  windowStart_ = now;
  windowDatagrams_ = 0;
  if (!slow || now - pacedSeen_ >= LAZY_PACED_WITHIN || stChan_ != nullptr ||
      frames_.Assembling() || buffer_ < LAZY_MIN_BUFFER || !messages_->Pulling()) {
    return;
  }
  lastPull_.store(now.time_since_epoch().count(), std::memory_order_release);
  lazy_.store(true, std::memory_order_release);
}

void UdpListen::run(std::stop_token st, RawQueue* messages) {
  runtime::SetThreadName("flx-udp");
  log_.Infof(LOG_PREFIX, "FLX Client UDP listener polling");
  const unsigned batch = opts_.batch;
  // The last read found datagrams: read again before waiting in poll, which a busy socket would
  // answer at once (one system call less per read).
  bool more = false;
  bool gathered = false;  // the listener slept to let datagrams gather before this read
  // An idle listener sleeps in poll until a datagram or Stop wakes it (a frame being assembled
  // still wakes it every 500 ms to give up a stalled frame); a lazy one sleeps until Stop, a
  // pull that finds the input grown, or the reader's pulls being overdue.
  while (!st.stop_requested()) {
    if (lazy_.load(std::memory_order_acquire)) {
      const int64_t lastPull = lastPull_.load(std::memory_order_acquire);
      const runtime::Duration since =
          opts_.clock->Now().time_since_epoch() - runtime::Duration(lastPull);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          opts_.pullOverdue - std::max(since, runtime::Duration::zero()));
      pollfd w = {wake_.get(), POLLIN, 0};
      int pr = left.count() > 0 ? poll(&w, 1, static_cast<int>(left.count()) + 1) : 0;
      if (quitting()) break;
      if (pr > 0) {
        uint64_t v;
        (void)!read(wake_.get(), &v, sizeof v);
      }
      runtime::MutexLock rl(readMu_);
      const runtime::TimePoint now = opts_.clock->Now();
      if (lazy_.load(std::memory_order_relaxed) &&
          now.time_since_epoch() - runtime::Duration(lastPull_.load()) >= opts_.pullOverdue) {
        lazy_.store(false, std::memory_order_release);  // the reader does not pull: read here
        windowStart_ = now;
        windowDatagrams_ = 0;
      }
      more = !lazy_.load(std::memory_order_relaxed);
      continue;
    }
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int pr = more ? 1 : poll(fds, 2, activePollTimeout());
    if (quitting()) break;
    if (!more && pr > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;  // a wake-up that was not a stop (the lazy listener's, come late)
      (void)!read(wake_.get(), &v, sizeof v);
    }
    runtime::UniqueLock rl(readMu_);
    if (lazy_.load(std::memory_order_relaxed)) continue;
    checkDrops(opts_.clock->Now());
    if (frames_.Assembling()) {
      raw::Peer sender = frames_.Sender();
      std::vector<Packet> held = frames_.Expire(opts_.clock->Now());
      if (!held.empty()) {
        release(std::move(held), sender, "no continuation in time", &out_);
        size_t offered = out_.size();
        size_t queued = messages->TryPushMany(out_);
        reclaim(queued);
        if (queued < offered) {
          if (messages->Closed()) break;
          rawFull_->LogOncef(LOG_PREFIX, "Dropping packets: the raw queue is full (%d waiting)",
                             messages->Size());
          rawFull_->Meter().Mark(static_cast<int64_t>(offered - queued) - 1);
        }
      }
    }
    if (pr < 0) {
      if (errno == EINTR) continue;
      readErrors_->LogOncef(LOG_PREFIX, "Error reading from UDP: %v", std::strerror(errno));
      continue;
    }
    if (!more && (pr == 0 || !(fds[0].revents & (POLLIN | POLLERR)))) {
      considerLazy(0, opts_.clock->Now());
      continue;
    }
    bool closed = false;
    int n = readBatch(&closed);
    more = n > 0;
    // A read that drained the socket with a part of a batch: the next datagrams gather in the
    // socket buffer for a moment, so that a busy listener is not woken for every one or two.
    // Not after a quiet spell (the listener's own gathering aside): a burst that came at once
    // has been read whole.
    bool gather = n > 0 && static_cast<unsigned>(n) < batch;
    const runtime::TimePoint now = opts_.clock->Now();
    const runtime::Duration sinceRead = now - lastRead_;
    lastRead_ = now;
    if (n > 0) {
      if (!gathered && now - lastData_ >= QUIET) gather = false;
      lastData_ = now;
    }
    gathered = false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        considerLazy(0, now);
        continue;
      }
      readErrors_->LogOncef(LOG_PREFIX, "Error reading from UDP: %v", std::strerror(errno));
      continue;
    }
    if (closed) break;
    considerLazy(n, now);
    if (lazy_.load(std::memory_order_relaxed)) more = false;
    runtime::Duration wait{};
    if (gather) {
      wait = static_cast<unsigned>(n) < batch / 4 ? GATHER_SLOW : GATHER;
      if (buffer_ >= GATHER_MAX_BUFFER) {
        // The time the rest of a batch takes at the rate of the datagrams just read (those
        // that came since the read before).
        const runtime::Duration fill = sinceRead * (batch - static_cast<unsigned>(n)) / n;
        wait = std::clamp<runtime::Duration>(fill, GATHER, GATHER_MAX);
      }
    }
    rl.unlock();
    if (gather) {
      std::this_thread::sleep_for(wait);
      gathered = true;
    }
  }
  {
    runtime::MutexLock rl(readMu_);
    lazy_.store(false, std::memory_order_release);
    // What waits in the socket (a lazy listener leaves slow input there for the reader's
    // pulls) goes to the reader too before the queue closes: its sender counted it delivered.
    drainAtStop();
    countKernelDrops();
  }
  messages->Close();
  log_.Infof(LOG_PREFIX, "FLX Client UDP listener exiting");
}

void UdpListen::countKernelDrops() {
  (void)metrics::CountKernelDrops(sock_.get(), &kernelDropsSeen_, *kernelDrops_, listenAddr_);
}

void UdpListen::Dispatch(std::span<const uint8_t> d, const raw::Peer& from,
                         std::vector<Packet>* out) {
  runtime::MutexLock rl(readMu_);  // only ever uncontended: no reading thread runs
  if (frames_.Assembling()) {
    raw::Peer sender = frames_.Sender();
    std::vector<Packet> held = frames_.Expire(opts_.clock->Now());
    if (!held.empty()) release(std::move(held), sender, "no continuation in time", out);
  }
  handle(d, from, out, nullptr);
}

void UdpListen::handle(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out,
                       Packet* own) {
  // Frames are assembled only for a dial-out queue, and only from senders of this host (the
  // proxy): anything else that begins with the magic is flow like any datagram.
  // Nearly every datagram: no frame is being assembled and it cannot open one.
  if (!frames_.Assembling() && !raw::HasMagic(d)) {
    deliver(d, from, out, own);
    return;
  }
  const bool mayStart = stChan_ != nullptr && opts_.isLocal(from);
  raw::FrameReader::Outcome o = frames_.Feed(d, from, opts_.clock->Now(), mayStart);
  if (!o.released.empty()) release(std::move(o.released), from, o.reason, out);
  switch (o.kind) {
    case raw::FrameReader::Kind::Pending:
      return;
    case raw::FrameReader::Kind::Frame:
      if (!stChan_->TryPush(std::move(o.payload))) {
        stFull_->LogOncef(LOG_PREFIX, "ST chan full");
        frameDatagramDrops_->Mark(static_cast<int64_t>(o.pieces));
      }
      return;
    case raw::FrameReader::Kind::Datagram:
      break;
  }
  deliver(d, from, out, own);
}

void UdpListen::release(std::vector<Packet> held, const raw::Peer& from, std::string_view why,
                        std::vector<Packet>* out) {
  framesGivenUp_->LogOncef(LOG_PREFIX,
                           "Relay frame from %v given up (%s): its %d datagrams are taken as flow",
                           from.String(), why, held.size());
  for (Packet& p : held) deliver(p, from, out, &p);
}

void UdpListen::deliver(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out,
                        Packet* own) {
  if (control::MayBeControlMsg(d) &&
      std::memcmp(d.data(), control::PREFIX.data(), control::PREFIX.size()) == 0) {
    control::DiscardedFlowMessage dm;
    control::ShardIncludeMessage sm;
    uint32_t kind = control::ParseControlMsgInto(d, &dm, &sm);
    if (kind != 0 && !opts_.isLocal(from)) {
      foreignControl_->LogOncef(LOG_PREFIX,
                                "Dropping control message from %v: not an address of this host",
                                from.String());
      return;
    }
    if (kind == 0 && d.size() == control::DISCARDED_FLOW_MSG_LEN && d[4] == 0 && d[5] == 0 &&
        d[6] == 0 && d[7] == control::DISCARDED_FLOW_MSG_ID) {
      // Well framed but its discarded count exceeds its total: refused, never taken as flow.
      refusedControl_->LogOncef(LOG_PREFIX,
                                "Dropping discarded-flows message from %v: discarded exceeds total",
                                from.String());
      return;
    }
    // The proxy's limiter replays this input: it comes in runs of a bounded rate.
    if (kind == control::DISCARDED_FLOW_MSG_ID) pacedSeen_ = opts_.clock->Now();
  }
  if (own != nullptr) {
    out->push_back(std::move(*own));
    *own = Packet();  // a slot's: it takes a spare list at the next read
    return;
  }
  if (spares_.empty()) {
    out->emplace_back(d.begin(), d.end());
    return;
  }
  out->push_back(std::move(spares_.back()));
  spares_.pop_back();
  out->back().assign(d.begin(), d.end());
}

}  // namespace flx::client::listen
