// The local stand-in of the hosted service, for tests and the demo. Binds only to 127.0.0.1.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "standin/api_routes.h"
#include "standin/conn_queue.h"
#include "standin/flx_routes.h"
#include "standin/options.h"
#include "standin/recorder.h"

namespace {

std::string readToken(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string t = ss.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

bool writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    if (!f) return false;
    f << port << "\n";
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The HTTP library listens with a backlog of 5: a thousand children connecting at once (or each
// second, without keep-alive) overflow it, and the kernel drops their SYNs, each then waiting a
// second or more for its retransmit. The listening socket is found by its port and given the
// system's largest backlog (listen again on a listening socket only changes its backlog).
void widenBacklog(int port) {
  for (int fd = 3; fd < 1024; fd++) {
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on) continue;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port)
      continue;
    (void)::listen(fd, SOMAXCONN > 4096 ? SOMAXCONN : 4096);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = flx::standin::ParseOptions(argc, argv);
  if (!opts.ok()) {
    std::fprintf(stderr, "standin: %s\n", opts.error().message().c_str());
    return 2;
  }
  auto devices = flx::standin::ApiRoutes::LoadDevices(opts->devices_file);
  if (!devices.ok()) {
    std::fprintf(stderr, "standin: %s\n", devices.error().message().c_str());
    return 2;
  }
  flx::standin::Recorder rec(opts->record_file);
  if (!rec.ok()) {
    std::fprintf(stderr, "standin: cannot open %s\n", opts->record_file.c_str());
    return 2;
  }

  // SIGINT and SIGTERM end the server; one thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<httplib::Server> server;
  if (!opts->tls_cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(
        opts->tls_cert.c_str(), opts->tls_key.c_str(),
        opts->tls_client_ca.empty() ? nullptr : opts->tls_client_ca.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "standin: cannot load %s / %s\n", opts->tls_cert.c_str(),
                   opts->tls_key.c_str());
      return 2;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *server;
  flx::standin::ApiRoutes api(*opts, readToken(opts->token_file), std::move(devices.value()), rec);
  api.Register(svr);
  flx::standin::FlxRoutes flows(*opts, readToken(opts->token_file), rec);
  if (!flows.ok()) {
    std::fprintf(stderr, "standin: cannot open %s\n", opts->flows_file.c_str());
    return 2;
  }
  flows.Register(svr);
  svr.set_payload_max_length(size_t{1} << 30);  // a busy device's one-second batch runs to ~100 MB
  // A thread per connection: a proxy's thousand children each hold a connection open.
  svr.new_task_queue = [] { return new flx::standin::ConnQueue(4096); };
  if (!opts->keep_alive) svr.set_keep_alive_max_count(1);  // every answer closes its connection

  int port = opts->port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "standin: cannot bind 127.0.0.1:%d\n", opts->port);
    return 1;
  }
  widenBacklog(port);
  if (!opts->port_file.empty() && !writePortFile(opts->port_file, port)) {
    std::fprintf(stderr, "standin: cannot write %s\n", opts->port_file.c_str());
    return 1;
  }
  std::printf("standin listening on 127.0.0.1:%d%s\n", port,
              opts->tls_cert.empty() ? "" : " (https)");
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    svr.stop();
  });
  svr.listen_after_bind();
  // stop() came from the waiter; when listening ended on its own, wake the waiter.
  if (waiter.joinable()) {
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  }
  return 0;
}
