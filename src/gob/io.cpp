#include "gob/io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "runtime/format.h"

namespace flx::gob {
namespace {

// Waits until fd is ready for `events` or the deadline passes.
runtime::Error waitReady(int fd, short events, Deadline deadline, const char* op) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return runtime::Errorf("%s: i/o timeout", op);
    pollfd p{fd, events, 0};
    int ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return runtime::Errorf("%s: %s", op, std::strerror(errno));
  }
}

}  // namespace

runtime::Result<size_t> MemorySource::Read(uint8_t* p, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

runtime::Result<size_t> FdSource::Read(uint8_t* p, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    if (auto err = waitReady(fd_, POLLIN, deadline_, "read")) return err;
    ssize_t r = ::read(fd_, p, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == ECONNRESET) return runtime::Error("read: connection reset by peer");
    return runtime::Errorf("read: %s", std::strerror(errno));
  }
}

runtime::Error WriteAll(int fd, std::string_view data, Deadline deadline) {
  size_t off = 0;
  while (off < data.size()) {
    if (auto err = waitReady(fd, POLLOUT, deadline, "write")) return err;
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, data.data() + off, data.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (w < 0 && errno == EPIPE) return runtime::Error("write: broken pipe");
    return runtime::Errorf("write: %s", w == 0 ? "short write" : std::strerror(errno));
  }
  return {};
}

}  // namespace flx::gob
