#include "runtime/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "runtime/format.h"

namespace flx::runtime {
namespace {

// flock(2), restarted when a signal interrupts it.
int flockRetry(int fd, int op) {
  int rc;
  int attempts = 0;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR && ++attempts < 1000);
  return rc;
}

}  // namespace

Result<Flocker> Flocker::New(std::string_view file) {
  const std::string path(file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  return Flocker(fd);
}

Flocker& Flocker::operator=(Flocker&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Flocker::~Flocker() {
  if (fd_ >= 0) ::close(fd_);
}

Error Flocker::Lock() {
  if (flockRetry(fd_, LOCK_EX) != 0) return Error(ErrnoText(errno));
  return {};
}

Result<bool> Flocker::tryLock() {
  if (flockRetry(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK) return false;
  return Error(ErrnoText(err));
}

Error Flocker::LockWithTimeout(Duration totalWait, Duration waitIteration, Clock& clock) {
  if (waitIteration.count() <= 0) {
    return Errorf("lock wait step must be positive, got %v", waitIteration);
  }
  const int64_t iterations = totalWait.count() > 0 ? totalWait / waitIteration : 0;
  for (int64_t i = 0; i <= iterations; ++i) {
    if (i > 0) clock.SleepFor(waitIteration, std::stop_token());
    auto got = tryLock();
    if (!got.ok()) return got.error();
    if (*got) return {};
  }
  return Errorf("could not get lock within %+v", totalWait);
}

Error Flocker::Unlock() {
  if (flockRetry(fd_, LOCK_UN) != 0) return Error(ErrnoText(errno));
  return {};
}

Error Flocker::Close() {
  if (fd_ < 0) return Error("close: file already closed");
  // Closing the descriptor releases the lock whatever the unlock said.
  Unlock().Ignore();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Errorf("close: %s", ErrnoText(errno));
  return {};
}

Error WithLock(std::string_view file, const std::function<Error()>& work) {
  auto f = Flocker::New(file);
  if (!f.ok()) return f.error();
  if (Error e = f->Lock()) {
    f->Close().Ignore();  // the lock's failure is the one to report
    return e;
  }
  Error result = work();
  // The work is done and its answer is what counts; a failed close leaves no lock behind.
  f->Close().Ignore();
  return result;
}

}  // namespace flx::runtime
