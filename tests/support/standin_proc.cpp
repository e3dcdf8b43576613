#include "support/standin_proc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/process.h"

namespace flx::testsupport {

using namespace std::chrono_literals;

StandinProc::StandinProc(const std::string& program, const std::string& devicesJson,
                         const std::string& email, const std::string& token,
                         const std::vector<std::string>& extra) {
  char tmpl[] = "/tmp/flx-standin-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  std::ofstream(dir_ + "/devices.json") << devicesJson;
  std::ofstream(dir_ + "/token") << token << "\n";
  std::vector<std::string> args = {program,
                                   "-devices=" + dir_ + "/devices.json",
                                   "-email=" + email,
                                   "-token_file=" + dir_ + "/token",
                                   "-port_file=" + dir_ + "/port",
                                   "-record=" + dir_ + "/requests.jsonl"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = SpawnQuiet(std::move(args));
  port_ = WaitPortFile(pid_, dir_ + "/port");
}

StandinProc::~StandinProc() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    bool gone = false;
    for (int i = 0; i < 150 && !gone; i++) {
      gone = waitpid(pid_, &st, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<nlohmann::json> StandinProc::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Slurp(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

nlohmann::json StandinProc::Seen() const {
  std::string reply = AskLoopback(port_, "GET /_standin/seen HTTP/1.0\r\n\r\n");
  size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return nlohmann::json::object();
  auto j = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace flx::testsupport
