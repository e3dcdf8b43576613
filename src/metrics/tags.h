// Registry names to metric names and tags, shared by the JSON, put-line and line-protocol sinks
// of both sink families (the process's own and the tag-streaming library's).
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

// Which of the expansion's rules apply: the process's sinks use all of them; the tag-streaming
// library's make no shard_id tag, and its JSON sink leaves "^" in the name.
struct ExpandRules {
  bool shard_id = true;
  bool suffixes = true;
};

// The registry name's dotted parts give cid/did/sid/shard_id/ft tags; "^k=v" suffixes of the
// first part set tags ("^$x=v" replaces every tag value "$x"); the name is prefix + "." + first
// part.
Expanded ExpandTags(std::string_view metricNameBase, std::string_view metricNamePrefix,
                    std::string_view hostTag, const TagMap& tagsBase, const TagMap& tagsExtra,
                    ExpandRules rules = {});

// The put-line naming of the tag-streaming library's family: the metric name (prefix, ".", the
// first part up to any "^") and the tag text. A non-empty tagText is used as it is; otherwise
// the text is "host=" and the host, the name's cid/did/sid (or cid/did/ft) tags, then the extra
// texts as given, joined with blanks. Each "^search=replacement" suffix then replaces the first
// occurrence of its search text in the tag text.
struct PutNaming {
  std::string name;
  std::string tags;
};
PutNaming ExpandPutTags(std::string_view metricNameBase, std::string_view metricNamePrefix,
                        std::string_view hostTag, std::string_view tagText,
                        const std::vector<std::string>& extra);

// The host name the system reports, cached for the process once read successfully.
std::string ShortHostName();
// The tag-streaming library's host tag: the host name with every "." replaced by "_".
std::string TagLibraryHostName(std::string_view host);

}  // namespace flx::metrics
