// The unicast route table: every prefix text the feed announced with its route and its remembered
// RPKI state, and the lookup side over them. The texts' keys (parsed as prefix keys are) name
// entry numbers: the IPv4 ones in a hash of (network, length), the IPv6 ones in a tree, plus a
// direct index of the IPv4 prefixes (one 32-bit word per /24, and a group of 256 words below each
// /24 that holds longer prefixes) that answers an IPv4 lookup in one or two reads. The covering
// IPv4 prefixes of a network are found by asking the hash at each length some key has. An
// entry holds its text's route, state, and the network and length the text gives; the text
// itself only when it is not the standard text of that network (host bits set, another form of
// the address, no length), since the standard text is written again from the network when asked
// for. A lookup hands back the entry itself: route, state and network with no text key and no
// parsing per record.
//
// One entry per prefix key, the last text set at a key replacing the earlier one in the trees: the
// earlier text stays in the table with its route and state (found by Find, counted by Size) and
// no lookup finds it, as does a text the key parser refuses; a removal by text only removes the
// entry of that text from the trees. The trees and the index hold the same prefixes (the index
// follows every change of the IPv4 tree) and give the same answers as a tree of prefix texts. No
// lock: the owner's reader-writer lock guards it (lookups read, changes write).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "prefix/uint32_tree.h"
#include "runtime/result.h"

namespace flx::enrich::bgp {

struct BGPRoute;

// One prefix of the unicast table (a slot of its entries).
struct RouteEntry {
  std::shared_ptr<const BGPRoute> route;  // none: a free slot
  // The text when it is not the standard text of net and length (else none).
  std::unique_ptr<std::string> text;
  std::array<uint8_t, 16> net{};  // the text's network, host bits cleared (size bytes of it)
  uint8_t size = 0;               // 4, 16, or 0 when the text gives no network
  uint8_t keyLength = 0;          // the tree key's length
  int16_t length = -1;            // the text's prefix length; -1 when the text gives no network
  // The RPKI state remembered for the text's route (0: none), so that a lookup finds it with the
  // route.
  uint8_t rpki = 0;

  // The prefix text as the feed gave it.
  std::string Text() const;
  const BGPRoute& Route() const { return *route; }
  std::span<const uint8_t> Net() const { return {net.data(), size}; }
};

// The text's network and length as the route fields read them: an address, "/" and up to three
// digits no larger than the address's bits; host bits cleared. Anything else: size 0, length -1.
RouteEntry NetOfText(std::string_view text);

class UnicastRoutes {
 public:
  UnicastRoutes();
  ~UnicastRoutes();
  UnicastRoutes(UnicastRoutes&&) noexcept;
  UnicastRoutes& operator=(UnicastRoutes&&) noexcept;

  // What a change did to the trees' entries: the slot it wrote (-1: none, the text is not in the
  // trees) and the text it put out of them (another text at the same key), when given.
  struct Touched {
    int64_t slot = -1;
    std::optional<std::string> displaced;
  };
  // Stores the text's route (not null) and remembered RPKI state, replacing what the text held.
  // The text's key then names this text in the trees, another text at the key staying in the
  // table out of them. A text the key parser refuses is held all the same, out of the trees, and
  // the parser's error returned.
  runtime::Error Set(std::string_view text, std::shared_ptr<const BGPRoute> route, uint8_t rpki = 0,
                     Touched* touched = nullptr);
  // Removes the text: the entries taken out of the trees (0 when its key names another text) and
  // whether the table held it at all.
  struct Removed {
    int fromTrees = 0;
    bool held = false;
    int64_t slot = -1;  // the slot it left (-1: none)
  };
  Removed Remove(std::string_view text);
  // The route and state of a text the table holds; slot -1 for a text out of the trees. The
  // state is written only under the owner's write lock.
  struct Held {
    const std::shared_ptr<const BGPRoute>* route = nullptr;
    uint8_t* rpki = nullptr;
    int64_t slot = -1;
  };
  std::optional<Held> Find(std::string_view text) const;
  // The slot of the entry at the text's key, whatever text it holds; -1 when none.
  int64_t SlotOfKey(std::string_view text) const;
  // Every text out of the trees with its route and state.
  template <class F>
  void ForEachOther(F&& fn) {
    for (auto& [t, o] : others_) fn(t, o.route, o.rpki);
  }
  // Forgets everything.
  void Clear() { *this = UnicastRoutes(); }

