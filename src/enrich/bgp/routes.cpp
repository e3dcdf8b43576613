#include "enrich/bgp/routes.h"

#include <sys/mman.h>

#include <algorithm>

#include "prefix/address.h"
#include "runtime/format.h"

namespace flx::enrich::bgp {
namespace {

constexpr size_t TBL24_WORDS = size_t{1} << 24;
constexpr size_t TBL24_BYTES = TBL24_WORDS * sizeof(uint32_t);

uint32_t maskOf(uint32_t length) { return length == 0 ? 0 : ~0u << (32 - length); }

bool isMapped(std::span<const uint8_t> b) {
  return b.size() == 16 && b[10] == 0xff && b[11] == 0xff &&
         std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
}

uint32_t v4Of(std::span<const uint8_t> b) {
  if (b.size() == 16) b = b.subspan(12);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

RouteEntry NetOfText(std::string_view text) {
  RouteEntry n;
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return n;
  auto a = prefix::ParseAddr(text.substr(0, slash));
  if (!a) return n;
  int len = 0;
  std::string_view l = text.substr(slash + 1);
  if (l.empty() || l.size() > 3) return n;
  for (char c : l) {
    if (c < '0' || c > '9') return n;
    len = len * 10 + (c - '0');
  }
  if (len > a->size * 8) return n;
  n.size = a->size;
  for (int i = 0; i < a->size; i++) {
    int bits = std::clamp(len - i * 8, 0, 8);
    n.net[i] = a->bytes[i] & uint8_t(0xff00 >> bits);
  }
  n.length = static_cast<int16_t>(len);
  return n;
}

namespace {

// The standard text of a network and length: dotted decimal or RFC 5952, "/", the length.
std::string standardText(std::span<const uint8_t> net, int length) {
  std::string t = net.size() == 4
                      ? prefix::FormatIPv4(uint32_t(net[0]) << 24 | uint32_t(net[1]) << 16 |
                                           uint32_t(net[2]) << 8 | net[3])
                      : prefix::FormatIPv6(std::span<const uint8_t, 16>(net.data(), 16));
  t += '/';
  t += std::to_string(length);
  return t;
}

}  // namespace

std::string RouteEntry::Text() const {
  if (text) return *text;
  if (size == 0) return {};
  return standardText(Net(), length);
}

UnicastRoutes::UnicastRoutes() = default;
UnicastRoutes::~UnicastRoutes() {
  if (tbl24_) munmap(tbl24_, TBL24_BYTES);
}
UnicastRoutes::UnicastRoutes(UnicastRoutes&& o) noexcept { *this = std::move(o); }
UnicastRoutes& UnicastRoutes::operator=(UnicastRoutes&& o) noexcept {
  if (this == &o) return *this;
  if (tbl24_) munmap(tbl24_, TBL24_BYTES);
  v4_ = std::move(o.v4_);
  v6_ = std::move(o.v6_);
  chunks_ = std::move(o.chunks_);
  slots_ = std::exchange(o.slots_, 0);
  freeSlots_ = std::move(o.freeSlots_);
  length_ = std::exchange(o.length_, 0);
  others_ = std::move(o.others_);
  tbl24_ = std::exchange(o.tbl24_, nullptr);
  tbl8_ = std::move(o.tbl8_);
  freeGroups_ = std::move(o.freeGroups_);
  indexed_ = std::exchange(o.indexed_, true);
  o.v4_ = {};
  o.v6_ = {};
  o.chunks_.clear();
  o.freeSlots_.clear();
  o.others_.clear();
  o.tbl8_.clear();
  o.freeGroups_.clear();
  return *this;
}

uint32_t UnicastRoutes::newSlot() {
  if (!freeSlots_.empty()) {
    uint32_t s = freeSlots_.back();
    freeSlots_.pop_back();
    return s;
  }
  if (slots_ == chunks_.size() * CHUNK) chunks_.push_back(std::make_unique<RouteEntry[]>(CHUNK));
  const uint32_t s = static_cast<uint32_t>(slots_++);
  if (s + 1 >= ID_MASK && indexed_) {
    // More entries than an index word can number: IPv4 lookups walk the tree from now on.
    indexed_ = false;
    clearIndex();
  }
  return s;
}

void UnicastRoutes::freeSlot(uint32_t s) {
  slot(s) = RouteEntry{};
  freeSlots_.push_back(s);
}

runtime::Error UnicastRoutes::Set(std::string_view text, std::shared_ptr<const BGPRoute> route,
                                  uint8_t rpki, Touched* touched) {
  auto k = prefix::ParseIPFromString(text);
  if (!k.ok()) {
    others_.insert_or_assign(std::string(text), Other{std::move(route), rpki});
    return k.error();
  }
  RouteEntry e = NetOfText(text);
  if (e.size == 0 || standardText(e.Net(), e.length) != text) {
    e.text = std::make_unique<std::string>(text);
  }
  e.route = std::move(route);
  e.rpki = rpki;
  // The entry at the key when it is this key's (a shorter covering prefix is another key's).
  uint32_t at = 0;
  bool found = false;
  const auto atKey = [&](const auto& tree, const auto& key) {
    const uint32_t* t = tree.FindDeepestTagRef(key);
    if (t != nullptr && slot(*t).keyLength == key.Length) at = *t, found = true;
  };
  // The same key: its text, when another, leaves the trees and stays in the table; the index
  // words already name the slot.
  const auto replace = [&]() {
    RouteEntry& old = slot(at);
    // A standard text is no other entry's non-standard one: two texts are the same when both
    // are standard of one network and length, or both are kept and equal.
    const bool same = old.text || e.text
                          ? old.text && e.text && *old.text == *e.text
                          : old.size == e.size && old.length == e.length && old.net == e.net;
    if (!same) {
      std::string oldText = old.Text();
      if (touched) touched->displaced = oldText;
      others_.insert_or_assign(std::move(oldText), Other{std::move(old.route), old.rpki});
    }
    old = std::move(e);
    if (touched) touched->slot = at;
  };
  if (!others_.empty()) others_.erase(std::string(text));
  if (k->v4) {
    prefix::IPv4Address key = *k->v4;
    e.keyLength = static_cast<uint8_t>(key.Length);
    atKey(v4_, key);
    if (found) {
      replace();
      return {};
    }
    const uint32_t s = newSlot();
    slot(s) = std::move(e);
    if (touched) touched->slot = s;
    if (v4_.Set(key, s).increased) length_++;
    if (indexed_) {
      paint(key.Address & maskOf(uint32_t(key.Length)), uint32_t(key.Length),
            word(s, uint32_t(key.Length)));
    }
    return {};
  }
  prefix::IPv6Address key = *k->v6;
  e.keyLength = static_cast<uint8_t>(key.Length);
  atKey(v6_, key);
  if (found) {
    replace();
    return {};
  }
  const uint32_t s = newSlot();
  slot(s) = std::move(e);
  if (touched) touched->slot = s;
  if (v6_.Set(key, s).increased) length_++;
  return {};
}

UnicastRoutes::Removed UnicastRoutes::Remove(std::string_view text) {
  Removed out;
  const auto other = [&] {
    if (!others_.empty() && others_.erase(std::string(text)) != 0) out.held = true;
    return out;
  };
  auto k = prefix::ParseIPFromString(text);
  if (!k.ok()) return other();
  // Takes text's entry out of its tree (nothing when its key holds another text): the entries
  // removed and the slot that held them.
  const auto take = [&](auto& tree, const auto& key) -> std::pair<int, uint32_t> {
    const uint32_t* at = tree.FindDeepestTagRef(key);
    if (at == nullptr || slot(*at).keyLength != key.Length) return {0, 0};
    const RouteEntry& e = slot(*at);
    if (e.text ? *e.text != text : e.Text() != text) return {0, 0};
    const uint32_t s = *at;
    const int n = tree.Delete(
        key, [](const uint32_t& a, const uint32_t& b) { return a == b; }, s);
    length_ -= std::min<size_t>(length_, size_t(std::max(n, 0)));
    return {n, s};
  };
  int n = 0;
  uint32_t s = 0;
  if (k->v4) {
    const prefix::IPv4Address key = *k->v4;
    std::tie(n, s) = take(v4_, key);
    if (n <= 0) return other();
    if (indexed_) {
      const uint32_t len = uint32_t(key.Length), net = key.Address & maskOf(len);
      unpaint(net, len, coverWord(net, len));
    }
  } else {
    std::tie(n, s) = take(v6_, *k->v6);
    if (n <= 0) return other();
  }
  freeSlot(s);
  out.fromTrees = n;
  out.held = true;
  out.slot = s;
  return out;
}

int64_t UnicastRoutes::SlotOfKey(std::string_view text) const {
  auto k = prefix::ParseIPFromString(text);
  if (!k.ok()) return -1;
  const uint32_t* at = nullptr;
  size_t length = 0;
  if (k->v4) {
    at = v4_.FindDeepestTagRef(*k->v4);
    length = k->v4->Length;
  } else {
    at = v6_.FindDeepestTagRef(*k->v6);
    length = k->v6->Length;
  }
  if (at == nullptr || slot(*at).keyLength != length) return -1;
  return *at;
}

std::optional<UnicastRoutes::Held> UnicastRoutes::Find(std::string_view text) const {
  const int64_t s = SlotOfKey(text);
  if (s >= 0) {
    RouteEntry& e = slot(size_t(s));
    if (e.text ? *e.text == text : e.Text() == text) return Held{&e.route, &e.rpki, s};
  }
  if (others_.empty()) return std::nullopt;
  auto it = others_.find(std::string(text));
  if (it == others_.end()) return std::nullopt;
  return Held{&it->second.route, const_cast<uint8_t*>(&it->second.rpki), -1};
}

const RouteEntry* UnicastRoutes::findInTree4(uint32_t addr) const {
  const uint32_t* t = v4_.FindDeepestTagRef(prefix::IPv4Address{addr, 32});
  return t == nullptr ? nullptr : &slot(*t);
}

const RouteEntry* UnicastRoutes::FindDeepest(std::span<const uint8_t> addr) const {
  if (addr.size() == 4 || isMapped(addr)) return FindDeepest4(v4Of(addr));
  if (addr.size() != 16) return nullptr;
  const uint32_t* t = v6_.FindDeepestTagRef(prefix::NewIPv6Address(addr, 128));
  return t == nullptr ? nullptr : &slot(*t);
}

runtime::Result<std::vector<const RouteEntry*>> UnicastRoutes::FindAllMatches(
    std::span<const uint8_t> addr, int length) const {
  if (length < 0) return runtime::Errorf("invalid prefix length %d", length);
  std::array<const RouteEntry*, kMaxMatches> found;
  const int n = Matches(addr, length, found);
  if (n < 0) {
    return runtime::Errorf("invalid address of %d bytes with length %d", addr.size(), length);
  }
  return std::vector<const RouteEntry*>(found.begin(), found.begin() + n);
}

int UnicastRoutes::Matches(std::span<const uint8_t> addr, int length,
                           std::span<const RouteEntry*, kMaxMatches> out) const {
  size_t n = 0;
  // One entry per key on one path: never more than kMaxMatches.
  const auto add = [&](uint32_t s) {
    if (n < out.size()) out[n++] = &slot(s);
  };
  if (length < 0) return -1;
  if (addr.size() == 4 && length <= 32) {
    v4_.ForEachTag(prefix::NewIPv4AddressFromBytes(addr, size_t(length)), add);
  } else if (isMapped(addr) && length >= 96 && length <= 128) {
    v4_.ForEachTag(prefix::NewIPv4AddressFromBytes(addr, size_t(length - 96)), add);
  } else if (addr.size() == 16 && length <= 128) {
    v6_.ForEachTag(prefix::NewIPv6Address(addr, size_t(length)), add);
  } else {
    return -1;
  }
  return static_cast<int>(n);
}

size_t UnicastRoutes::MemoryBytes() const {
  // The index counts whole: a table of any size touches most of its pages.
  size_t texts = 0;
  for (size_t i = 0; i < slots_; i++) {
    if (slot(i).text) texts += sizeof(std::string) + slot(i).text->capacity() + 1;
  }
  for (const auto& [t, o] : others_) texts += 64 + t.capacity();
  return v4_.MemoryBytes() + v6_.MemoryBytes() + chunks_.size() * CHUNK * sizeof(RouteEntry) +
         chunks_.capacity() * sizeof(chunks_[0]) + texts +
         freeSlots_.capacity() * sizeof(uint32_t) + (tbl24_ ? TBL24_BYTES : 0) +
         tbl8_.capacity() * sizeof(uint32_t) + freeGroups_.capacity() * sizeof(uint32_t);
}

uint32_t UnicastRoutes::coverWord(uint32_t net, uint32_t length) const {
  if (length == 0) return 0;
  const uint32_t* t = v4_.FindDeepestTagRef(prefix::IPv4Address{net, length - 1});
  return t == nullptr ? 0 : word(*t, slot(*t).keyLength);
}

uint32_t UnicastRoutes::groupOf(uint32_t i) {
  const uint32_t v = tbl24_[i];
  if (v & EXT) return v & ~EXT;
  uint32_t g;
  if (!freeGroups_.empty()) {
    g = freeGroups_.back();
    freeGroups_.pop_back();
  } else {
    g = static_cast<uint32_t>(tbl8_.size() / 256);
    tbl8_.resize(tbl8_.size() + 256);
  }
  std::fill_n(tbl8_.begin() + size_t(g) * 256, 256, v);
  tbl24_[i] = EXT | g;
  return g;
}

void UnicastRoutes::collapse(uint32_t i) {
  const uint32_t g = tbl24_[i] & ~EXT;
  const uint32_t* w = &tbl8_[size_t(g) * 256];
  const uint32_t first = w[0];
  if (depthOf(first) > 24) return;
  for (int j = 1; j < 256; j++) {
    if (w[j] != first) return;
  }
  tbl24_[i] = first;
  freeGroups_.push_back(g);
}

template <class Word, class AfterGroup>
void UnicastRoutes::eachShortWord(uint32_t net, uint32_t length, Word word, AfterGroup afterGroup) {
  const uint32_t first = net >> 8, count = 1u << (24 - length);
  for (uint32_t i = first; i < first + count; i++) {
    uint32_t& v = tbl24_[i];
    if (v & EXT) {
      uint32_t* g = &tbl8_[size_t(v & ~EXT) * 256];
      for (int j = 0; j < 256; j++) word(g[j]);
      afterGroup(i);
    } else {
      word(v);
    }
  }
}

void UnicastRoutes::paint(uint32_t net, uint32_t length, uint32_t w) {
  if (tbl24_ == nullptr) {
    void* p = mmap(nullptr, TBL24_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      indexed_ = false;  // no room for the index: IPv4 lookups walk the tree
      return;
    }
    tbl24_ = static_cast<uint32_t*>(p);
  }
  const auto over = [&](uint32_t& v) {
    if (depthOf(v) <= length) v = w;
  };
  if (length <= 24) {
    eachShortWord(net, length, over, [](uint32_t) {});
    return;
  }
  const uint32_t g = groupOf(net >> 8);
  uint32_t* words = &tbl8_[size_t(g) * 256];
  const uint32_t first = net & 255, count = 1u << (32 - length);
  for (uint32_t j = first; j < first + count; j++) over(words[j]);
}

void UnicastRoutes::unpaint(uint32_t net, uint32_t length, uint32_t cover) {
  if (tbl24_ == nullptr) return;
  // Only one prefix of a length covers an address: the words of that depth are the removed one's.
  const auto back = [&](uint32_t& v) {
    if (depthOf(v) == length && (v & ID_MASK) != 0) v = cover;
  };
  if (length <= 24) {
    eachShortWord(net, length, back, [this](uint32_t i) { collapse(i); });
    return;
  }
  const uint32_t i = net >> 8;
  if (!(tbl24_[i] & EXT)) return;
  uint32_t* words = &tbl8_[size_t(tbl24_[i] & ~EXT) * 256];
  const uint32_t first = net & 255, count = 1u << (32 - length);
  for (uint32_t j = first; j < first + count; j++) back(words[j]);
  collapse(i);
}

void UnicastRoutes::clearIndex() {
  if (tbl24_) {
    munmap(tbl24_, TBL24_BYTES);
    tbl24_ = nullptr;
  }
  std::vector<uint32_t>().swap(tbl8_);
  std::vector<uint32_t>().swap(freeGroups_);
}

}  // namespace flx::enrich::bgp
