#include "netflow/text.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace flx::netflow::text {

std::string GoTime(int64_t sec, int64_t nsec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string s = buf;
  if (nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nsec));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  long off = tm.tm_gmtoff;
  char z[40];
  snprintf(z, sizeof z, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 3600,
           (std::labs(off) % 3600) / 60);
  s += z;
  s += tm.tm_zone ? tm.tm_zone : "";
  return s;
}

std::string IPString(std::span<const uint8_t> b) {
  char buf[INET6_ADDRSTRLEN];
  if (b.size() == 4 && inet_ntop(AF_INET, b.data(), buf, sizeof buf)) return buf;
  if (b.size() == 16 && inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return buf;
  std::string s = "?";
  AppendHex(s, b);
  return s;
}

void AppendHex(std::string& out, std::span<const uint8_t> b, char sep) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out.reserve(out.size() + b.size() * (sep ? 3 : 2));
  for (size_t i = 0; i < b.size(); i++) {
    if (sep && i) out.push_back(sep);
    out.push_back(DIGITS[b[i] >> 4]);
    out.push_back(DIGITS[b[i] & 15]);
  }
}

std::string HexDump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    runtime::Appendf(out, "%08x  ", unsigned(off));
    size_t n = std::min<size_t>(16, b.size() - off);
    for (size_t i = 0; i < 16; i++) {
      if (i < n)
        runtime::Appendf(out, "%02x ", unsigned(b[off + i]));
      else
        out += "   ";
      if (i == 7) out += ' ';
    }
    out += " |";
    for (size_t i = 0; i < n; i++) {
      uint8_t c = b[off + i];
      out += (c >= 32 && c <= 126) ? char(c) : '.';
    }
    out += "|\n";
  }
  return out;
}

bool DebugEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("NETFLOWDEBUG");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

void RawStderr(std::string_view s) {
  size_t done = 0;
  for (int tries = 0; done < s.size() && tries < 64; tries++) {
    ssize_t n = ::write(2, s.data() + done, s.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void DebugLine(std::string_view prefix, std::string_view message) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm tm {};
  time_t t = tv.tv_sec;
  localtime_r(&t, &tm);
  std::string line(prefix);
  runtime::Appendf(line, "%02d:%02d:%02d.%06d ", tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  RawStderr(line);
}

}  // namespace flx::netflow::text
