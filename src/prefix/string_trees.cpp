#include "prefix/string_trees.h"

#include "prefix/address.h"

namespace flx::prefix {

namespace {
constexpr std::string_view kPrefix = "[FLX] ";

bool isMapped(std::span<const uint8_t> a) {
  if (a.size() != 16) return false;
  for (int i = 0; i < 10; i++) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}
}  // namespace

void StringTrees::write(std::string_view addr, std::string content, bool replace) {
  auto p = ParseIPFromString(addr);
  if (!p.ok()) {
    if (log) log->Warnf(kPrefix, "Err0r parsing node with address %s: %s", addr, p.error());
    return;
  }
  bool grew;
  if (p->v4) {
    grew =
        (replace ? tree4_.Set(*p->v4, std::move(content)) : tree4_.Add(*p->v4, std::move(content)))
            .increased;
  } else {
    grew =
        (replace ? tree6_.Set(*p->v6, std::move(content)) : tree6_.Add(*p->v6, std::move(content)))
            .increased;
  }
  if (grew) Length++;
}

void StringTrees::SetPrefix(std::string_view addr, std::string content) {
  write(addr, std::move(content), true);
}

void StringTrees::AddPrefix(std::string_view addr, std::string content) {
  write(addr, std::move(content), false);
}

bool StringTrees::RemovePrefix(std::string_view addr, std::string_view content) {
  auto p = ParseIPFromString(addr);
  if (!p.ok()) {
    if (log) log->Warnf(kPrefix, "Err0r parsing node with address %s: %s", addr, p.error());
    return false;
  }
  const std::string value(content);
  static const string_tree::MatchesFunc equal = [](const std::string& a, const std::string& b) {
    return a == b;
  };
  int n = p->v4 ? tree4_.Delete(*p->v4, equal, value) : tree6_.Delete(*p->v6, equal, value);
  Length -= n;
  return n > 0;
}

const std::string* StringTrees::FindBestMatchRef(uint32_t addr,
                                                 std::span<const uint8_t> addr6) const {
  if (addr != 0) return tree4_.FindDeepestTagRef(NewIPv4Address(addr, 32));
  return tree6_.FindDeepestTagRef(NewIPv6Address(addr6, 128));
}

bool StringTrees::FindBestMatch(uint32_t addr, std::span<const uint8_t> addr6,
                                std::string* tag) const {
  const std::string* t = FindBestMatchRef(addr, addr6);
  if (t == nullptr) {
    if (tag) tag->clear();
    return false;
  }
  if (tag) *tag = *t;
  return true;
}

std::vector<std::string> StringTrees::FindAllMatches(std::span<const uint8_t> addr,
                                                     uint8_t len) const {
  if (addr.size() == 4 || isMapped(addr)) {
    return tree4_.FindTags(NewIPv4AddressFromBytes(addr, len));
  }
  if (addr.size() == 16) return tree6_.FindTags(NewIPv6Address(addr, len));
  return tree6_.FindTags(NewIPv6Address({}, 0));
}

}  // namespace flx::prefix
