// Pieces the sinks share: the report loop, socket dialing and the HTTP poster. Internal.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/http_client.h"
#include "runtime/result.h"

namespace flx::metrics::detail {

// Calls fn every period on the clock until stopped; never with a period of 0 or less. A report
// that overruns its period does not make the next one come twice.
void RunEvery(runtime::Clock& clock, std::chrono::nanoseconds period, std::stop_token st,
              const std::function<void()>& fn);

inline constexpr std::chrono::milliseconds DIAL_TIMEOUT{5000};

// Connects a stream or datagram socket within the timeout (runtime::Dial) and returns it
// blocking, with the timeout as its send time-out; -1 and the error on failure.
int Dial(const sockaddr* addr, socklen_t len, int socktype, std::chrono::milliseconds timeout,
         runtime::Error* err);
// Resolves and connects "host:port" for a network "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6".
int DialNetwork(std::string_view network, std::string_view hostport,
                std::chrono::milliseconds timeout, runtime::Error* err);
// Writes all of data; false on the first failure.
bool WriteAll(int fd, std::string_view data);

// One HTTP client: keeps a handle (and its connections) across posts. No redirects are
// followed; the proxy is set explicitly ("" for none, so the environment is never read).
class Poster {
 public:
  // ca_file: the certificates to trust instead of the system's, when not empty.
  explicit Poster(std::string proxy, std::string ca_file = "");
  // Posts body; the error text when no response arrived. Any status counts as delivered.
  runtime::Error Post(const std::string& url, std::string_view body,
                      const std::vector<std::string>& headers);

 private:
  runtime::http::HttpClient client_;
  std::string proxy_, ca_file_;
};

// Starts the reporting thread: report every period on the clock, its errors to standard error.
void StartReporting(std::jthread& thread, runtime::Clock& clock, std::chrono::nanoseconds period,
                    std::function<runtime::Error()> report);
// Stops and joins the reporting thread, then the sender.
void StopReporting(std::jthread& report, std::jthread& sender);

// The proxy a sender posts through: the URL when it can be used, else "" (none); says which.
std::string OutboundProxy(const std::string& url,
                          const std::function<void(std::string_view)>& print);

// How a sender tells of its two tries. The process's sinks print each failure (the second with
// give_up); the tag-streaming library's line-protocol sink pauses after each failed try and
// prints only the second failure.
struct RetryStyle {
  const char* retry = "Retry Posting to %s: %v\n";  // nullptr: nothing after the first failure
  const char* give_up = "Error Posting to %s: %v\n";
  runtime::Clock* pause_clock = nullptr;  // with a clock: wait `pause` on it after each failure
  std::chrono::nanoseconds pause{0};
};

// Posts body, once more when that fails, printing the failures (the address masked) as the
// style says. False when a stop was asked for after a failure.
bool PostWithRetry(Poster& poster, const std::string& url, std::string_view body,
                   const std::vector<std::string>& headers, const RetryStyle& style,
                   const std::function<void(std::string_view)>& print, std::stop_token st);

// Go's time.Stamp for local time: "Jan _2 15:04:05".
std::string SyslogStamp(runtime::TimePoint t);

}  // namespace flx::metrics::detail
