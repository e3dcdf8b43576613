#include "metrics/sink_util.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "metrics/sinks.h"
#include "metrics/tags.h"
#include "runtime/dial.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::metrics::detail {

void RunEvery(runtime::Clock& clock, std::chrono::nanoseconds period, std::stop_token st,
              const std::function<void()>& fn) {
  if (period <= std::chrono::nanoseconds::zero()) return;
  auto next = clock.Now() + std::chrono::duration_cast<runtime::TimePoint::duration>(period);
  while (clock.SleepUntil(next, st)) {
    fn();
    next += std::chrono::duration_cast<runtime::TimePoint::duration>(period);
    auto now = clock.Now();
    if (next <= now) next = now + std::chrono::duration_cast<runtime::TimePoint::duration>(period);
  }
}

void StartReporting(std::jthread& thread, runtime::Clock& clock, std::chrono::nanoseconds period,
                    std::function<runtime::Error()> report) {
  thread = std::jthread([&clock, period, report = std::move(report)](std::stop_token st) {
    RunEvery(clock, period, st, [&report] {
      runtime::Error err = report();
      if (err) StderrDatedPrint()(err.message());
    });
  });
}

void StopReporting(std::jthread& report, std::jthread& sender) {
  for (std::jthread* t : {&report, &sender}) {
    if (t->joinable()) {
      t->request_stop();
      t->join();
    }
  }
}

std::string OutboundProxy(const std::string& url,
                          const std::function<void(std::string_view)>& print) {
  if (url.empty()) return "";
  if (runtime::Error err =
          runtime::http::ParseURL(url, {.any_scheme = true, .guess_scheme = true}).error()) {
    print(runtime::Sprintf("Error setting proxy: %v\n", err));
    return "";
  }
  print(runtime::Sprintf("Set outbound proxy: %s\n", runtime::MaskURL(url)));
  return url;
}

bool PostWithRetry(Poster& poster, const std::string& url, std::string_view body,
                   const std::vector<std::string>& headers, const RetryStyle& style,
                   const std::function<void(std::string_view)>& print, std::stop_token st) {
  for (int attempt = 0; attempt < 2; attempt++) {
    runtime::Error err = poster.Post(url, body, headers);
    if (!err) return true;
    if (style.pause_clock && !style.pause_clock->SleepFor(style.pause, st)) return false;
    const char* format = attempt == 0 ? style.retry : style.give_up;
    if (format) print(runtime::Sprintf(format, runtime::MaskURL(url), err));
    if (st.stop_requested()) return false;
  }
  return true;
}

int Dial(const sockaddr* addr, socklen_t len, int socktype, std::chrono::milliseconds timeout,
         runtime::Error* err) {
  auto fd = runtime::Dial(addr, len, socktype, timeout);
  if (!fd.ok()) {
    *err = fd.error();
    return -1;
  }
  // Blocking for the writes, with a send time-out so a stuck peer cannot hold a report.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd->release();
}

int DialNetwork(std::string_view network, std::string_view hostport,
                std::chrono::milliseconds timeout, runtime::Error* err) {
  int family = AF_UNSPEC, socktype;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    socktype = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    socktype = SOCK_DGRAM;
  } else {
    *err = runtime::Errorf("dial %s: unknown network %s", network, network);
    return -1;
  }
  if (network.ends_with('4')) family = AF_INET;
  if (network.ends_with('6')) family = AF_INET6;
  auto hp = runtime::SplitHostPort(hostport);
  if (!hp.ok()) {
    *err = runtime::Errorf("dial %s %s: %v", network, hostport, hp.error());
    return -1;
  }
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *err = runtime::Errorf("dial %s %s: lookup %s: %s", network, hostport, host, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = Dial(a->ai_addr, a->ai_addrlen, socktype, timeout, err);
  }
  freeaddrinfo(res);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Poster::Poster(std::string proxy, std::string ca_file)
    : proxy_(std::move(proxy)), ca_file_(std::move(ca_file)) {}

runtime::Error Poster::Post(const std::string& url, std::string_view body,
                            const std::vector<std::string>& headers) {
  if (!client_.ok()) return runtime::Errorf("Post %q: no HTTP client", runtime::MaskURL(url));
  runtime::http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.body = body;
  r.keep_body = false;
  runtime::http::Transport& t = r.transport;
  t.proxy = proxy_;
  t.ca_file = ca_file_;
  t.connect_timeout = std::chrono::milliseconds(5000);
  t.timeout = std::chrono::milliseconds(5000);
  t.keepalive = std::chrono::seconds(60);
  runtime::http::Reply reply = client_.Do(r);
  if (!reply.ok()) return runtime::http::RequestError("Post", url, reply);
  return {};
}

std::string SyslogStamp(runtime::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%b %e %H:%M:%S", &tm);
  return buf;
}

}  // namespace flx::metrics::detail
