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

// Small ids for entity texts, compared without letter case (ASCII): the first spelling of a text
// gets the next id (from 1), a later spelling of it the same id and becomes the id's text. Id 0
// is the empty text. Ids are never taken back; the registry holds at most maxTexts texts, past
// which a new text reads as id 0 (Refused counts them). Not locked: its owner serialises calls.
class LocalLookups {
 public:
  static constexpr size_t MAX_TEXTS = size_t{1} << 18;
  explicit LocalLookups(size_t maxTexts = MAX_TEXTS);

  uint32_t GetOrRegisterLookup(std::string_view text);
  // The id's latest spelling; empty for 0 and for an id never given out.
  const std::string& GetStrFromLookup(uint32_t id) const;
  // The id -> text table itself, indexed by id (entry 0 is the empty text).
  const std::vector<std::string>& AllLookups() const { return fromInt_; }
  // New texts refused because the registry was full.
  uint64_t Refused() const { return refused_; }
  // How often a spelling of a registered text replaced another.
  uint64_t Respellings() const { return respellings_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Index = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;
  size_t maxTexts_;
  std::vector<std::string> fromInt_{std::string()};
  Index fromStrLower_;
  // Every spelling seen, to its id: a text seen before needs no lower-casing (bounded alike).
  Index spellings_;
  std::string lower_;
  uint64_t refused_ = 0, respellings_ = 0;
};

}  // namespace flx::unify
