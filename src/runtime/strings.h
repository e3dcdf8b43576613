// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace flx::runtime {

// Go's strings.Split: s cut at every occurrence of sep (an empty s gives one empty piece; an
// empty sep gives s whole).
inline std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  for (size_t start = 0;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// s without the ASCII white space (" \t\n\v\f\r") at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view WS = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(WS);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(WS) - b + 1);
}

}  // namespace flx::runtime
