// Advisory whole-file locks (flock(2)) on a separate lock file, usually the data file's path
// followed by ".lock". The lock belongs to the open file, so two Flockers on one path exclude
// each other within one process as well as across processes. The lock file is created on first
// use and is never written or removed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace flx::runtime {

class Flocker {
 public:
  // Opens (creating with mode 0666 less the umask) the lock file for reading.
  static Result<Flocker> New(std::string_view file);

  Flocker(Flocker&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Flocker& operator=(Flocker&& o) noexcept;
  Flocker(const Flocker&) = delete;
  Flocker& operator=(const Flocker&) = delete;
  ~Flocker();  // closes the descriptor (which releases the lock) if Close was not called

  // Takes the exclusive lock, waiting as long as another holder has it.
  Error Lock();
  // Tries the exclusive lock once: true when taken, false when another holder has it, an error
  // for any other failure.
  Result<bool> tryLock();
  // Tries totalWait / waitIteration + 1 times, sleeping waitIteration (on `clock`) between
  // attempts. Fails with "could not get lock within <totalWait>" when every attempt found the
  // lock held.
  Error LockWithTimeout(Duration totalWait, Duration waitIteration, Clock& clock = SystemClock());
  Error Unlock();
  // Releases the lock (ignoring a failure) and closes the descriptor.
  Error Close();

  int fd() const { return fd_; }

 private:
  explicit Flocker(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Runs work while holding the exclusive lock on `file`. Open and lock failures are returned
// without running the work; otherwise the work's result is returned. The work must not take the
// same lock again.
Error WithLock(std::string_view file, const std::function<Error()>& work);

}  // namespace flx::runtime
