#include "prof.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if FLX_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

#include "runtime/format.h"

namespace flx::cmd {

namespace {

// Created or truncated, never through a link standing at the path.
int openProfile(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

#if FLX_HAVE_TCMALLOC
// The heap profiler's scratch directory and what it wrote there.
void removeDir(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((dir + "/" + n).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}
#endif

}  // namespace

std::string ProfileFile(const std::string& id, const char* kind, long long seconds) {
  return runtime::Sprintf("/tmp/prof.%s.%s.%d.pprof", id, kind, seconds);
}

runtime::Error GperfProfiler::Start(const std::string& id, runtime::Logger& log) {
  log.Infof(runtime::LOG_PREFIX, "Starting Profiling");
  std::string path = ProfileFile(id, "cpu", static_cast<long long>(std::time(nullptr)));
  int fd = openProfile(path);
  if (fd < 0) return runtime::Errorf("open %s: %s", path, std::strerror(errno));
  // The profiler opens its output by name; the descriptor's own name keeps it on our file.
  ProfilerStart(("/proc/self/fd/" + std::to_string(fd)).c_str());
  if (cpu_fd_ >= 0) ::close(cpu_fd_);
  cpu_fd_ = fd;
#if FLX_HAVE_TCMALLOC
  if (!IsHeapProfilerRunning()) {
    char tmpl[] = "/tmp/flxheap.XXXXXX";
    if (::mkdtemp(tmpl)) {
      heap_dir_ = tmpl;
      HeapProfilerStart((heap_dir_ + "/heap").c_str());
    }
  }
#endif
  return {};
}

runtime::Error GperfProfiler::Stop(const std::string& id, runtime::Logger& log) {
  log.Infof(runtime::LOG_PREFIX, "Ending Profiling");
  ProfilerStop();
  if (cpu_fd_ >= 0) {
    ::close(cpu_fd_);
    cpu_fd_ = -1;
  }
  // Written under a name of its own and renamed into place when whole: whoever looks for the
  // profile (or a stop while it is written) never sees a part of one under its name.
  std::string path = ProfileFile(id, "mem", static_cast<long long>(std::time(nullptr)));
  std::string partial = path + ".partial";
  ::unlink(partial.c_str());
  int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return runtime::Errorf("open %s: %s", partial, std::strerror(errno));
  runtime::Error err;
  bool whole = true;
#if FLX_HAVE_TCMALLOC
  if (IsHeapProfilerRunning()) {
    char* text = GetHeapProfile();
    if (text) {
      size_t n = std::strlen(text), off = 0;
      while (off < n) {
        ssize_t w = ::write(fd, text + off, n - off);
        if (w <= 0) {
          err = runtime::Errorf("write %s: %s", partial, std::strerror(errno));
          whole = false;
          break;
        }
        off += static_cast<size_t>(w);
      }
      std::free(text);
    }
    HeapProfilerStop();
  }
  removeDir(heap_dir_);
  heap_dir_.clear();
#else
  err = runtime::Error("heap profiles need the tcmalloc build");
#endif
  ::close(fd);
  if (!whole) {
    ::unlink(partial.c_str());
    return err;
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    err = runtime::Errorf("rename %s: %s", partial, std::strerror(errno));
    ::unlink(partial.c_str());
  }
  return err;
}

}  // namespace flx::cmd
