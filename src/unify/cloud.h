// The cloud topology model: cloud and entity types, how a cloud's entities arrive in flow
// records, the byte counts between two entities, one combination of entities (a hierarchy), and
// LocalLookups, the registry that gives small numeric ids to entity texts for the clouds whose
// entities are texts. The wire forms are proto/cloud/*.proto.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/cloud.pb.h"

namespace flx::unify {

using CloudType = ::cloud::CloudType;
using CloudEntityType = ::cloud::CloudEntityType;

// "UnknownCloudType", "AWS", "Azure", "GCP", "IBM" (the first for any other value).
std::string_view CloudTypeName(CloudType t);
// "aws", "azure", "gcp", "ibm"; empty for any other cloud type.
std::string_view CloudShortName(CloudType t);

// How a cloud's entities arrive in flow records.
enum class EntityFlowStorageMethod : uint8_t {
  UnknownEntityFlowStorageMethod = 0,
  LookupPopulators = 1,  // AWS, Azure: numeric ids in unsigned 32-bit custom columns
  StringUDRColumns = 2,  // GCP, IBM: texts in text custom columns, numbered by LocalLookups
};
EntityFlowStorageMethod StorageMethodOf(CloudType t);

struct ByteCount {
  uint64_t Out = 0, In = 0, FlowCount = 0;
  friend bool operator==(const ByteCount&, const ByteCount&) = default;
};

// One combination of region, VPC, subnet and virtual machine: the four numbers for AWS and
// Azure, the four texts for GCP and IBM.
struct CloudHierarchy {
  uint32_t Region = 0, VPC = 0, Subnet = 0, VMInstance = 0;
  std::string RegionStr, VPCStr, SubnetStr, VMInstanceStr;
  friend bool operator==(const CloudHierarchy&, const CloudHierarchy&) = default;
  // All eight fields zero or empty.
  bool Empty() const;
};
struct CloudHierarchyHash {
  size_t operator()(const CloudHierarchy& h) const;
};

// Source entity id -> destination entity id -> bytes and flows from the source to it.
using EntityLookupPairingSample =
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, ByteCount>>;
// Entity id -> text.
using LookupTable = std::unordered_map<uint32_t, std::string>;

// Small ids for entity texts, compared lower-cased (each character's Unicode simple lower-case
// mapping; a spelling seen before is found as it is, without lowering): the first spelling of a
// text gets the next id (from 1), a later spelling of it the same id and becomes the id's text. Id
// 0 is the empty text. Ids are never taken back; the registry holds at most maxTexts texts, past
// which a new text reads as id 0 (Refused counts them). Every spelling seen is numbered too (up
// to twice maxTexts; past that a new spelling of a known text leaves the id's text as it is), so
// that a hierarchy of texts can be held as four numbers. Not locked: its owner serialises calls.
class LocalLookups {
 public:
  static constexpr size_t MAX_TEXTS = size_t{1} << 18;
  explicit LocalLookups(size_t maxTexts = MAX_TEXTS);

  uint32_t GetOrRegisterLookup(std::string_view text);
  // The same for a text whose hashText is known.
  uint32_t GetOrRegisterLookup(std::string_view text, uint64_t hash);
  // The id's latest spelling; empty for 0 and for an id never given out.
  const std::string& GetStrFromLookup(uint32_t id) const;
  // The id -> text table itself, indexed by id (entry 0 is the empty text).
  const std::vector<std::string>& AllLookups() const { return fromInt_; }
  // The number of the id's latest spelling (0 for the empty text), and a spelling's text.
  uint32_t LatestSpelling(uint32_t id) const { return id < latest_.size() ? latest_[id] : 0; }
  const std::string& SpellingText(uint32_t s) const {
    return s < spellings_.size() ? spellings_[s] : spellings_[0];
  }
  // New texts refused because the registry was full.
  uint64_t Refused() const { return refused_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct SpellingSlot {
    uint64_t hash = 0;
    uint32_t id = 0, spelling = 0;  // spelling 0: an empty slot
  };
  // The slot of a text's spelling, or an empty one.
  const SpellingSlot& findSpelling(std::string_view text, uint64_t h) const;
  // Numbers a new spelling of the id's text; 0 past the bound.
  uint32_t addSpelling(std::string_view text, uint64_t h, uint32_t id);

  size_t maxTexts_;
  std::vector<std::string> fromInt_{std::string()};
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> fromStrLower_;
  std::vector<uint32_t> latest_{0};         // id -> spelling number
  std::vector<std::string> spellings_{""};  // spelling number -> text
  // Open addressing over every spelling, each slot with the spelling's id; the texts once more
  // side by side, for the comparisons of a lookup.
  std::vector<SpellingSlot> spellingIndex_;
  std::string spellingBytes_;
  std::vector<std::pair<uint32_t, uint32_t>> spellingAt_{{0, 0}};  // offset, length
  std::string lower_;
  uint64_t refused_ = 0;
};

}  // namespace flx::unify
