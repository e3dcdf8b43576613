// The service stand-in (tools/standin) run by a test: its own temporary directory with the
// devices file and the token, its port, and what it recorded.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace flx::testsupport {

class StandinProc {
 public:
  // Starts the stand-in at `program` serving `devicesJson` to `email` with `token`.
  StandinProc(const std::string& program, const std::string& devicesJson, const std::string& email,
              const std::string& token, const std::vector<std::string>& extra = {});
  ~StandinProc();
  StandinProc(const StandinProc&) = delete;
  StandinProc& operator=(const StandinProc&) = delete;

  bool Up() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }
  // Every recorded request, one JSON object each.
  std::vector<nlohmann::json> Requests() const;
  // Requests seen so far per endpoint and per looked-up text ("device/10.0.0.2").
  nlohmann::json Seen() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace flx::testsupport
