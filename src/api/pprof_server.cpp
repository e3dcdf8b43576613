#include "api/pprof_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/format.h"
#include "runtime/reuse.h"

#ifdef FLX_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace flx::api {
namespace {

using runtime::HEALTH_LOG_PREFIX;
using runtime::Sprintf;

constexpr size_t MAX_REQUEST_HEAD = 8192;
constexpr int MAX_PROFILE_SECONDS = 120;

std::string response(int status, std::string_view reason, std::string_view type,
                     std::string_view body) {
  return Sprintf(
             "HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
             "Connection: close\r\n\r\n",
             status, reason, type, body.size()) +
         std::string(body);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string queryValue(std::string_view query, std::string_view key) {
  size_t pos = 0;
  for (int guard = 0; pos <= query.size() && guard < 64; guard++) {
    size_t amp = query.find('&', pos);
    std::string_view kv = query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == kv.npos ? "" : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return "";
}

std::string cpuProfile(std::string_view query, std::stop_token stop) {
  int seconds = 30;
  std::string s = queryValue(query, "seconds");
  if (!s.empty()) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v <= 0 || v > MAX_PROFILE_SECONDS)
      return response(400, "Bad Request", "text/plain",
                      Sprintf("seconds must be 1 to %d\n", MAX_PROFILE_SECONDS));
    seconds = int(v);
  }
#ifdef FLX_HAVE_PROFILER
  std::string path = Sprintf("/tmp/flx-pprof-%d.cpu", getpid());
  if (!ProfilerStart(path.c_str()))
    return response(500, "Internal Server Error", "text/plain", "profiling already running\n");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until && !stop.stop_requested())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ProfilerStop();
  std::string body = slurp(path);
  ::unlink(path.c_str());
  return response(200, "OK", "application/octet-stream", body);
#else
  (void)stop;
  return response(501, "Not Implemented", "text/plain", "no CPU profiler in this build\n");
#endif
}

void serveConn(int fd, std::stop_token stop) {
  std::string head;
  char buf[1024];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (head.find("\r\n") == std::string::npos && head.size() < MAX_REQUEST_HEAD) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, size_t(n));
  }
  std::string out;
  std::istringstream first(head.substr(0, head.find("\r\n")));
  std::string method, target;
  first >> method >> target;
  if (method != "GET" && method != "HEAD")
    out = response(405, "Method Not Allowed", "text/plain", "GET only\n");
  else
    out = PprofResponse(target, stop);
  size_t off = 0;
  for (int tries = 0; off < out.size() && tries < 100000; tries++) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace

std::string PprofResponse(const std::string& target, std::stop_token stop) {
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  if (path == "/debug/pprof/" || path == "/debug/pprof")
    return response(200, "OK", "text/plain",
                    "/debug/pprof/\n\nprofiles:\n"
                    "  cmdline  the command line of the process\n"
                    "  profile  CPU profile; ?seconds=N (default 30)\n"
                    "  symbol   symbol lookup\n"
                    "  trace    execution trace (not available)\n");
  if (path == "/debug/pprof/cmdline")
    return response(200, "OK", "text/plain", slurp("/proc/self/cmdline"));
  if (path == "/debug/pprof/profile") return cpuProfile(query, stop);
  if (path == "/debug/pprof/symbol") return response(200, "OK", "text/plain", "num_symbols: 1\n");
  if (path == "/debug/pprof/trace")
    return response(501, "Not Implemented", "text/plain", "no execution tracer\n");
  return response(404, "Not Found", "text/plain", "404 page not found\n");
}

void StartPprofServer(const runtime::HealthListenFunc& listen, const std::string& address,
                      runtime::Logger& log, std::stop_token stop) {
  auto bound = listen ? listen("tcp", address) : runtime::Errorf("no listen function");
  if (!bound.ok()) {
    log.Errorf(HEALTH_LOG_PREFIX, "Healthcheck pprof server listener error: %s", bound.error());
    return;
  }
  log.Infof(HEALTH_LOG_PREFIX, "pprof listening at %s", address);
  std::thread([ln = runtime::TcpKeepAliveListener(std::move(bound.value())), log = log,
               stop]() mutable {
    while (!stop.stop_requested()) {
      pollfd p{ln.Fd(), POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r <= 0) continue;
      auto conn = ln.Accept();
      if (!conn.ok()) {
        log.Errorf(HEALTH_LOG_PREFIX, "%s", conn.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      serveConn(conn->get(), stop);
    }
    (void)ln.Close();
  }).detach();
}

}  // namespace flx::api
