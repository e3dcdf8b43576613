#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

std::optional<std::string> RunForOutput(const std::vector<std::string>& args,
                                        const std::string& input) {
  char dir[] = "/tmp/flx-run-XXXXXX";
  if (!mkdtemp(dir)) return std::nullopt;
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::optional<std::string> result;
  if (rc == 0) {
    int st = 0;
    bool done = false;
    for (int i = 0; i < 1500 && !done; i++) {
      done = waitpid(pid, &st, WNOHANG) == pid;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    } else if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      result = testsupport::Slurp(out);
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace flx::testsupport
