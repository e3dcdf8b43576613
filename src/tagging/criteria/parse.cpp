#include "tagging/criteria/parse.h"

#include <unicode/uchar.h>

#include "prefix/address.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/utf8.h"
#include "tagging/stop.h"

namespace flx::tagging {

namespace {

bool isSpaceRune(uint32_t c) { return u_isUWhiteSpace(UChar32(c)) != 0; }

// The text without Unicode white space at either end; an invalid byte is no space.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t c;
    const size_t n = runtime::DecodeRune(s, b, &c);
    if (n == 0 || !isSpaceRune(c)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && (uint8_t(s[start]) & 0xC0) == 0x80) start--;
    uint32_t c;
    const size_t n = runtime::DecodeRune(s, start, &c);
    if (n == 0 || start + n != e || !isSpaceRune(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

template <typename U>
std::optional<U> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  U v = 0;
  constexpr U max = ~U(0);
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const U d = U(ch - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

template <typename U>
std::optional<U> parseUnsigned(std::string_view text) {
  return parseDigits<U>(trimSpace(text));
}

// The parts of a range text, cut at every "-".
std::vector<std::string_view> splitRange(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t i = s.find('-', start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

template <typename R>
void addRange(std::vector<R>& out, uint32_t start, uint32_t end) {
  R r;
  r.set_start(start);
  r.set_end(end);
  out.push_back(std::move(r));
}

// Go's regexp.QuoteMeta: a backslash before every character of `\.+*?()|[]{}^$`.
std::string quoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> sanitizeBGP(const std::vector<std::string_view>& entries,
                                     std::string* errs, const char* format) {
  const re2::RE2& re = bgpStringRegex();
  std::vector<std::string> out;
  for (std::string_view e : entries) {
    if (re2::RE2::FullMatch(e, re)) {
      out.emplace_back(e);
    } else {
      appendErrorMessage(errs, runtime::Sprintf(format, e));
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexPair(std::string_view s, size_t at) {
  return hexValue(s[at]) >= 0 && hexValue(s[at + 1]) >= 0;
}

template <typename R, typename U>
FlexRangeList<R> flexRanges(const std::vector<std::string_view>& entries) {
  FlexRangeList<R> result;
  std::vector<R> ranges;
  for (std::string_view e : entries) {
    const std::vector<std::string_view> parts = splitRange(e);
    R r;
    if (parts.size() == 1) {
      const std::optional<U> v = parseUnsigned<U>(parts[0]);
      if (!v) return {{}, "Invalid input"};
      r.set_start(*v);
      r.set_end(*v);
    } else if (parts.size() == 2) {
      const std::optional<U> start = parseUnsigned<U>(parts[0]);
      if (!start) return {{}, "Invalid start"};
      const std::optional<U> end = parseUnsigned<U>(parts[1]);
      if (!end) return {{}, "Invalid end"};
      if (*end < *start) return {{}, "Start is greater than End"};
      r.set_start(*start);
      r.set_end(*end);
    } else {
      return {{}, runtime::Sprintf("Too many parts to range string: %s", e)};
    }
    ranges.push_back(std::move(r));
  }
  result.Ranges = std::move(ranges);
  return result;
}

}  // namespace

void appendErrorMessage(std::string* acc, std::string_view msg) {
  if (acc == nullptr) return;
  if (!acc->empty()) *acc += "; ";
  *acc += msg;
}

std::optional<uint32_t> parseUint32(std::string_view text) { return parseUnsigned<uint32_t>(text); }
std::optional<uint64_t> parseUint64(std::string_view text) { return parseUnsigned<uint64_t>(text); }
std::optional<uint32_t> parseExactUint32(std::string_view text) {
  return parseDigits<uint32_t>(text);
}

namespace criteriadetail {

void parseASN(std::string_view entry, ASNRangesSlice& out, std::string* errs) {
  const std::vector<std::string_view> parts = splitRange(entry);
  if (parts.size() == 1) {
    if (std::optional<uint32_t> v = parseUint32(parts[0])) return addRange(out, *v, *v);
    return appendErrorMessage(errs, runtime::Sprintf("Invalid ASN: '%s'", entry));
  }
  if (parts.size() == 2) {
    const std::optional<uint32_t> start = parseUint32(parts[0]);
    const std::optional<uint32_t> end = parseUint32(parts[1]);
    if (!start) appendErrorMessage(errs, runtime::Sprintf("Invalid ASN: '%s'", parts[0]));
    if (!end) appendErrorMessage(errs, runtime::Sprintf("Invalid ASN: '%s'", parts[1]));
    if (!start || !end) return;
    if (*end < *start) {
      return appendErrorMessage(errs, runtime::Sprintf("Invalid ASN range: '%s'", entry));
    }
    return addRange(out, *start, *end);
  }
  appendErrorMessage(errs, runtime::Sprintf("Invalid ASN range: '%s'", entry));
}

void parsePort(std::string_view entry, PortRangesSlice& out, std::string* errs) {
  const std::vector<std::string_view> parts = splitRange(entry);
  if (parts.size() == 1) {
    if (std::optional<uint32_t> v = parseUint32(parts[0])) return addRange(out, *v, *v);
    return appendErrorMessage(errs, runtime::Sprintf("invalid port: %s", entry));
  }
  if (parts.size() == 2) {
    const std::optional<uint32_t> start = parseUint32(parts[0]);
    const std::optional<uint32_t> end = parseUint32(parts[1]);
    if (!start) appendErrorMessage(errs, runtime::Sprintf("invalid port: %s", parts[0]));
    if (!end) appendErrorMessage(errs, runtime::Sprintf("invalid port: %s", parts[1]));
    if (!start || !end) return;
    if (*end < *start) {
      return appendErrorMessage(
          errs, runtime::Sprintf("invalid port range: start (%d) is greater than end (%d)", *start,
                                 *end));
    }
    return addRange(out, *start, *end);
  }
  appendErrorMessage(errs, runtime::Sprintf("invalid port range: '%s'", entry));
}

void parseVLan(std::string_view entry, VLanRangesSlice& out, std::string* errs) {
  const std::vector<std::string_view> parts = splitRange(entry);
  if (parts.size() == 1) {
    const std::optional<uint32_t> v = parseUint32(parts[0]);
    if (!v) return appendErrorMessage(errs, runtime::Sprintf("invalid VLAN: %s", entry));
    if (*v > MAX_VLAN) return appendErrorMessage(errs, runtime::Sprintf("invalid VLAN: %d", *v));
    return addRange(out, *v, *v);
  }
  if (parts.size() == 2) {
    const std::optional<uint32_t> ends[2] = {parseUint32(parts[0]), parseUint32(parts[1])};
    bool ok = true;
    for (int i = 0; i < 2; i++) {
      if (!ends[i]) {
        appendErrorMessage(errs, runtime::Sprintf("invalid VLAN: %s", parts[size_t(i)]));
        ok = false;
      } else if (*ends[i] > MAX_VLAN) {
        appendErrorMessage(errs, runtime::Sprintf("invalid VLAN: %d", *ends[i]));
        ok = false;
      }
    }
    if (ends[0] && ends[1] && *ends[0] > *ends[1]) {
      appendErrorMessage(errs,
                         runtime::Sprintf("invalid VLAN range: start (%d) is greater than end (%d)",
                                          *ends[0], *ends[1]));
      ok = false;
    }
    if (ok) addRange(out, *ends[0], *ends[1]);
    return;
  }
  appendErrorMessage(errs, runtime::Sprintf("invalid VLAN: %s", entry));
}

bool keepProtocol(uint32_t p, std::string* errs) {
  if (p <= MAX_PROTOCOL) return true;
  appendErrorMessage(errs, runtime::Sprintf("invalid protocol: %d is not between 0-255", p));
  return false;
}

}  // namespace criteriadetail

FlexRangeList<FlexUint32Range> NewFlexUint32RangesFromStrings(
    const std::vector<std::string_view>& entries) {
  return flexRanges<FlexUint32Range, uint32_t>(entries);
}

FlexRangeList<FlexUint64Range> NewFlexUint64RangesFromStrings(
    const std::vector<std::string_view>& entries) {
  return flexRanges<FlexUint64Range, uint64_t>(entries);
}

std::string bgpStringPattern() { return "^[" + quoteMeta(BGP_PATTERN_CHARACTERS) + "]+$"; }

const re2::RE2& bgpStringRegex() {
  static const re2::RE2* const re = [] {
    auto* r = new re2::RE2(bgpStringPattern(), re2::RE2::Quiet);
    if (!r->ok()) ConsistencyStop("Error compiling BGP validation regexp");
    return r;
  }();
  return *re;
}

std::vector<std::string> SanitizeBGPASPaths(const std::vector<std::string_view>& entries,
                                            std::string* errs) {
  return sanitizeBGP(entries, errs, "invalid BGP AS Path: '%s'");
}

std::vector<std::string> SanitizeBGPCommunities(const std::vector<std::string_view>& entries,
                                                std::string* errs) {
  return sanitizeBGP(entries, errs, "invalid BGP community: '%s'");
}

bool IsMACAddress(std::string_view s) {
  if (s.size() < 14) return false;
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return false;
    const size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0; i < n; i++) {
      const size_t at = 3 * i;
      if (!hexPair(s, at)) return false;
      if (i + 1 < n && s[at + 2] != s[2]) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return false;
    const size_t groups = (s.size() + 1) / 5;
    if (groups != 3 && groups != 4 && groups != 10) return false;
    for (size_t g = 0; g < groups; g++) {
      const size_t at = 5 * g;
      if (!hexPair(s, at) || !hexPair(s, at + 2)) return false;
      if (g + 1 < groups && s[at + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

std::vector<std::string> SanitizeMACAddresses(const std::vector<std::string_view>& entries,
                                              std::string* errs) {
  std::vector<std::string> out;
  for (std::string_view e : entries) {
    if (IsMACAddress(e)) {
      out.emplace_back(e);
    } else {
      appendErrorMessage(errs, runtime::Sprintf("invalid MAC: %s", e));
    }
  }
  return out;
}

runtime::Result<std::string> ensureCIDR(std::string_view address) {
  // The address reader gives the same errors and decides the family the same way: an IPv4
  // address without a length takes /32, any other address /128.
  runtime::Result<prefix::ParsedIP> parsed = prefix::ParseIPFromString(address);
  if (!parsed.ok()) return parsed.error();
  const size_t slash = address.find('/');
  const bool hasLength =
      slash != std::string_view::npos && address.find('/', slash + 1) == std::string_view::npos;
  std::string out(address);
  if (!hasLength) out += parsed->v4 ? "/32" : "/128";
  return out;
}

std::string RangeText(uint64_t start, uint64_t end) {
  if (start == end) return std::to_string(start);
  return std::to_string(start) + "-" + std::to_string(end);
}

}  // namespace flx::tagging
