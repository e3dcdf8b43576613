#include "zero_pages.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "runtime/asan.h"
#include "runtime/read_file.h"

namespace flx::cmd {

namespace {

size_t pageSize() {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return page;
}

bool allZero(const unsigned char* p, size_t len) {
  uint64_t w[8];
  for (size_t at = 0; at < len; at += sizeof w) {
    std::memcpy(w, p + at, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  return true;
}

bool parseHex(std::string_view s, uintptr_t* v) {
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), *v, 16);
  return !s.empty() && err == std::errc() && end == s.data() + s.size();
}

// The next field of a maps line (separated by spaces), consumed from `s`.
std::string_view field(std::string_view& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  const size_t e = std::min(s.find(' '), s.size());
  std::string_view f = s.substr(0, e);
  s.remove_prefix(e);
  return f;
}

// Threads of this process, -1 when they cannot be counted.
int threads() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n;
}

constexpr uintptr_t MAX_MAPPING = uintptr_t(1) << 30;

}  // namespace

size_t ReleaseZeroPagesIn(void* begin, size_t len) {
  const size_t page = pageSize();
  auto* base = static_cast<unsigned char*>(begin);
  const size_t pages = len / page;
  size_t released = 0;
  unsigned char resident[1024];
  for (size_t at = 0; at < pages; at += sizeof resident) {
    const size_t n = std::min(sizeof resident, pages - at);
    unsigned char* chunk = base + at * page;
    if (::mincore(chunk, n * page, resident) != 0) continue;
    // Each run of resident pages of zeros in one call.
    size_t run = 0;
    for (size_t i = 0; i <= n; i++) {
      if (i < n && (resident[i] & 1) && allZero(chunk + i * page, page)) {
        run++;
        continue;
      }
      if (run > 0 && ::madvise(chunk + (i - run) * page, run * page, MADV_DONTNEED) == 0)
        released += run;
      run = 0;
    }
  }
  return released;
}

bool ZeroPageCandidate(std::string_view line, uintptr_t* begin, uintptr_t* end) {
  std::string_view range = field(line), perms = field(line), offset = field(line),
                   dev = field(line), inode = field(line), name = field(line);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos || !parseHex(range.substr(0, dash), begin) ||
      !parseHex(range.substr(dash + 1), end) || *end <= *begin)
    return false;
  if (perms != "rw-p" || offset.empty() || dev != "00:00" || inode != "0") return false;
  if (!field(line).empty()) return false;  // a name of several words
  return name.empty() || name == "[heap]";
}

size_t ReleaseZeroPages() {
  // Under the address sanitizer the memory of the process is the sanitizer's (its shadow, its
  // allocator and the poisoned red zones that may not be read), and its allocator clears nothing
  // of this kind.
  if (FLX_ASAN) return 0;
  if (threads() != 1) return 0;
  std::string maps;
  if (runtime::ReadFile("/proc/self/maps", &maps)) return 0;
  size_t released = 0;
  std::string_view rest(maps);
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    uintptr_t b = 0, e = 0;
    if (!ZeroPageCandidate(line, &b, &e) || e - b > MAX_MAPPING) continue;
    released += ReleaseZeroPagesIn(reinterpret_cast<void*>(b), size_t(e - b));
  }
  return released;
}

}  // namespace flx::cmd