  // The entry of the longest prefix covering the address (4 bytes, 16, or 16 mapped); valid
  // until the table is changed.
  const RouteEntry* FindDeepest(std::span<const uint8_t> addr) const;
  const RouteEntry* FindDeepest4(uint32_t addr) const {
    if (!indexed_) return findByKeys4(addr);
    uint32_t v = tbl24_ ? tbl24_[addr >> 8] : 0;
    if (v & EXT) v = tbl8_[(v & ~EXT) * 256 + (addr & 255)];
    const uint32_t id = v & ID_MASK;
    return id == 0 ? nullptr : &slot(id - 1);
  }
  // Entries of every prefix covering the network (4 or 16 address bytes, or mapped), least
  // specific first.
  runtime::Result<std::vector<const RouteEntry*>> FindAllMatches(std::span<const uint8_t> addr,
                                                                 int length) const;
  // The same entries into out (kMaxMatches hold every one there can be); their number, or -1
  // when FindAllMatches would give an error. Allocates nothing.
  static constexpr size_t kMaxMatches = 129;
  int Matches(std::span<const uint8_t> addr, int length,
              std::span<const RouteEntry*, kMaxMatches> out) const;
  // Prefixes in the trees (one a key).
  size_t Length() const { return length_; }
  // Texts held: those in the trees and those out of them.
  size_t Size() const { return length_ + others_.size(); }
  size_t MemoryBytes() const;
  // Every entry slot, for the owner's passes over the table; a free slot has no route.
  size_t Slots() const { return slots_; }
  RouteEntry& Slot(size_t i) { return slot(i); }
  // The hash's answer for an address, to hold the index to it (tests).
  const RouteEntry* FindDeepest4ByKeysForTest(uint32_t addr) const { return findByKeys4(addr); }

 private:
  // An index word: 0 none; EXT | group; else (depth << 25) | (entry number + 1).
  static constexpr uint32_t EXT = 1u << 31;
  static constexpr uint32_t ID_MASK = (1u << 25) - 1;
  static uint32_t word(uint32_t slot, uint32_t depth) { return depth << 25 | (slot + 1); }
  static uint32_t depthOf(uint32_t v) { return (v >> 25) & 63; }
  // Entries live in chunks that never move, so that growing the table copies none of them (and
  // never holds two copies of them at once).
  static constexpr uint32_t CHUNK_BITS = 12;
  static constexpr uint32_t CHUNK = 1u << CHUNK_BITS;
  RouteEntry& slot(size_t i) const { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }

  // A text out of the trees.
  struct Other {
    std::shared_ptr<const BGPRoute> route;
    uint8_t rpki = 0;
  };

  // The IPv4 keys: (network, length) -> entry number, open addressing with linear probing and
  // backward-shift removal, 53% to 80% full, with a count of keys per length.
  class V4Keys {
   public:
    // The entry number of the key (net with the bits past length cleared), or null.
    const uint32_t* find(uint32_t net, uint32_t length) const;
    void put(uint32_t net, uint32_t length, uint32_t slot);  // a new key
    bool erase(uint32_t net, uint32_t length);
    // Lengths some key has: bit l for length l.
    uint64_t lengths() const { return lengths_; }
    size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

   private:
    static constexpr uint32_t EMPTY = 0xff;
    struct Slot {
      uint32_t net = 0;
      uint32_t slot = 0;
      uint32_t length = EMPTY;
    };
    size_t home(uint32_t net, uint32_t length) const;
    size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    void grow();
    std::vector<Slot> slots_;
    size_t size_ = 0;
    std::array<uint32_t, 33> perLength_{};
    uint64_t lengths_ = 0;
  };

  const RouteEntry* findByKeys4(uint32_t addr) const;
  uint32_t newSlot();
  void freeSlot(uint32_t slot);
  // The index word of the longest prefix above (net, length), 0 when none.
  uint32_t coverWord(uint32_t net, uint32_t length) const;
  void paint(uint32_t net, uint32_t length, uint32_t w);
  void unpaint(uint32_t net, uint32_t length, uint32_t cover);
  uint32_t groupOf(uint32_t i);  // turns tbl24_[i] into a group when it is none
  void collapse(uint32_t i);     // a group whose words are all one /24-or-shorter word
  // Every index word a prefix of at most 24 bits covers: its /24 words, or the 256 words of the
  // group of each such /24 that has one, afterGroup(the /24) following each group.
  template <class Word, class AfterGroup>
  void eachShortWord(uint32_t net, uint32_t length, Word word, AfterGroup afterGroup);
  void clearIndex();

  V4Keys v4_;
  prefix::uint32_tree::TreeV6 v6_;
  std::vector<std::unique_ptr<RouteEntry[]>> chunks_;
  size_t slots_ = 0;
  std::vector<uint32_t> freeSlots_;
  size_t length_ = 0;
  std::unordered_map<std::string, Other> others_;  // texts out of the trees (few, as a rule)
  uint32_t* tbl24_ = nullptr;                      // 2^24 words, mapped at the first IPv4 prefix
  std::vector<uint32_t> tbl8_;
  std::vector<uint32_t> freeGroups_;
  bool indexed_ = true;  // false past 2^25 - 1 entries: IPv4 lookups walk the tree
};

}  // namespace flx::enrich::bgp
