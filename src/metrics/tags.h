// Registry names to metric names and tags, shared by the JSON, put-line and line-protocol sinks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flx::metrics {

using TagMap = std::map<std::string, std::string>;

// "k=v" texts to a map: split at the first "="; a text without "=" is skipped; later keys win.
TagMap TagsMap(const std::vector<std::string>& tags);

struct Expanded {
  std::string name;
  TagMap tags;
};

// The registry name's dotted parts give cid/did/sid/shard_id/ft tags; "^k=v" suffixes of the
// first part set tags ("^$x=v" replaces every tag value "$x"); the name is prefix + "." + first
// part.
Expanded ExpandTags(std::string_view metricNameBase, std::string_view metricNamePrefix,
                    std::string_view hostTag, const TagMap& tagsBase, const TagMap& tagsExtra);

// The host name the system reports, cached for the process once read successfully.
std::string ShortHostName();

}  // namespace flx::metrics
