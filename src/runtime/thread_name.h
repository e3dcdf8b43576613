// Names the calling thread (at most 15 characters are kept), so that top, perf and
// /proc/<pid>/task show which stage of the pipeline spends the time; and moves it in the
// scheduler's order.
#pragma once
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace flx::runtime {

inline void SetThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

// Moves the calling thread `by` steps in the scheduler's order: its nice value plus `by`, kept
// within -20..19. Positive runs it (and every process it starts from then on) below its peers,
// which any thread may do; negative above them, which takes the privilege (CAP_SYS_NICE, or an
// RLIMIT_NICE that allows it). False when the thread was left as it was.
inline bool ShiftThreadNice(int by) {
  if (by == 0) return true;
  const id_t tid = id_t(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, tid, std::clamp(now + by, -20, 19)) == 0;
}

}  // namespace flx::runtime
