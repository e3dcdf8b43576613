// Names the calling thread (at most 15 characters are kept), so that top, perf and
// /proc/<pid>/task show which stage of the pipeline spends the time.
#pragma once
#include <pthread.h>

namespace flx::runtime {

inline void SetThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace flx::runtime
