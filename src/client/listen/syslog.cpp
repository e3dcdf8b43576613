#include "client/listen/syslog.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include "runtime/format.h"

namespace flx::client::listen {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "<PRI>" at the start: the value and the bytes it takes; 0 bytes when there is none.
size_t parsePri(std::string_view m, int* pri) {
  if (m.size() < 3 || m[0] != '<') return 0;
  size_t i = 1;
  int v = 0;
  while (i < m.size() && i <= 4 && isDigit(m[i])) {
    v = v * 10 + (m[i] - '0');
    i++;
  }
  if (i == 1 || i > 4 || i >= m.size() || m[i] != '>' || v > 191) return 0;
  if (i > 2 && m[1] == '0') return 0;  // no leading zeros
  *pri = v;
  return i + 1;
}

void putPri(SyslogParts& p, int pri) {
  p["priority"] = int64_t(pri);
  p["facility"] = int64_t(pri / 8);
  p["severity"] = int64_t(pri % 8);
}

// "Mmm dd hh:mm:ss" (day space-padded or two digits).
bool isBsdTimestamp(std::string_view s) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() < 15) return false;
  bool month = false;
  for (const char* mo : months) month = month || s.substr(0, 3) == mo;
  if (!month || s[3] != ' ') return false;
  if (!(s[4] == ' ' || isDigit(s[4])) || !isDigit(s[5]) || s[6] != ' ') return false;
  return isDigit(s[7]) && isDigit(s[8]) && s[9] == ':' && isDigit(s[10]) && isDigit(s[11]) &&
         s[12] == ':' && isDigit(s[13]) && isDigit(s[14]);
}

// A leading RFC 3339 time stamp as some senders put into RFC 3164 messages; its length or 0.
size_t rfc3339Len(std::string_view s) {
  if (s.size() < 20) return 0;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!isDigit(s[i])) return 0;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return 0;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++;
  }
  if (i < s.size() && s[i] == 'Z') return i + 1;
  if (i + 6 <= s.size() && (s[i] == '+' || s[i] == '-') && isDigit(s[i + 1]) && isDigit(s[i + 2]) &&
      s[i + 3] == ':' && isDigit(s[i + 4]) && isDigit(s[i + 5])) {
    return i + 6;
  }
  return 0;
}

bool isTagChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '/';
}

SyslogParts parse3164(std::string_view m, std::string_view client) {
  SyslogParts p;
  int pri = 13;
  size_t n = parsePri(m, &pri);
  putPri(p, pri);
  p["client"] = std::string(client);
  p["timestamp"] = std::string();
  p["hostname"] = std::string();
  p["tag"] = std::string();
  if (n == 0) {
    p["content"] = std::string(m);
    return p;
  }
  std::string_view rest = m.substr(n);
  size_t tsLen = isBsdTimestamp(rest) ? 15 : rfc3339Len(rest);
  if (tsLen > 0 && rest.size() > tsLen && rest[tsLen] == ' ') {
    p["timestamp"] = std::string(rest.substr(0, tsLen));
    rest = rest.substr(tsLen + 1);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos && sp > 0 && rest.substr(0, sp).find(':') != sp - 1) {
      p["hostname"] = std::string(rest.substr(0, sp));
      rest = rest.substr(sp + 1);
    }
  }
  // TAG: up to 48 tag characters ended by '[' or ':'; without one the whole MSG is content.
  size_t i = 0;
  while (i < rest.size() && i < 48 && isTagChar(rest[i])) i++;
  if (i > 0 && i < rest.size() && (rest[i] == ':' || rest[i] == '[')) {
    p["tag"] = std::string(rest.substr(0, i));
    size_t j = i;
    if (rest[j] == '[') {
      size_t close = rest.find(']', j);
      j = close == std::string_view::npos ? rest.size() : close + 1;
    }
    if (j < rest.size() && rest[j] == ':') j++;
    if (j < rest.size() && rest[j] == ' ') j++;
    rest = rest.substr(j);
  }
  p["content"] = std::string(rest);
  return p;
}

// One header field of RFC 5424: "-" (empty) or printable ASCII without a blank.
bool field5424(std::string_view& rest, size_t maxLen, std::string* out) {
  size_t sp = rest.find(' ');
  std::string_view f = rest.substr(0, sp);
  if (f.empty() || f.size() > maxLen) return false;
  for (char c : f) {
    if (c < 33 || c > 126) return false;
  }
  *out = f == "-" ? std::string() : std::string(f);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return true;
}

// STRUCTURED-DATA: "-" or one or more "[id param="value" ...]"; its length or npos.
size_t sdLen(std::string_view s) {
  if (s.empty()) return std::string_view::npos;
  if (s[0] == '-') return 1;
  size_t i = 0;
  while (i < s.size() && s[i] == '[') {
    i++;
    bool inValue = false;
    bool closed = false;
    while (i < s.size()) {
      char c = s[i];
      if (inValue) {
        if (c == '\\' && i + 1 < s.size()) {
          i += 2;
          continue;
        }
        if (c == '"') inValue = false;
      } else if (c == '"') {
        inValue = true;
      } else if (c == ']') {
        closed = true;
        i++;
        break;
      }
      i++;
    }
    if (!closed) return std::string_view::npos;
  }
  return i == 0 ? std::string_view::npos : i;
}

