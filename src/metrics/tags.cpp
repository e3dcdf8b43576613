#include "metrics/tags.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>

namespace flx::metrics {

namespace {
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}
}  // namespace

TagMap TagsMap(const std::vector<std::string>& tags) {
  TagMap m;
  for (const auto& t : tags) {
    size_t i = t.find('=');
    if (i == std::string::npos) continue;
    m[t.substr(0, i)] = t.substr(i + 1);
  }
  return m;
}

Expanded ExpandTags(std::string_view metricNameBase, std::string_view metricNamePrefix,
                    std::string_view hostTag, const TagMap& tagsBase, const TagMap& tagsExtra) {
  Expanded e;
  auto p = split(metricNameBase, '.');
  const size_t n = p.size();
  std::string_view working = p[0];
  e.tags = tagsBase;
  e.tags["host"] = std::string(hostTag);
  if (n > 6) {
    e.tags["cid"] = std::string(p[n - 4]);
    e.tags["did"] = std::string(p[n - 2]);
    e.tags["sid"] = std::string(p[n - 1]);
    auto shard = split(p[n - 3], '#');
    e.tags["shard_id"] = shard.size() > 1 ? std::string(shard[1]) : std::string("0");
  } else if (n >= 4) {
    e.tags["cid"] = std::string(p[1]);
    e.tags["did"] = std::string(p[3]);
    if (p[0].starts_with("proxy_")) e.tags["ft"] = std::string(p[2]);
  }
  for (const auto& [k, v] : tagsExtra) e.tags[k] = v;

  auto pieces = split(working, '^');
  if (pieces.size() > 1) {
    working = pieces[0];
    for (size_t i = 1; i < pieces.size(); i++) {
      auto kv = split(pieces[i], '=');
      // A piece needs a key and a value; one without "=" or with an empty key is ignored.
      if (kv.size() < 2 || kv[0].empty()) continue;
      std::string key(kv[0]), value(kv[1]);
      if (key[0] == '$') {
        for (auto& [tk, tv] : e.tags)
          if (tv == key) tv = value;
      } else {
        e.tags[key] = value;
      }
    }
  }
  if (metricNamePrefix.empty()) {
    e.name = std::string(working);
  } else {
    e.name.reserve(metricNamePrefix.size() + 1 + working.size());
    e.name.append(metricNamePrefix).append(".").append(working);
  }
  return e;
}

std::string ShortHostName() {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard lk(mu);
  if (cached.empty()) {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof(buf) - 1) == 0) cached = buf;
  }
  return cached;
}

}  // namespace flx::metrics
