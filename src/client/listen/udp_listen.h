// The UDP flow listener: reads datagrams in batches (recvmmsg straight into the byte lists that
// carry them on, those the reader handed back), drops truncated ones, reassembles relay frames from
// senders of this host when there is a dial-out queue (a frame given up hands its datagrams on as
// flow), refuses control messages from senders that are not this host, and hands every other
// datagram to the raw queue as a byte list of its own, a whole batch at a time. It never waits for
// the raw queue: a datagram that finds it full is dropped here, counted
// ("client_RawQueueDrops.<id>") and logged once, so that a client past its capacity drops at one
// counted place and the socket keeps being read (the kernel would otherwise drop silently).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/listen/local_addr.h"
#include "client/listener.h"
#include "client/raw/relay.h"
#include "metrics/log_once.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/reuse.h"
#include "runtime/thread_annotations.h"

namespace flx::client::listen {

// Longest datagram accepted; a longer one is truncated by the kernel and dropped here.
inline constexpr size_t MAX_DATAGRAM = 4096;
// How often the socket's kernel drop count is read (client_KernelDrops.<id>).
inline constexpr runtime::Duration DROPS_CHECK_EVERY = std::chrono::seconds(1);
// Slow input that the proxy's limiter replays (its discarded-flows messages, one an interval of
// the limiter's, came within LAZY_PACED_WITHIN) is left in the socket for the raw queue's reader to
// pull at its tick (the listener is then lazy) when a second brought fewer datagrams than
// LAZY_BELOW_PER_SECOND, the reader pulls (RawQueue::SetPulling), no relay frame can be assembled
// and the socket's buffer holds at least LAZY_MIN_BUFFER: a device's child then wakes once a tick,
// not once a run. A pull that finds LAZY_MAX_PULL datagrams or more, the buffer a quarter full or
// input without those messages, and a reader that has not pulled for `pullOverdue`, make it read
// for itself again. Other input (an exporter's own) is always read as it comes.
inline constexpr uint64_t LAZY_BELOW_PER_SECOND = 64;
inline constexpr size_t LAZY_MAX_PULL = 128;
inline constexpr int LAZY_MIN_BUFFER = 1 << 20;
inline constexpr runtime::Duration LAZY_PACED_WITHIN = std::chrono::minutes(2);

struct UdpListenOptions {
  std::string clientId;  // names the once-only counters ("client_<name>.<id>")
  runtime::Clock* clock = &runtime::SystemClock();
  LocalPredicate isLocal = IsLocalAddress;
  raw::FrameReader::Options frames;
  // Datagrams per recvmmsg call: each wake-up of the listener costs about as much as reading a
  // batch, so a busy listener reads many at once (its buffers are touched only as far as reads
  // fill them: a device fed in small runs touches a few pages).
  unsigned batch = 256;
  int readBuffer = 8 << 20;
  // A lazy listener whose reader has not pulled for this long reads for itself again.
  runtime::Duration pullOverdue = std::chrono::seconds(10);
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class UdpListen final : public Listener {
 public:
  static runtime::Result<std::unique_ptr<UdpListen>> NewUdpListen(const std::string& host, int port,
                                                                  DialoutQueue* stChan,
                                                                  runtime::Logger& log,
                                                                  UdpListenOptions opts = {});
  ~UdpListen() override;

  void Start(RawQueue* messages) override FLX_EXCLUDES(quitMux_, readMu_);
  void Stop() override FLX_EXCLUDES(quitMux_, readMu_);

  const std::string& ListenAddr() const { return listenAddr_; }
  int Port() const;

  // The read loop's work on one datagram received from `from`: first a frame whose sender has
  // stalled is given up, then the datagram is taken into a relay frame, refused (a control
  // message from elsewhere) or added to `out`. Only the reading thread may call it; the fuzz
  // target calls it in place of that thread, on a listener never started.
  void Dispatch(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out)
      FLX_EXCLUDES(readMu_);

  // Whether the socket is left to the reader's pulls now (see LAZY_BELOW_PER_SECOND).
  bool Lazy() const { return lazy_.load(std::memory_order_acquire); }

 private:
  UdpListen(runtime::Logger& log, runtime::OwnedFd sock, std::string addr, DialoutQueue* st,
            UdpListenOptions opts);
  void run(std::stop_token st, RawQueue* messages) FLX_EXCLUDES(quitMux_, readMu_);
  // One recvmmsg into the reused buffers and the handling of what it read, handed to the raw
  // queue; recvmmsg's result (errno set when negative). `closed` tells that the raw queue is
  // closed.
  int readBatch(bool* closed) FLX_REQUIRES(readMu_);
  // As the reader thread ends: reads what is left in the socket into the raw queue.
  void drainAtStop() FLX_REQUIRES(readMu_);
  // The raw queue's reader, while the listener is lazy: reads what waits in the socket.
  void pull() FLX_EXCLUDES(readMu_);
  // The active loop's poll time-out: 500 ms while the kernel's drops are owed or a frame is
  // being assembled (a stalled one is given up), else none. Read by the listener's thread
  // without readMu_ while it is not lazy: the reader's pulls then return without touching the
  // read state, so this thread alone changes it (a protocol the analysis cannot see).
  int activePollTimeout() const FLX_NO_THREAD_SAFETY_ANALYSIS;
  // The active loop, after a read: goes lazy once a whole second brought few datagrams.
  void considerLazy(int n, runtime::TimePoint now) FLX_REQUIRES(readMu_);
  // Reads the kernel's drop count when it is owed and due.
  void checkDrops(runtime::TimePoint now) FLX_REQUIRES(readMu_);
  // Wakes the listener's thread (its poll), for a stop or to read for itself again.
  void wake();
  // Whether Stop has begun.
  bool quitting() FLX_EXCLUDES(quitMux_) {
    runtime::MutexLock lk(quitMux_);
    return quit_;
  }
  // Adds the datagram to `out` unless it is taken into a relay frame or is a refused control
  // message; the datagrams of a frame it gives up go to `out` before it. `own`: the list that
  // holds exactly `d` (handed on itself), or nullptr (`d` is copied into a list).
  void handle(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out,
              Packet* own) FLX_REQUIRES(readMu_);
  // Adds, as flow, the datagrams of a frame given up.
  void release(std::vector<Packet> held, const raw::Peer& from, std::string_view why,
               std::vector<Packet>* out) FLX_REQUIRES(readMu_);
  // Marks the datagrams the kernel dropped at the socket since the last reading.
  void countKernelDrops() FLX_REQUIRES(readMu_);
  // A datagram that is not part of a frame: control-message checks, then `out`: `own` itself
  // when given (left empty), else a copy in a spare list when there is one.
  void deliver(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out,
               Packet* own) FLX_REQUIRES(readMu_);
  // Points message i's buffers at its slot's list (a spare one when the slot has none), sized
  // to the list's capacity without writing it, and at the scratch room for the rest of
  // MAX_DATAGRAM.
  void arm(unsigned i) FLX_REQUIRES(readMu_);
  // The datagram of `len` bytes that message i received, in one piece: in its slot's list (cut
  // to `len`; the part that went to the scratch room copied after it) when the slot has one,
  // else in the scratch room. `own` is set to the slot's list in the first case.
  std::span<const uint8_t> received(unsigned i, size_t len, Packet** own) FLX_REQUIRES(readMu_);
  // Takes back, as spares, the lists of `out_` from `from` on (those the raw queue had no room
  // for), and clears `out_`.
  void reclaim(size_t from) FLX_REQUIRES(readMu_);

  runtime::Logger& log_;
  runtime::OwnedFd sock_;
  runtime::OwnedFd wake_;  // eventfd that Stop writes
  // Start and Stop: the stop, and no start after it.
  runtime::Mutex quitMux_;
  bool quit_ FLX_GUARDED_BY(quitMux_) = false;
  std::string listenAddr_;
  DialoutQueue* stChan_;
  UdpListenOptions opts_;
  std::shared_ptr<metrics::LogOnce> truncated_, readErrors_, framesGivenUp_, stFull_,
      foreignControl_, refusedControl_, rawFull_, kernelDrops_;
  // The datagrams of complete frames dropped because the dial-out queue was full.
  std::unique_ptr<metrics::DeferredMeter> frameDatagramDrops_;
  // The read state, used by one thread at a time: the listener's, or the raw queue's reader
  // pulling while the listener is lazy. Each message of a batch receives into its slot's list,
  // a spare one, as far as the list's capacity goes, and the rest of MAX_DATAGRAM into its part
  // of the scratch room; a delivered datagram leaves in its slot's list, and the slot takes the
  // next spare list at the next read. A slot with no list (none was handed back yet) receives
  // into the scratch room, and its datagram is copied into a list of its own.
  runtime::Mutex readMu_;
  raw::FrameReader frames_ FLX_GUARDED_BY(readMu_);
  // The socket's drop count at the last reading.
  uint32_t kernelDropsSeen_ FLX_GUARDED_BY(readMu_) = 0;
  // Byte lists the reader handed back through the raw queue (and lists the raw queue had no
  // room for), for the slots and for datagrams copied (those of a frame given up); at most a
  // batch of them.
  std::vector<Packet> spares_ FLX_GUARDED_BY(readMu_);
  RawQueue* messages_ FLX_GUARDED_BY(readMu_) = nullptr;
  std::unique_ptr<uint8_t[]> scratch_ FLX_GUARDED_BY(readMu_);
  std::vector<Packet> slots_ FLX_GUARDED_BY(readMu_);
  std::vector<mmsghdr> msgs_ FLX_GUARDED_BY(readMu_);
  // Two a message: its slot's list, its part of the scratch room.
  std::vector<iovec> iovs_ FLX_GUARDED_BY(readMu_);
  std::vector<sockaddr_storage> addrs_ FLX_GUARDED_BY(readMu_);
  std::vector<Packet> out_ FLX_GUARDED_BY(readMu_);
  // The kernel rewrites the headers it filled, and only their slots' lists can have left: only
  // those are set again.
  unsigned filled_ FLX_GUARDED_BY(readMu_) = 0;
  runtime::TimePoint dropsChecked_ FLX_GUARDED_BY(readMu_){};
  // Datagrams were read since the kernel's drops were last looked at (it drops only datagrams
  // that arrive, so a socket that has received nothing since owes no check).
  bool dropsOwed_ FLX_GUARDED_BY(readMu_) = true;
  runtime::TimePoint lastData_ FLX_GUARDED_BY(readMu_){};  // the last read that found datagrams
  // The last read of the listener's own loop.
  runtime::TimePoint lastRead_ FLX_GUARDED_BY(readMu_){};
  // The last discarded-flows message of the proxy's limiter.
  runtime::TimePoint pacedSeen_ FLX_GUARDED_BY(readMu_){};
  std::atomic<bool> lazy_{false};
  std::atomic<int64_t> lastPull_{0};  // when the reader last pulled (steady clock, ns)
  // The socket's receive buffer, as the system granted it.
  int buffer_ FLX_GUARDED_BY(readMu_) = 0;
  // The active loop's current second, and its datagrams.
  runtime::TimePoint windowStart_ FLX_GUARDED_BY(readMu_){};
  uint64_t windowDatagrams_ FLX_GUARDED_BY(readMu_) = 0;
  std::jthread reader_;
};

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace flx::client::listen
