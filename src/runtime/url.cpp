#include "runtime/url.h"

#include <cctype>

#include "runtime/format.h"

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
  std::string low(key);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"pass", "pwd", "token", "secret", "key"}) {
    if (low.find(w) != std::string::npos) return true;
  }
  return false;
}

// Appends one URL from just after its "://" (or from its start when it has no scheme).
void appendMasked(std::string_view url, std::string* out) {
  const size_t authEnd = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, authEnd);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    const size_t colon = user.find(':');
    if (colon != std::string_view::npos) {
      out->append(user.substr(0, colon + 1)).append(MASK);
    } else {
      out->append(user);
    }
    out->append(authority.substr(at));
  } else {
    out->append(authority);
  }
  std::string_view rest = url.substr(authEnd);
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out->append(rest);
    return;
  }
  out->append(rest.substr(0, q + 1));
  rest.remove_prefix(q + 1);
  const size_t hash = std::min(rest.find('#'), rest.size());
  std::string_view query = rest.substr(0, hash);
  for (size_t start = 0; start <= query.size();) {
    const size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && secretKey(pair.substr(0, eq))) {
      out->append(pair.substr(0, eq + 1)).append(MASK);
    } else {
      out->append(pair);
    }
    if (amp == query.size()) break;
    out->push_back('&');
    start = amp + 1;
  }
  out->append(rest.substr(hash));
}

}  // namespace

std::string MaskURL(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    for (char c : text) {
      if (endsURL(c)) return std::string(text);
    }
    appendMasked(text, &out);
    return out;
  }
  size_t pos = 0;  // the first byte not yet copied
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
    out.append(text.substr(pos, start - pos));
    appendMasked(text.substr(start, end - start), &out);
    pos = end;
    sep = next;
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
