// Starting a helper program from a test and waiting for the port it writes to a file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace flx::testsupport {

// The whole file; "" when it cannot be read.
std::string Slurp(const std::string& path);

// Starts args[0] with args (no shell), its standard output to /dev/null; -1 when it cannot start.
pid_t SpawnQuiet(std::vector<std::string> args);

// Waits (about five seconds at most) for the process to write its port number to the file; the
// port, or -1 when none came.
int WaitPortFile(pid_t pid, const std::string& path);

// Runs args[0] (looked up in PATH; no shell) with `input` on its standard input and its
// standard error to /dev/null; its standard output, or nullopt when it could not start, did not
// exit with 0, or ran over 30 s (then it is killed).
std::optional<std::string> RunForOutput(const std::vector<std::string>& args,
                                        const std::string& input);

}  // namespace flx::testsupport
