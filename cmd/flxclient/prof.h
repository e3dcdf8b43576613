// CPU and heap profiling toggled by SIGUSR2, written in the profiler's standard format to
// "/tmp/prof.<id>.cpu.<seconds>.pprof" and "/tmp/prof.<id>.mem.<seconds>.pprof".
#pragma once

#include <string>

#include "modes.h"

namespace flx::cmd {

class GperfProfiler : public Profiler {
 public:
  runtime::Error Start(const std::string& id, runtime::Logger& log) override;
  runtime::Error Stop(const std::string& id, runtime::Logger& log) override;

 private:
  int cpu_fd_ = -1;
  std::string heap_dir_;
};

// The profile file name for kind "cpu" or "mem" at the given second.
std::string ProfileFile(const std::string& id, const char* kind, long long seconds);

}  // namespace flx::cmd