runtime::Result<SyslogParts> parse5424(std::string_view m, std::string_view client) {
  SyslogParts p;
  int pri = 0;
  size_t n = parsePri(m, &pri);
  if (n == 0) return runtime::Error("syslog: no valid priority");
  putPri(p, pri);
  p["client"] = std::string(client);
  std::string_view rest = m.substr(n);
  size_t sp = rest.find(' ');
  int64_t version = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min(sp, rest.size()), version);
  if (ec != std::errc() || sp == std::string_view::npos || ptr != rest.data() + sp || version < 1 ||
      version > 99) {
    return runtime::Error("syslog: bad version");
  }
  p["version"] = version;
  rest = rest.substr(sp + 1);
  struct {
    const char* name;
    size_t max;
  } fields[] = {
      {"timestamp", 64}, {"hostname", 255}, {"app_name", 48}, {"proc_id", 128}, {"msg_id", 32}};
  for (const auto& f : fields) {
    std::string v;
    if (rest.empty() || !field5424(rest, f.max, &v)) {
      return runtime::Errorf("syslog: bad %s", f.name);
    }
    p[f.name] = std::move(v);
  }
  size_t sd = sdLen(rest);
  if (sd == std::string_view::npos) return runtime::Error("syslog: bad structured data");
  p["structured_data"] =
      rest.substr(0, sd) == "-" ? std::string() : std::string(rest.substr(0, sd));
  rest = rest.substr(sd);
  if (!rest.empty()) {
    if (rest[0] != ' ') return runtime::Error("syslog: bad structured data");
    rest = rest.substr(1);
    if (rest.size() >= 3 && std::memcmp(rest.data(), "\xEF\xBB\xBF", 3) == 0) rest = rest.substr(3);
  }
  p["message"] = std::string(rest);
  return p;
}

}  // namespace

SyslogFormat DetectSyslogFormat(std::string_view msg) {
  int pri = 0;
  size_t n = parsePri(msg, &pri);
  if (n == 0) return SyslogFormat::RFC3164;
  std::string_view rest = msg.substr(n);
  size_t i = 0;
  while (i < rest.size() && i < 2 && isDigit(rest[i])) i++;
  if (i > 0 && i < rest.size() && rest[i] == ' ' && rest[0] != '0') return SyslogFormat::RFC5424;
  return SyslogFormat::RFC3164;
}

runtime::Result<SyslogParts> ParseSyslog(std::string_view msg, std::string_view client) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '\0')) {
    msg.remove_suffix(1);
  }
  if (msg.size() > MAX_SYSLOG_MESSAGE) return runtime::Error("syslog: message too long");
  if (DetectSyslogFormat(msg) == SyslogFormat::RFC5424) return parse5424(msg, client);
  return parse3164(msg, client);
}

const std::string* SyslogText(const SyslogParts& parts, std::string_view name) {
  auto it = parts.find(name);
  if (it == parts.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

void SyslogFramer::Feed(std::string_view bytes) {
  if (broken_) return;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> SyslogFramer::Next() {
  while (!broken_ && pos_ < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    if (skipping_) {
      size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        pos_ = buf_.size();
        return std::nullopt;
      }
      pos_ += lf + 1;
      skipping_ = false;
      continue;
    }
    if (rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\0') {  // stray trailers
      pos_++;
      continue;
    }
    if (rest[0] >= '1' && rest[0] <= '9') {
      // Octet counting: MSG-LEN SP SYSLOG-MSG.
      size_t i = 0;
      uint64_t len = 0;
      while (i < rest.size() && i < 10 && isDigit(rest[i])) {
        len = len * 10 + static_cast<uint64_t>(rest[i] - '0');
        i++;
      }
      if (i == rest.size()) {
        if (i >= 10) broken_ = true, skipped_++;
        return std::nullopt;
      }
      if (rest[i] != ' ' || len > max_) {
        broken_ = true;
        skipped_++;
        return std::nullopt;
      }
      if (rest.size() < i + 1 + len) return std::nullopt;
      std::string msg(rest.substr(i + 1, len));
      pos_ += i + 1 + len;
      return msg;
    }
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      if (rest.size() > max_) {
        skipping_ = true;
        skipped_++;
        pos_ = buf_.size();
      }
      return std::nullopt;
    }
    if (lf > max_) {
      skipped_++;
      pos_ += lf + 1;
      continue;
    }
    std::string msg(rest.substr(0, lf));
    pos_ += lf + 1;
    return msg;
  }
  return std::nullopt;
}

}  // namespace flx::client::listen
