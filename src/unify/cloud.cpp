#include "unify/cloud.h"

namespace flx::unify {

std::string_view CloudTypeName(CloudType t) {
  switch (t) {
    case ::cloud::AWS:
      return "AWS";
    case ::cloud::Azure:
      return "Azure";
    case ::cloud::GCP:
      return "GCP";
    case ::cloud::IBM:
      return "IBM";
    default:
      return "UnknownCloudType";
  }
}

std::string_view CloudShortName(CloudType t) {
  switch (t) {
    case ::cloud::AWS:
      return "aws";
    case ::cloud::Azure:
      return "azure";
    case ::cloud::GCP:
      return "gcp";
    case ::cloud::IBM:
      return "ibm";
    default:
      return "";
  }
}

EntityFlowStorageMethod StorageMethodOf(CloudType t) {
  switch (t) {
    case ::cloud::AWS:
    case ::cloud::Azure:
      return EntityFlowStorageMethod::LookupPopulators;
    case ::cloud::GCP:
    case ::cloud::IBM:
      return EntityFlowStorageMethod::StringUDRColumns;
    default:
      return EntityFlowStorageMethod::UnknownEntityFlowStorageMethod;
  }
}

bool CloudHierarchy::Empty() const {
  return Region == 0 && VPC == 0 && Subnet == 0 && VMInstance == 0 && RegionStr.empty() &&
         VPCStr.empty() && SubnetStr.empty() && VMInstanceStr.empty();
}

size_t CloudHierarchyHash::operator()(const CloudHierarchy& h) const {
  uint64_t x = (uint64_t{h.Region} << 32 | h.VPC) * 0x9e3779b97f4a7c15ULL;
  x ^= (uint64_t{h.Subnet} << 32 | h.VMInstance) * 0xc2b2ae3d27d4eb4fULL;
  std::hash<std::string_view> hs;
  for (const std::string* s : {&h.RegionStr, &h.VPCStr, &h.SubnetStr, &h.VMInstanceStr}) {
    if (!s->empty()) x = (x ^ hs(*s)) * 0x100000001b3ULL;
    x ^= x >> 29;
  }
  return static_cast<size_t>(x);
}

LocalLookups::LocalLookups(size_t maxTexts) : maxTexts_(maxTexts) {}

uint32_t LocalLookups::GetOrRegisterLookup(std::string_view text) {
  if (text.empty()) return 0;
  uint32_t id;
  if (auto it = spellings_.find(text); it != spellings_.end()) {
    id = it->second;
  } else {
    lower_.assign(text);
    for (char& c : lower_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (auto low = fromStrLower_.find(lower_); low != fromStrLower_.end()) {
      id = low->second;
    } else if (fromStrLower_.size() >= maxTexts_) {
      refused_++;
      return 0;
    } else {
      id = static_cast<uint32_t>(fromInt_.size());
      fromStrLower_.emplace(lower_, id);
      fromInt_.emplace_back(text);
    }
    // Spellings are remembered up to twice the texts; past that they are lower-cased each time.
    if (spellings_.size() < 2 * maxTexts_) spellings_.emplace(std::string(text), id);
  }
  std::string& current = fromInt_[id];
  if (current != text) {
    current.assign(text);
    respellings_++;
  }
  return id;
}

const std::string& LocalLookups::GetStrFromLookup(uint32_t id) const {
  return id < fromInt_.size() ? fromInt_[id] : fromInt_[0];
}

}  // namespace flx::unify
