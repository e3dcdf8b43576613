#include "runtime/url.h"

#include <cctype>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::runtime {
namespace {

constexpr std::string_view MASK = "xxxxx";

bool schemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool endsURL(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

// The query parameter names whose values are masked.
bool secretKey(std::string_view key) {
  const std::string low = ToLower(key);
  for (std::string_view w : {"pass", "pwd", "token", "secret", "key"}) {
    if (low.find(w) != std::string::npos) return true;
  }
  return false;
}

// Adds the secrets of one URL, text[start, end), from just after its "://" (or from its start
// when it has no scheme).
void addSecrets(std::string_view text, size_t start, size_t end, std::vector<URLSecret>* out) {
  const std::string_view url = text.substr(start, end - start);
  const size_t authEnd = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, authEnd);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const size_t colon = authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) out->push_back({start + colon + 1, start + at});
  }
  const size_t q = url.find('?', authEnd);
  if (q == std::string_view::npos) return;
  const size_t queryEnd = std::min(url.find('#', q), url.size());
  for (size_t pos = q + 1; pos <= queryEnd;) {
    const size_t amp = std::min(url.find('&', pos), queryEnd);
    const std::string_view pair = url.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && secretKey(pair.substr(0, eq))) {
      out->push_back({start + pos + eq + 1, start + amp});
    }
    pos = amp + 1;
  }
}

}  // namespace

bool HoldsURLSecrets(std::string_view text) { return !URLSecrets(text).empty(); }

std::string_view SecretURLEnv(std::string_view flag) {
  for (const SecretURLFlag& f : SECRET_URL_FLAGS)
    if (f.flag == flag) return f.env;
  return {};
}

std::string ChildArgValue(std::string_view flag, const std::string& value,
                          std::vector<std::string>& env) {
  const std::string_view var = SecretURLEnv(flag);
  if (var.empty() || !HoldsURLSecrets(value)) return value;
  env.push_back(std::string(var) + "=" + value);
  return MaskURL(value);
}

std::string PercentDecoded(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
               HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string WithoutUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

std::vector<URLSecret> URLSecrets(std::string_view text) {
  std::vector<URLSecret> out;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    for (char c : text) {
      if (endsURL(c)) return out;
    }
    addSecrets(text, 0, text.size(), &out);
    return out;
  }
  while (sep != std::string_view::npos) {
    const size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && !endsURL(text[end])) ++end;
    // The next URL's scheme ends this one ("a://x,b://y", "a://x?u=b://y").
    const size_t next = text.find("://", start);
    if (next != std::string_view::npos && next < end) {
      size_t scheme = next;
      while (scheme > start && schemeChar(text[scheme - 1])) --scheme;
      end = scheme;
    }
    addSecrets(text, start, end, &out);
    sep = next;
  }
  return out;
}

std::string MaskURL(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (const URLSecret& s : URLSecrets(text)) {
    out.append(text.substr(pos, s.begin - pos)).append(MASK);
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Errorf("address %s: %s", address, why); };
  constexpr std::string_view MISSING_PORT = "missing port in address";
  constexpr std::string_view TOO_MANY_COLONS = "too many colons in address";
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(MISSING_PORT);
  HostPort hp;
  size_t noOpen = 0, noClose = 0;  // no '[' or ']' may stand from these offsets on
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail(MISSING_PORT);
    if (close + 1 != colon) return fail(address[close + 1] == ':' ? TOO_MANY_COLONS : MISSING_PORT);
    hp.host = std::string(address.substr(1, close - 1));
    noOpen = 1;
    noClose = close + 1;
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail(TOO_MANY_COLONS);
  }
  if (address.find('[', noOpen) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', noClose) != std::string_view::npos)
    return fail("unexpected ']' in address");
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

}  // namespace flx::runtime
