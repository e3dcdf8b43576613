// The Python stand-in of the tagging service (tests/tagging/peers/tag_server.py), one process
// per server (run two for main and backup), on 127.0.0.1 at a port the system picks; scripted
// through its control requests.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/request.h"
#include "support/peer_harness.h"

namespace flx::tagging::testing {

inline const std::string TAG_SERVER_SOURCE = FLX_SOURCE_DIR;
inline const char* TAG_SERVER_PYTHON = "/usr/bin/python3";

// One stand-in server.
class TagServer {
 public:
  explicit TagServer(const std::string& name) : dir_("flxtagsrv-" + name) {
    const auto portFile = dir_.path / "port";
    pid_ = testsupport::Spawn(
        {TAG_SERVER_PYTHON, TAG_SERVER_SOURCE + "/tests/tagging/peers/tag_server.py",
         TAG_SERVER_SOURCE + "/proto", portFile.string()},
        dir_.path / "server.log");
    for (int i = 0; i < 200 && port_ == 0; i++) {
      std::ifstream f(portFile);
      int p = 0;
      if (f >> p) port_ = p;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TagServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testsupport::WaitExit(pid_, std::chrono::seconds(5));
    }
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream f(dir_.path / "server.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // One control request; its JSON answer.
  nlohmann::json Control(const std::string& pathAndQuery) const {
    api::HttpRequest r;
    r.url = "http://" + address() + "/control/" + pathAndQuery;
    r.timeout = std::chrono::seconds(20);
    auto reply = api::DoRequest(r);
    if (!reply.ok()) return nlohmann::json{{"ok", false}, {"error", reply.error().message()}};
    return nlohmann::json::parse(reply->body, nullptr, false);
  }
  nlohmann::json State() const { return Control("state"); }
  // Waits (up to 10 s) until the state satisfies pred.
  template <typename Pred>
  bool WaitState(Pred pred) const {
    for (int i = 0; i < 200; i++) {
      if (pred(State())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool WaitConnections(int n) const {
    return WaitState([n](const nlohmann::json& s) { return s["connections"].get<int>() >= n; });
  }
  // The messages received of one type.
  std::vector<nlohmann::json> Received(const std::string& type) const {
    std::vector<nlohmann::json> out;
    const nlohmann::json state = State();
    for (const nlohmann::json& m : state["received"]) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace flx::tagging::testing
