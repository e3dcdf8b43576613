// The unicast route table's lookup side: the prefixes of the route map (text -> route) in an
// IPv4 and an IPv6 tree whose tags are entry numbers, each entry pointing at its route map
// element and holding the network and length its text gives, plus a direct index of the IPv4
// prefixes (one 32-bit word per /24, and a group of 256 words below each /24 that holds longer
// prefixes) that answers an IPv4 lookup in one or two reads where the tree walks its 20 or more
// nodes. A lookup hands back the entry itself: route, prefix text and network with no text key
// and no parsing per record.
//
// The trees and the index hold the same prefixes (the index follows every change of the IPv4
// tree) and give the same answer as a tree of prefix texts: one entry per prefix key, the last
// text set at a key replacing the earlier one, a removal by text only removing an entry of that
// text. No lock: the owner's reader-writer lock guards it (lookups read, changes write).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prefix/uint32_tree.h"
#include "runtime/result.h"

namespace flx::enrich::bgp {

struct BGPRoute;

// One prefix of the unicast table.
struct RouteEntry {
  // The route map's element: prefix text and route. Elements of an unordered map keep their
  // address until erased, and the owner erases none that an entry points at.
  const std::pair<const std::string, std::shared_ptr<const BGPRoute>>* node = nullptr;
  const BGPRoute* route = nullptr;  // the element's route, one read nearer
  std::array<uint8_t, 16> net{};    // the text's network, host bits cleared (size bytes of it)
  uint8_t size = 0;                 // 4, 16, or 0 when the text gives no network
  uint8_t keyLength = 0;            // the tree key's length
  int16_t length = -1;              // the text's prefix length; -1 when the text gives no network
  // The RPKI state remembered for the text's route (0: none), kept by the owner beside its map of
  // remembered states so that a lookup finds it with the route.
  uint8_t rpki = 0;

  const std::string& Text() const { return node->first; }
  const BGPRoute& Route() const { return *route; }
  std::span<const uint8_t> Net() const { return {net.data(), size}; }
};

// The text's network and length as the route fields read them: an address, "/" and up to three
// digits no larger than the address's bits; host bits cleared. Anything else: size 0, length -1.
RouteEntry NetOfText(std::string_view text);

class UnicastRoutes {
 public:
  using Node = std::pair<const std::string, std::shared_ptr<const BGPRoute>>;

  UnicastRoutes();
  ~UnicastRoutes();
  UnicastRoutes(UnicastRoutes&&) noexcept;
  UnicastRoutes& operator=(UnicastRoutes&&) noexcept;

  // Stores the element's prefix (its text parsed as prefix keys are), replacing the entry at
  // the same key; an unparsable text is refused with the parser's error. Called again for an
  // element whose route was replaced. rpki: the entry's remembered RPKI state.
  runtime::Error Set(const Node& node, uint8_t rpki = 0);
  // Removes the entry at the text's key when it holds that text; the number removed.
  int Remove(std::string_view text);
  // The entry of the longest prefix covering the address (4 bytes, 16, or 16 mapped); valid
  // until the table is changed.
  const RouteEntry* FindDeepest(std::span<const uint8_t> addr) const;
  const RouteEntry* FindDeepest4(uint32_t addr) const {
    if (!indexed_) return findInTree4(addr);
    uint32_t v = tbl24_ ? tbl24_[addr >> 8] : 0;
    if (v & EXT) v = tbl8_[(v & ~EXT) * 256 + (addr & 255)];
    const uint32_t id = v & ID_MASK;
    return id == 0 ? nullptr : &entries_[id - 1];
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
  size_t Length() const { return length_; }
  size_t MemoryBytes() const;
  // Every entry slot, for the owner's passes over the table; a free slot has no node.
  size_t Slots() const { return entries_.size(); }
  RouteEntry& Slot(size_t i) { return entries_[i]; }
  // The index's answer for an address against the tree's (tests).
  const RouteEntry* FindDeepest4InTreeForTest(uint32_t addr) const { return findInTree4(addr); }

 private:
  // An index word: 0 none; EXT | group; else (depth << 25) | (entry number + 1).
  static constexpr uint32_t EXT = 1u << 31;
  static constexpr uint32_t ID_MASK = (1u << 25) - 1;
  static uint32_t word(uint32_t slot, uint32_t depth) { return depth << 25 | (slot + 1); }
  static uint32_t depthOf(uint32_t v) { return (v >> 25) & 63; }

  const RouteEntry* findInTree4(uint32_t addr) const;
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

  prefix::uint32_tree::TreeV4 v4_;
  prefix::uint32_tree::TreeV6 v6_;
  std::vector<RouteEntry> entries_;
  std::vector<uint32_t> freeSlots_;
  size_t length_ = 0;
  uint32_t* tbl24_ = nullptr;  // 2^24 words, mapped at the first IPv4 prefix
  std::vector<uint32_t> tbl8_;
  std::vector<uint32_t> freeGroups_;
  bool indexed_ = true;  // false past 2^25 - 1 entries: IPv4 lookups walk the tree
};

}  // namespace flx::enrich::bgp
