// Child processes started with an explicit argument vector and environment (no shell), held
// through a pidfd so that a signal never reaches another process that reused the pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace flx::runtime {

// How a child ended.
struct ChildStatus {
  enum Kind { EXITED, SIGNALED, STOPPED, WAIT_FAILED };
  Kind kind = WAIT_FAILED;
  int code = 0;   // EXITED: the exit code; SIGNALED: the signal; STOPPED: the raw status
  Error waitErr;  // WAIT_FAILED
  // "exit status N", "signal: killed", ... (no error for exit status 0).
  Error AsError() const;
};

class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts prog (looked up in the PATH entry of env when it has no "/") with argv (argv[0]
  // included) and the environment env ("NAME=value" entries; when a name occurs more than once
  // the later entry takes effect). Standard input from /dev/null, standard output and error
  // inherited, the signal mask cleared and dispositions reset. Errors read like
  // "fork/exec <prog>: <reason>".
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& prog,
                                                     const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env);

  pid_t Pid() const { return pid_; }
  // Sends the signal through the pidfd (never to a reused pid); an ended child is no error.
  Error Signal(int sig);
  // Waits for the child to end (or stop) and reaps it.
  ChildStatus Wait();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
  std::atomic<bool> reaped_{false};
};

// pidfd_open(2) and pidfd_send_signal(2); -1 with errno ENOSYS where the system lacks them.
int PidfdOpen(pid_t pid);
int PidfdSignal(int pidfd, int sig);

// The environment list with each name once, at the place of its last occurrence.
std::vector<std::string> LastEntryWins(const std::vector<std::string>& env);

}  // namespace flx::runtime
