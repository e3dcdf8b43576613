// The UDP flow listener: reads datagrams in batches (recvmmsg into reused buffers), drops
// truncated ones, reassembles relay frames from senders of this host when there is a dial-out
// queue (a frame given up hands its datagrams on as flow), refuses control messages from senders
// that are not this host, and hands every other datagram to the raw queue as a byte list of its
// own, a whole batch at a time. It never waits for the raw queue: a datagram
// that finds it full is dropped here, counted ("client_RawQueueDrops.<id>") and logged once,
// so that a client past its capacity drops at one counted place and the socket keeps being read
// (the kernel would otherwise drop silently).
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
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

namespace flx::client::listen {

// Longest datagram accepted; a longer one is truncated by the kernel and dropped here.
inline constexpr size_t MAX_DATAGRAM = 4096;
// How often the socket's kernel drop count is read (client_KernelDrops.<id>).
inline constexpr runtime::Duration DROPS_CHECK_EVERY = std::chrono::seconds(1);

struct UdpListenOptions {
  std::string clientId;  // names the once-only counters ("client_<name>.<id>")
  runtime::Clock* clock = &runtime::SystemClock();
  LocalPredicate isLocal = IsLocalAddress;
  raw::FrameReader::Options frames;
  unsigned batch = 64;  // datagrams per recvmmsg call
  int readBuffer = 8 << 20;
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class UdpListen final : public Listener {
 public:
  static runtime::Result<std::unique_ptr<UdpListen>> NewUdpListen(const std::string& host, int port,
                                                                  DialoutQueue* stChan,
                                                                  runtime::Logger& log,
                                                                  UdpListenOptions opts = {});
  ~UdpListen() override;

  void Start(RawQueue* messages) override;
  void Stop() override;

  const std::string& ListenAddr() const { return listenAddr_; }
  int Port() const;

  // The read loop's work on one datagram received from `from`: first a frame whose sender has
  // stalled is given up, then the datagram is taken into a relay frame, refused (a control
  // message from elsewhere) or added to `out`. Only the reading thread may call it; the fuzz
  // target calls it in place of that thread, on a listener never started.
  void Dispatch(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out);

 private:
  UdpListen(runtime::Logger& log, runtime::OwnedFd sock, std::string addr, DialoutQueue* st,
            UdpListenOptions opts);
  void run(std::stop_token st, RawQueue* messages);
  // Adds the datagram to `out` unless it is taken into a relay frame or is a refused control
  // message; the datagrams of a frame it gives up go to `out` before it.
  void handle(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out);
  // Adds, as flow, the datagrams of a frame given up.
  void release(std::vector<Packet> held, const raw::Peer& from, std::string_view why,
               std::vector<Packet>* out);
  // Marks the datagrams the kernel dropped at the socket since the last reading.
  void countKernelDrops();
  // A datagram that is not part of a frame: control-message checks, then `out` (in a spare list
  // when there is one).
  void deliver(std::span<const uint8_t> d, const raw::Peer& from, std::vector<Packet>* out);

  runtime::Logger& log_;
  runtime::OwnedFd sock_;
  runtime::OwnedFd wake_;  // eventfd that Stop writes
  bool quit_ = false;
  std::shared_mutex quitMux_;
  std::string listenAddr_;
  DialoutQueue* stChan_;
  UdpListenOptions opts_;
  raw::FrameReader frames_;
  std::shared_ptr<metrics::LogOnce> truncated_, readErrors_, framesGivenUp_, stFull_,
      foreignControl_, refusedControl_, rawFull_, kernelDrops_;
  uint32_t kernelDropsSeen_ = 0;  // the socket's drop count at the last reading
  // The datagrams of complete frames dropped because the dial-out queue was full.
  std::unique_ptr<metrics::DeferredMeter> frameDatagramDrops_;
  // Byte lists the reader handed back through the raw queue, filled again by deliver.
  std::vector<Packet> spares_;
  std::jthread reader_;
};

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace flx::client::listen
