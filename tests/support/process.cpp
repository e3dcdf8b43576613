#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace flx::testsupport {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

pid_t SpawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitPortFile(pid_t pid, const std::string& path) {
  int port = -1;
  for (int i = 0; i < 250 && pid > 0 && port <= 0; i++) {
    std::string p = Slurp(path);
    if (!p.empty()) {
      port = std::atoi(p.c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return port <= 0 ? -1 : port;
}

}  // namespace flx::testsupport
