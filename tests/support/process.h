// Starting a helper program from a test and waiting for the port it writes to a file.
#pragma once

#include <sys/types.h>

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

}  // namespace flx::testsupport
