#include "runtime/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/format.h"

namespace flx::runtime {

Error ReadFile(const std::string& path, std::string* out, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, ErrnoText(e));
    }
    if (n == 0) break;
    if (size_t(n) > maxBytes - data.size()) {
      ::close(fd);
      return Errorf("read %s: the file is larger than %d bytes", path, maxBytes);
    }
    data.append(buf, size_t(n));
  }
  ::close(fd);
  *out = std::move(data);
  return {};
}

}  // namespace flx::runtime
