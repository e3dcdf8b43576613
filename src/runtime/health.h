// The health and command port: one TCP port on which a monitor asks for the process's status or
// an operator gives a command. One line per connection, one answer, then the connection closes.
//
// Connections are read apart (a silent peer holds only its own connection for at most its two
// waits), at most 64 at once: when all are taken, the one that has waited longest for its line is
// closed unanswered (logged once) so a new request is read at once; the callbacks are called one
// at a time.
//
// The port knows nothing of what a status or a command means: the caller passes two callbacks.
// The profiling HTTP server that may run beside the port lives outside flx_runtime (it needs an
// HTTP server library); the caller hands it in as a hook, see HealthOptions::start_pprof.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/reuse.h"

namespace flx::runtime {

// The whole default status answer and the first line of every status text of the system.
inline constexpr std::string_view GOOD = "GOOD\n";
// Prefix of every line the port logs.
inline constexpr std::string_view HEALTH_LOG_PREFIX = "[HealthCheck] ";

// Returns the status answer.
using StatusReport = std::function<std::string()>;
// Takes the command line (without its line end) and returns the answer.
using HandleCmd = std::function<std::string(std::string_view line)>;
// Opens a listening socket for (network, "host:port"); ReusableListener (reuse.h) fits. The
// port always asks for network "tcp".
using HealthListenFunc =
    std::function<Result<OwnedFd>(std::string_view network, std::string_view address)>;
// Starts the profiling server beside the port on `address` (PPROF_BIND_ADDR) through `listen`.
// Runs on a thread of its own and must return at once; its failures only log.
using PprofStarter = std::function<void(const HealthListenFunc& listen, const std::string& address,
                                        Logger& log, std::stop_token stop)>;

struct HealthOptions {
  Clock* clock = nullptr;                             // nullptr: SystemClock()
  Duration startup_delay = std::chrono::seconds(10);  // the port does not exist before this
  Duration first_byte_wait = std::chrono::milliseconds(500);
  Duration line_wait = std::chrono::seconds(5);
  std::string pprof_bind_addr;  // the entry passes PPROF_BIND_ADDR here; empty: no profiling
  PprofStarter start_pprof;     // used when pprof_bind_addr is set
  // Ends the port: before the start-up delay is over it never opens; once open, it closes at
  // once, the connections still being read are closed unanswered and no answer leaves after the
  // stop. The entry stops it on a fatal error, so a process on its way out reports no GOOD.
  std::stop_token stop;
  // Called once the port listens, with the bound address ("127.0.0.1:port"); tests use it to
  // learn the port when they asked for port 0.
  std::function<void(const std::string& bound)> on_listening;
};

// Serves the port on the caller's thread. Returns only when binding fails (the error) or when
// opts.stop is requested (no error; the port is closed by then). An absent status callback answers
// GOOD, an absent command callback "Unknown command: %s\n".
Error RunWithListener(const HealthListenFunc& listen, std::string_view host, StatusReport status,
                      HandleCmd cmd, Logger& log, const HealthOptions& opts = {});

// RunWithListener with a plain TCP listen (no port reuse).
Error Run(std::string_view host, StatusReport status, HandleCmd cmd, Logger& log,
          const HealthOptions& opts = {});

// A plain (non-reusing) TCP listen on "host:port" or "[v6]:port"; port 0 picks one.
Result<OwnedFd> PlainTcpListen(std::string_view network, std::string_view address);

// "Sys: %d, HeapSys: %d, HeapAlloc: %d, HeapIdle: %d, HeapReleased: %d" in units of 1,000,000
// bytes.
std::string GetMemStats();

// Hands the allocator's free memory back to the system (tcmalloc's page heap, or glibc's
// arenas through malloc_trim): for after a burst of large buffers, which the allocator would
// otherwise keep for reuse.
void ReleaseFreeMemory();

// The answer of the port for one received line (or no line): exposed for tests.
std::string HealthAnswer(bool have_line, std::string_view line, const StatusReport& status,
                         const HandleCmd& cmd);

}  // namespace flx::runtime
