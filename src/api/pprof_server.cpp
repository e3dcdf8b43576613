#include "api/pprof_server.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "api/http_memory.h"
#include "runtime/format.h"
#include "runtime/reuse.h"

#ifdef FLX_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace flx::api {
namespace {

using runtime::HEALTH_LOG_PREFIX;
using runtime::Sprintf;

constexpr int MAX_PROFILE_SECONDS = 120;
constexpr size_t SERVER_THREADS = 4;
constexpr auto STOP_TEST_INTERVAL = std::chrono::milliseconds(200);

constexpr const char* INDEX =
    "/debug/pprof/\n\nprofiles:\n"
    "  cmdline  the command line of the process\n"
    "  profile  CPU profile; ?seconds=N (default 30)\n"
    "  symbol   symbol lookup\n"
    "  trace    execution trace (not available)\n";

void answer(httplib::Response& res, int status, const std::string& body,
            const char* type = "text/plain") {
  res.status = status;
  res.set_content(body, type);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The profile's length that the query asks for; 0 (and the answer given) when it is refused.
int profileSeconds(const httplib::Request& req, httplib::Response& res) {
  const std::string s = req.get_param_value("seconds");
  if (s.empty()) return 30;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v <= 0 || v > MAX_PROFILE_SECONDS) {
    answer(res, 400, Sprintf("seconds must be 1 to %d\n", MAX_PROFILE_SECONDS));
    return 0;
  }
  return int(v);
}

void cpuProfile(const httplib::Request& req, httplib::Response& res, std::stop_token stop) {
  int seconds = profileSeconds(req, res);
  if (seconds == 0) return;
#ifdef FLX_HAVE_PROFILER
  std::string path = Sprintf("/tmp/flx-pprof-%d.cpu", getpid());
  if (!ProfilerStart(path.c_str())) return answer(res, 500, "profiling already running\n");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until && !stop.stop_requested())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ProfilerStop();
  std::string body = slurp(path);
  ::unlink(path.c_str());
  answer(res, 200, body, "application/octet-stream");
#else
  (void)stop;
  (void)seconds;
  answer(res, 501, "no CPU profiler in this build\n");
#endif
}

// The server's connection threads. The listener tests `stop` at every connection it accepts and
// between connections, and ends the server when it is set (a stop before the server runs is
// seen at its first test).
class StoppingPool : public httplib::TaskQueue {
 public:
  StoppingPool(httplib::Server& server, std::stop_token stop)
      : server_(server), stop_(std::move(stop)) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue(std::move(fn));  // also after a stop: it closes the connection
    on_idle();
  }
  void shutdown() override { pool_.shutdown(); }
  void on_idle() override {
    if (stop_.stop_requested()) server_.stop();
  }

 private:
  httplib::Server& server_;
  std::stop_token stop_;
  httplib::ThreadPool pool_{SERVER_THREADS};
};

// A server that serves a socket bound elsewhere (through the health port's listen function).
class PprofHttpServer : public httplib::Server {
 public:
  // profile false: the CPU profile route reads its query and answers 501, taking no profile.
  explicit PprofHttpServer(std::stop_token stop, bool profile = true) {
    new_task_queue = [this, stop] { return new StoppingPool(*this, stop); };
    set_idle_interval(STOP_TEST_INTERVAL);
    Get("/debug/pprof/?",
        [](const httplib::Request&, httplib::Response& res) { answer(res, 200, INDEX); });
    Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, slurp("/proc/self/cmdline"));
    });
    Get("/debug/pprof/profile",
        [stop, profile](const httplib::Request& req, httplib::Response& res) {
          if (profile) return cpuProfile(req, res, stop);
          if (profileSeconds(req, res) != 0) answer(res, 501, "no profile taken here\n");
        });
    Get("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, "num_symbols: 1\n");
    });
    Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 501, "no execution tracer\n");
    });
    set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 404) answer(res, 404, "404 page not found\n");
    });
  }

  // Serves the listening socket (which the server then owns) until stopped.
  bool Serve(runtime::OwnedFd listener) {
    svr_sock_ = listener.release();
    return listen_after_bind();
  }
};

}  // namespace

std::string AnswerPprofRequests(std::string_view connection) {
  static MemoryServer<PprofHttpServer> server(std::stop_token(), false);
  return server.Answer(connection);
}

void StartPprofServer(const runtime::HealthListenFunc& listen, const std::string& address,
                      runtime::Logger& log, std::stop_token stop) {
  auto bound = listen ? listen("tcp", address) : runtime::Errorf("no listen function");
  if (!bound.ok()) {
    log.Errorf(HEALTH_LOG_PREFIX, "Healthcheck pprof server listener error: %s", bound.error());
    return;
  }
  runtime::SetKeepAlive(bound->get());
  log.Infof(HEALTH_LOG_PREFIX, "pprof listening at %s", address);
  std::thread([fd = std::move(bound.value()), stop]() mutable {
    PprofHttpServer server(stop);
    server.Serve(std::move(fd));
  }).detach();
}

}  // namespace flx::api
