// The string-tagged IPv4 and IPv6 tree pair: written by prefix text (CIDR or a bare address),
// read by raw address. Used for the BGP route tables and the client's interface-address table.
//
// No lock of its own: writers are serialised against readers by the owner; lookups may run beside
// each other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prefix/string_tree.h"
#include "runtime/logger.h"

namespace flx::prefix {

// The part every table of this package shares: the logger (none: silent) and a tag count that
// only the owners' log lines read.
struct Trees {
  runtime::Logger* log = nullptr;
  int64_t Length = 0;

  void Close() {}
};

class StringTrees : public Trees {
 public:
  explicit StringTrees(runtime::Logger* log) { this->log = log; }

  // Replaces the prefix's first tag (or sets it); Length grows only for a newly tagged prefix.
  void SetPrefix(std::string_view addr, std::string content);
  // Appends the tag, duplicates included; Length counts every appended tag.
  void AddPrefix(std::string_view addr, std::string content);
  // Removes every tag equal to content at exactly that prefix; true when one was removed.
  bool RemovePrefix(std::string_view addr, std::string_view content);

  // Longest-prefix match: addr != 0 searches the IPv4 tree (addr/32), addr == 0 the IPv6 tree
  // with addr6 (fewer than 16 bytes: the zero-length key). The first tag of the most specific
  // tagged prefix, in place (valid until the next write), or null.
  const std::string* FindBestMatchRef(uint32_t addr, std::span<const uint8_t> addr6) const;
  // The same, copied.
  bool FindBestMatch(uint32_t addr, std::span<const uint8_t> addr6, std::string* tag) const;

  // Every tag on the path to addr/len, least specific first. 4 bytes or a 16-byte IPv4-mapped
  // address search the IPv4 tree, 16 other bytes the IPv6 tree; any other size the IPv6 tree
  // with the zero-length key.
  std::vector<std::string> FindAllMatches(std::span<const uint8_t> addr, uint8_t len) const;

  const string_tree::TreeV4& tree4() const { return tree4_; }
  const string_tree::TreeV6& tree6() const { return tree6_; }

 private:
  void write(std::string_view addr, std::string content, bool replace);

  string_tree::TreeV4 tree4_ = string_tree::NewTreeV4();
  string_tree::TreeV6 tree6_ = string_tree::NewTreeV6();
};

inline StringTrees NewStringTrees(runtime::Logger* log) { return StringTrees(log); }

}  // namespace flx::prefix
