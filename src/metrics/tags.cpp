#include "metrics/tags.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "runtime/strings.h"
#include "runtime/thread_annotations.h"

namespace flx::metrics {

TagMap TagsMap(const std::vector<std::string>& tags) {
  TagMap m;
  for (const auto& t : tags) {
    size_t i = t.find('=');
    if (i == std::string::npos) continue;
    m[t.substr(0, i)] = t.substr(i + 1);
  }
  return m;
}

namespace {
// The tags a name's dotted parts give, in the order the put lines write them: cid, did, sid (and
// shard_id) for more than six parts; cid, did (and ft for a "proxy_" name) for four to six.
std::vector<std::pair<std::string_view, std::string>> nameTags(const std::vector<std::string>& p,
                                                               bool shard_id) {
  const size_t n = p.size();
  std::vector<std::pair<std::string_view, std::string>> out;
  if (n > 6) {
    out.emplace_back("cid", p[n - 4]);
    out.emplace_back("did", p[n - 2]);
    out.emplace_back("sid", p[n - 1]);
    if (shard_id) {
      auto shard = runtime::SplitAll(p[n - 3], "#");
      out.emplace_back("shard_id", shard.size() > 1 ? std::string(shard[1]) : std::string("0"));
    }
  } else if (n >= 4) {
    out.emplace_back("cid", p[1]);
    out.emplace_back("did", p[3]);
    if (p[0].starts_with("proxy_")) out.emplace_back("ft", p[2]);
  }
  return out;
}

// Calls fn(key, value) for each "^key=value" suffix of the working name and leaves the name
// before the first "^". A piece needs a key and a value; one without "=" or with an empty key
// is ignored, and pieces after a second "=" are dropped.
template <typename Fn>
void eachSuffix(std::string& working, Fn fn) {
  auto pieces = runtime::SplitAll(working, "^");
  if (pieces.size() < 2) return;
  working = pieces[0];
  for (size_t i = 1; i < pieces.size(); i++) {
    auto kv = runtime::SplitAll(pieces[i], "=");
    if (kv.size() < 2 || kv[0].empty()) continue;
    fn(kv[0], kv[1]);
  }
}

std::string prefixed(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  out.append(prefix).append(".").append(name);
  return out;
}
}  // namespace

Expanded ExpandTags(std::string_view metricNameBase, std::string_view metricNamePrefix,
                    std::string_view hostTag, const TagMap& tagsBase, const TagMap& tagsExtra,
                    ExpandRules rules) {
  Expanded e;
  auto p = runtime::SplitAll(metricNameBase, ".");
  std::string working = p[0];
  e.tags = tagsBase;
  e.tags["host"] = std::string(hostTag);
  for (auto& [k, v] : nameTags(p, rules.shard_id)) e.tags[std::string(k)] = std::move(v);
  for (const auto& [k, v] : tagsExtra) e.tags[k] = v;
  if (rules.suffixes) {
    eachSuffix(working, [&](std::string_view key, std::string_view value) {
      if (key[0] == '$') {
        for (auto& [tk, tv] : e.tags)
          if (tv == key) tv = std::string(value);
      } else {
        e.tags[std::string(key)] = std::string(value);
      }
    });
  }
  e.name = prefixed(metricNamePrefix, working);
  return e;
}

PutNaming ExpandPutTags(std::string_view metricNameBase, std::string_view metricNamePrefix,
                        std::string_view hostTag, std::string_view tagText,
                        const std::vector<std::string>& extra) {
  PutNaming out;
  auto p = runtime::SplitAll(metricNameBase, ".");
  std::string working = p[0];
  if (!tagText.empty()) {
    out.tags = std::string(tagText);
  } else {
    out.tags.append("host=").append(hostTag);
    for (const auto& [k, v] : nameTags(p, false))
      out.tags.append(" ").append(k).append("=").append(v);
    for (const auto& x : extra) out.tags.append(" ").append(x);
  }
  eachSuffix(working, [&](std::string_view search, std::string_view replacement) {
    size_t at = out.tags.find(search);
    if (at != std::string::npos) out.tags.replace(at, search.size(), replacement);
  });
  // The prefix is written once; an empty one leaves the "." alone in front.
  out.name.append(metricNamePrefix).append(".").append(working);
  return out;
}

std::string TagLibraryHostName(std::string_view host) {
  std::string out(host);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

std::string ShortHostName() {
  static runtime::Mutex mu;
  static std::string cached FLX_GUARDED_BY(mu);
  runtime::MutexLock lk(mu);
  if (cached.empty()) {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof(buf) - 1) == 0) cached = buf;
  }
  return cached;
}

}  // namespace flx::metrics
