// A stand-in child client for tests of the launcher and the sender. It records, in the
// directory named by STUB_CHILD_DIR, its arguments (<port>.argv, one per line), its environment
// (<port>.env) and every datagram it receives on -host:-port (<port>.dgrams: nanoseconds since
// the epoch, a blank, the bytes in hex), and appends a line to <port>.starts at each start. It
// exits with the code written in <port>.exit once that file appears, and on SIGTERM with 0.
// With -http_udr=host:port it also serves the metric-exposition path "/expo" there, appending
// each request to <port>.expo (method, target, the X-Expo-Test header, body; one line) and
// answering 200 "stored".
// STUB_ON_TERM changes what SIGTERM does, for tests of a graceful stop (each SIGTERM is noted in
// <port>.signals first): "hold" reads no datagram before SIGTERM and then records every one
// still queued on its socket (a child draining what it holds) before it exits with 0; "ignore"
// goes on as if no signal had come.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

volatile sig_atomic_t terms = 0;

std::string flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("-" + name + "=", 0) == 0) return a.substr(name.size() + 2);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* d = getenv("STUB_CHILD_DIR");
  if (!d) return 2;
  const char* t = getenv("STUB_ON_TERM");
  const std::string onTerm = t ? t : "";
  signal(SIGTERM, [](int) { terms = terms + 1; });
  std::string dir = d, port = flag(argc, argv, "port"), host = flag(argc, argv, "host");
  std::string base = dir + "/" + port;
  // The arguments and the environment are written out whole, and the socket bound, before the
  // start is counted: a test that sees the start reads them and may send at once.
  {
    std::ofstream a(base + ".argv");
    for (int i = 0; i < argc; i++) a << argv[i] << "\n";
  }
  {
    std::ofstream e(base + ".env");
    for (char** p = environ; p && *p; p++) e << *p << "\n";
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(atoi(port.c_str())));
  inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &sa.sin_addr);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  struct Expo {
    httplib::Server server;
    std::thread task;
    ~Expo() {
      server.stop();
      if (task.joinable()) task.join();
    }
  };
  std::unique_ptr<Expo> expo;
  if (std::string udr = flag(argc, argv, "http_udr"); !udr.empty()) {
    size_t colon = udr.rfind(':');
    expo = std::make_unique<Expo>();
    auto record = [base](const httplib::Request& req, httplib::Response& res) {
      std::ofstream(base + ".expo", std::ios::app)
          << req.method << " " << req.target << " " << req.get_header_value("X-Expo-Test") << " "
          << req.body << "\n";
      res.set_content("stored\n", "text/plain");
    };
    expo->server.Get("/expo", record);
    expo->server.Post("/expo", record);
    if (colon == std::string::npos ||
        !expo->server.bind_to_port(udr.substr(0, colon), atoi(udr.c_str() + colon + 1)))
      return 4;
    expo->task = std::thread([e = expo.get()] { e->server.listen_after_bind(); });
  }
  std::ofstream(base + ".starts", std::ios::app) << getpid() << "\n";
  if (!bound) return 3;
  std::ofstream out(base + ".dgrams", std::ios::app);
  char buf[65536];
  static const char* H = "0123456789abcdef";
  auto record = [&](ssize_t n) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string line = std::to_string(ns) + " ";
    for (ssize_t i = 0; i < n; i++) {
      line += H[uint8_t(buf[i]) >> 4];
      line += H[uint8_t(buf[i]) & 15];
    }
    out << line << "\n" << std::flush;
  };
  int termsSeen = 0;
  for (;;) {
    if (terms != termsSeen) {
      termsSeen = terms;
      std::ofstream(base + ".signals", std::ios::app) << "TERM\n";
      if (onTerm == "hold") {
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) record(n);
        return 0;
      }
      if (onTerm != "ignore") return 0;
    }
    if (onTerm == "hold") {
      usleep(20000);
    } else {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) record(n);
      }
    }
    std::ifstream ex(base + ".exit");
    int code;
    if (ex >> code) {
      ex.close();
      std::remove((base + ".exit").c_str());
      return code;
    }
  }
}
