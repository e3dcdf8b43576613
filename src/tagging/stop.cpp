#include "tagging/stop.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace flx::tagging {

void ConsistencyStop(std::string_view message) {
  std::string line = "panic: ";
  line.append(message);
  line.push_back('\n');
  // One write: nothing of the process's logging machinery is trusted here.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace flx::tagging
