#include "flow/adaptor_log.h"

#include "runtime/format.h"

namespace flx::flow {

LineSink LoggerSink(runtime::Logger& log) {
  return [&log](runtime::Level level, std::string_view prefix, std::string_view text) {
    log.Printf(level, prefix, "%s", text);
  };
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
  if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
  if (c == 0xF4 && c1 >= 0x90) return 0;  // past U+10FFFF
  return n;
}

}  // namespace

std::string EscapeText(std::string_view s, size_t max) {
  std::string out;
  out.reserve(s.size() < max ? s.size() : max);
  static constexpr char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(char(c));
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    out += "\\x";
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
    i++;
  }
  return out;
}

OnceCounter::OnceCounter(std::string_view name, std::string_view clientId, runtime::Level level,
                         const LineSink* sink, metrics::Registry* registry)
    : meter_(std::make_unique<metrics::DeferredMeter>(
          metrics::LogOnceMeterName("client_", name, clientId), registry)),
      sink_(sink),
      level_(level) {}

}  // namespace flx::flow
