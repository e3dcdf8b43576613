// Process services of the entry: pid files, stopping a process left by an earlier run, and
// starting a child with an explicit argument vector and environment (no shell).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/child.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::cmd {

using Environment = std::map<std::string, std::string>;

// "/tmp/flxclient." + id + ".pid", the pid file of a client-mode process.
std::string ClientPidFile(std::string_view client_id);
// "/tmp/flxproxy_agent." + id + suffix (".pid" or ".launched").
std::string ProxyFile(std::string_view client_id, std::string_view suffix);

// Whether an id may become part of a file name: no "/", no "..", no NUL.
bool SafeFileId(std::string_view id);
// The longest id whose files fit a file name (255 bytes): the longest name made from it is
// "flxproxy_agent." + id + ".launched" with the pid file's temporary ".XXXXXX" behind it.
inline constexpr size_t MAX_FILE_ID_LEN = 255 - (15 + 9 + 7);

// Writes the process id (decimal, no line end, mode 0644) through a new temporary file in the
// same directory, renamed over the path; a link at the path is replaced, never followed.
runtime::Error WritePidFile(const std::string& path, pid_t pid);
// The same for any short text (the launched-children list).
runtime::Error WriteFileAtomic(const std::string& path, std::string_view text);
void RemovePidFile(const std::string& path);
// Removes the pid file only while it still names this pid: a proxy's new child of the same
// client id may have written its own over it meanwhile, which must stay.
void RemovePidFileOf(const std::string& path, pid_t pid);

// Reads a pid file that we may trust: a regular file (not a link) owned by this user and not
// writable by group or others, holding exactly a decimal pid above 1. 0 when there is none.
struct PidFileRead {
  pid_t pid = 0;
  std::string content;  // what the file holds (for log lines)
  std::string refused;  // why a present file was not trusted; empty when trusted or absent
};
PidFileRead ReadPidFile(const std::string& path);

// Stops the process a pid file names when it is a lingering instance of this executable started
// for `client_id` (the id the file is named for): SIGKILL through a pidfd, then a bounded wait
// for it to go. A pid that now belongs to another program, or to this one started for another
// client id, is left alone (logged). Nothing to stop is no error.
runtime::Error CheckAndKillLinger(runtime::Logger& log, const std::string& pid_file,
                                  std::string_view client_id, std::chrono::milliseconds wait_gone);
// The same for the client pid file of every id in a comma-separated list file (a proxy's
// children left by an earlier run), each process checked against its own id. With a drain wait
// each is first sent SIGTERM and given at most that long, all at once, to send what it holds
// and end; SIGKILL goes only to those still there then. The first error of a kill ends the walk.
runtime::Error CheckAndKillLingerAll(runtime::Logger& log, const std::string& list_file,
                                     std::chrono::milliseconds wait_gone,
                                     std::chrono::milliseconds drain_wait = {});

// Whether pid runs this very executable (same file, or this path after it was replaced).
bool RunsOurExecutable(pid_t pid);
// The client id a command line of this executable (argv[0] included) was started for: its
// -client_id, or the default, as the entry reads its flags; none when the arguments are not
// flags this executable takes.
std::optional<std::string> ClientIdOfArgs(const std::vector<std::string>& argv);
// Whether pid was started for the client id, as its command line (/proc/<pid>/cmdline) says.
bool StartedForClientId(pid_t pid, std::string_view client_id);

// A started child.
struct Child {
  pid_t pid = -1;
  std::shared_ptr<runtime::ChildProcess> proc;
};
// Starts prog (looked up in env's PATH when it has no "/") with argv (argv[0] included) and
// exactly env; standard input from /dev/null, standard output and error inherited, the signal
// mask cleared and dispositions reset. Errors read like "fork/exec <prog>: <reason>".
runtime::Result<Child> Spawn(const std::string& prog, const std::vector<std::string>& argv,
                             const Environment& env);
// Waits for the child; no error for exit status 0, else "exit status N" or "signal: <name>".
runtime::Error WaitChild(const Child& c);

}  // namespace flx::cmd
