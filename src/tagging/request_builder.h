// One request to the tagging service per flow batch: every distinct IPv4, IPv6 and MAC address
// of the batch once, and for each its position in the request. The service answers with lists
// that hold one entry per requested address at that same position, so the positions are how the
// batch path reads the answer back for each record.
//
// One builder serves one batch: one thread adds the addresses and calls Batch once; from then on
// any number of tagging workers may read the positions at once. A batch's records are added with
// AddRecord, which also keeps where each of the record's addresses is, so that the workers read a
// record's positions from one dense list instead of looking its addresses up again.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tagging/tagging.pb.h"

namespace flx::tagging {

enum class IPType : uint8_t { None = 0, IPv4 = 4, IPv6 = 6 };

// The address of one side (source or destination) of one record as the request sees it.
struct FlowIP {
  IPType Type = IPType::None;
  uint32_t IPv4 = 0;  // for IPv4: the address as the record holds it
  // For IPv6: "<first 8 bytes as a big-endian decimal>,<last 8 bytes likewise>" (::1 is "0,1");
  // the request carries IPv6 addresses in this form.
  std::string IPv6;
};

// A non-zero IPv4 address gives an IPv4 side whatever ipv6 holds; else a non-empty ipv6 gives an
// IPv6 side (fewer than 16 bytes read as the zero address, bytes past 16 are ignored); else no
// address.
FlowIP NewFlowIP(uint32_t ipv4, std::span<const uint8_t> ipv6);
// The IPv6 key of the two 64-bit halves of an address.
std::string IPv6Key(uint64_t left, uint64_t right);

class TagRequestBatchBuilder {
 public:
  TagRequestBatchBuilder() = default;
  TagRequestBatchBuilder(const TagRequestBatchBuilder&) = delete;
  TagRequestBatchBuilder& operator=(const TagRequestBatchBuilder&) = delete;

  // Room for this many records (AddRecord).
  void Reserve(size_t records) { records_.reserve(records); }
  // Adding an address again changes nothing.
  void AddIPv4Address(uint32_t a) { addIPv4(a); }
  void AddIPv6Address(std::string_view key) { addIPv6(key); }
  void AddMACAddress(uint64_t mac) { addMAC(mac); }
  // Adds the side's address, when it has one.
  void Add(const FlowIP& ip) { add(ip); }
  // Adds the next record: both sides' addresses (when they have one) and both MACs.
  void AddRecord(const FlowIP& source, const FlowIP& dest, uint64_t sourceMAC, uint64_t destMAC);

  // Where one record's addresses are in the request: its source (destination) address in the
  // list of its kind (-1: the side has no address), its two MACs in the MAC list.
  struct RecordPositions {
    int32_t source = -1, dest = -1, sourceMAC = -1, destMAC = -1;
    IPType sourceType = IPType::None, destType = IPType::None;
  };

  // Builds the request with its id and the current wall-clock time, and records each address's
  // position. Called once.
  TagRequestBatch Batch(uint64_t batchID);
  // As Batch, into the caller's message (cleared first), so a reused message keeps its room.
  void BatchInto(uint64_t batchID, TagRequestBatch& out);

  // The positions Batch gave. An address never added (or a call before Batch) is a programming
  // error of the batch path and stops the process.
  int RequestIndexForIPv4Address(uint32_t a) const;
  int RequestIndexForIPv6Address(std::string_view key) const;
  int RequestIndexForMACAddress(uint64_t mac) const;
  // The positions of the records added with AddRecord, in their order; valid once Batch ran.
  std::span<const RecordPositions> Positions() const { return records_; }

  // Distinct IPv4 plus distinct IPv6 addresses added so far (MAC addresses do not count).
  int IPCount() const { return int(v4_.size() + v6_.size()); }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Each address with its ordinal, the order in which it was first added; Batch gives the
  // request position of each ordinal.
  int addIPv4(uint32_t a);
  int addIPv6(std::string_view key);
  int addMAC(uint64_t mac);
  int add(const FlowIP& ip);
  // The tables' nodes and buckets, taken from room of the builder's and freed with it (one
  // batch's addresses cost no allocation each).
  std::pmr::monotonic_buffer_resource room_;
  std::pmr::unordered_map<uint32_t, int> v4_{&room_};
  std::pmr::unordered_map<std::string, int, StringHash, std::equal_to<>> v6_{&room_};
  std::pmr::unordered_map<uint64_t, int> mac_{&room_};
  std::vector<int32_t> v4Pos_, v6Pos_, macPos_;  // by ordinal, once batched
  std::vector<RecordPositions> records_;         // ordinals until Batch, then positions
  bool batched_ = false;
};

// The number of IP addresses an answer answers: entries of IPv4TagIndexes plus IPv6TagIndexes.
int IPAddressCount(const TagResponseBatch& r);
// Makes an answer ready to be filled again for another batch: the id and request time set, every
// list emptied (keeping its room).
void ResetBatch(TagResponseBatch& r, uint64_t batchID, int64_t requestTimeUnixNano);

}  // namespace flx::tagging
