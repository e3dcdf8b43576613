#include "enrich/bgp/routes.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>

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

size_t UnicastRoutes::V4Keys::home(uint32_t net, uint32_t length) const {
  const uint64_t h = ((uint64_t{net} << 6) | length) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
}

const uint32_t* UnicastRoutes::V4Keys::find(uint32_t net, uint32_t length) const {
  if (slots_.empty()) return nullptr;
  for (size_t i = home(net, length);; i = next(i)) {
    const Slot& s = slots_[i];
    if (s.length == EMPTY) return nullptr;
    if (s.net == net && s.length == length) return &s.slot;
  }
}

void UnicastRoutes::V4Keys::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(old.empty() ? 16 : old.size() + old.size() / 2);
  for (const Slot& o : old) {
    if (o.length == EMPTY) continue;
    size_t i = home(o.net, o.length);
    while (slots_[i].length != EMPTY) i = next(i);
    slots_[i] = o;
  }
}

void UnicastRoutes::V4Keys::put(uint32_t net, uint32_t length, uint32_t slot) {
  if ((size_ + 1) * 5 > slots_.size() * 4) grow();
  size_t i = home(net, length);
  while (slots_[i].length != EMPTY) i = next(i);
  slots_[i] = Slot{net, slot, length};
  size_++;
  if (perLength_[length]++ == 0) lengths_ |= uint64_t{1} << length;
}

bool UnicastRoutes::V4Keys::erase(uint32_t net, uint32_t length) {
  if (slots_.empty()) return false;
  size_t i = home(net, length);
  for (;; i = next(i)) {
    if (slots_[i].length == EMPTY) return false;
    if (slots_[i].net == net && slots_[i].length == length) break;
  }
  // Backward shift: each later key of the run moves into the hole unless its home lies
  // cyclically in (hole, its position].
  size_t hole = i;
  for (size_t j = next(i); slots_[j].length != EMPTY; j = next(j)) {
    const size_t h = home(slots_[j].net, slots_[j].length);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  size_--;
  if (--perLength_[length] == 0) lengths_ &= ~(uint64_t{1} << length);
  return true;
}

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
  // The same key, in slot `at`: its text, when another, leaves the trees and stays in the table;
  // the index words already name the slot.
  const auto replace = [&](uint32_t at) {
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
  // A new key: the entry in a new slot, whose number is returned.
  const auto place = [&] {
    const uint32_t s = newSlot();
    slot(s) = std::move(e);
    if (touched) touched->slot = s;
    return s;
  };
  if (!others_.empty()) others_.erase(std::string(text));
  if (k->v4) {
    const uint32_t len = uint32_t(k->v4->Length), net = k->v4->Address & maskOf(len);
    e.keyLength = static_cast<uint8_t>(len);
    if (const uint32_t* t = v4_.find(net, len)) {
      replace(*t);
      return {};
    }
    const uint32_t s = place();
    v4_.put(net, len, s);
    length_++;
    if (indexed_) paint(net, len, word(s, len));
    return {};
  }
  prefix::IPv6Address key = *k->v6;
  e.keyLength = static_cast<uint8_t>(key.Length);
  // The deepest tagged node covering the key is the key's own when it has the key's length.
  const uint32_t* t = v6_.FindDeepestTagRef(key);
  if (t != nullptr && slot(*t).keyLength == key.Length) {
    replace(*t);
    return {};
  }
  if (v6_.Set(key, place()).increased) length_++;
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
  const auto isText = [&](uint32_t s) {
    const RouteEntry& e = slot(s);
    return e.text ? *e.text == text : e.Text() == text;
  };
  int n = 0;
  uint32_t s = 0;
  if (k->v4) {
    // Nothing when the key holds another text.
    const uint32_t len = uint32_t(k->v4->Length), net = k->v4->Address & maskOf(len);
    const uint32_t* at = v4_.find(net, len);
    if (at == nullptr || !isText(*at)) return other();
    s = *at;
    v4_.erase(net, len);
    n = 1;
    length_ -= std::min<size_t>(length_, 1);
    if (indexed_) unpaint(net, len, coverWord(net, len));
  } else {
    const prefix::IPv6Address key = *k->v6;
    const uint32_t* at = v6_.FindDeepestTagRef(key);
    if (at == nullptr || slot(*at).keyLength != key.Length || !isText(*at)) return other();
    s = *at;
    n = v6_.Delete(
        key, [](const uint32_t& a, const uint32_t& b) { return a == b; }, s);
    length_ -= std::min<size_t>(length_, size_t(std::max(n, 0)));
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
  if (k->v4) {
    const uint32_t len = uint32_t(k->v4->Length);
    const uint32_t* at = v4_.find(k->v4->Address & maskOf(len), len);
    return at == nullptr ? -1 : int64_t{*at};
  }
  const uint32_t* at = v6_.FindDeepestTagRef(*k->v6);
  if (at == nullptr || slot(*at).keyLength != k->v6->Length) return -1;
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

const RouteEntry* UnicastRoutes::findByKeys4(uint32_t addr) const {
  for (uint64_t l = v4_.lengths(); l != 0;) {
    const uint32_t len = 63 - uint32_t(std::countl_zero(l));  // the longest left
    if (const uint32_t* t = v4_.find(addr & maskOf(len), len)) return &slot(*t);
    l &= ~(uint64_t{1} << len);
  }
  return nullptr;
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
  // The IPv4 keys above the network, least specific first: one a length at most.
  const auto v4 = [&](uint32_t a, uint32_t len) {
    for (uint64_t l = v4_.lengths() & ((uint64_t{2} << len) - 1); l != 0; l &= l - 1) {
      const uint32_t at = uint32_t(std::countr_zero(l));
      if (const uint32_t* t = v4_.find(a & maskOf(at), at)) add(*t);
    }
  };
  if (length < 0) return -1;
  if (addr.size() == 4 && length <= 32) {
    v4(v4Of(addr), uint32_t(length));
  } else if (isMapped(addr) && length >= 96 && length <= 128) {
    v4(v4Of(addr), uint32_t(length - 96));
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
  return v4_.bytes() + v6_.MemoryBytes() + chunks_.size() * CHUNK * sizeof(RouteEntry) +
         chunks_.capacity() * sizeof(chunks_[0]) + texts +
         freeSlots_.capacity() * sizeof(uint32_t) + (tbl24_ ? TBL24_BYTES : 0) +
         tbl8_.capacity() * sizeof(uint32_t) + freeGroups_.capacity() * sizeof(uint32_t);
}

uint32_t UnicastRoutes::coverWord(uint32_t net, uint32_t length) const {
  if (length == 0) return 0;
  for (uint64_t l = v4_.lengths() & ((uint64_t{1} << length) - 1); l != 0;) {
    const uint32_t len = 63 - uint32_t(std::countl_zero(l));  // the longest left
    if (const uint32_t* t = v4_.find(net & maskOf(len), len)) return word(*t, slot(*t).keyLength);
    l &= ~(uint64_t{1} << len);
  }
  return 0;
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
