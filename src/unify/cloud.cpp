#include "unify/cloud.h"

#include <algorithm>
#include <cstring>

#include "tagging/text_case.h"
#include "unify/flat.h"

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

namespace {

// The text lower-cased into out: ASCII letters byte by byte; a text with any other byte through
// the Unicode simple lower-case mapping of each character (invalid bytes read as U+FFFD).
void lowerText(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.clear();
      tagging::AppendLower(text, out);
      return;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

LocalLookups::LocalLookups(size_t maxTexts) : maxTexts_(maxTexts) {}

const LocalLookups::SpellingSlot& LocalLookups::findSpelling(std::string_view text,
                                                             uint64_t h) const {
  static const SpellingSlot none;
  if (spellingIndex_.empty()) return none;
  const size_t mask = spellingIndex_.size() - 1;
  for (size_t i = h & mask; spellingIndex_[i].spelling != 0; i = (i + 1) & mask) {
    const SpellingSlot& e = spellingIndex_[i];
    if (e.hash != h) continue;
    const auto [off, len] = spellingAt_[e.spelling];
    if (len == text.size() && std::memcmp(spellingBytes_.data() + off, text.data(), len) == 0) {
      return e;
    }
  }
  return none;
}

uint32_t LocalLookups::addSpelling(std::string_view text, uint64_t h, uint32_t id) {
  if (spellings_.size() > 2 * maxTexts_) return 0;
  if (spellings_.size() * 10 > spellingIndex_.size() * 7) {
    std::vector<SpellingSlot> old(std::max<size_t>(64, spellingIndex_.size() * 2));
    old.swap(spellingIndex_);
    const size_t mask = spellingIndex_.size() - 1;
    for (const SpellingSlot& e : old) {
      if (e.spelling == 0) continue;
      size_t i = e.hash & mask;
      while (spellingIndex_[i].spelling != 0) i = (i + 1) & mask;
      spellingIndex_[i] = e;
    }
  }
  const auto s = static_cast<uint32_t>(spellings_.size());
  spellings_.emplace_back(text);
  spellingAt_.emplace_back(static_cast<uint32_t>(spellingBytes_.size()),
                           static_cast<uint32_t>(text.size()));
  spellingBytes_.append(text);
  const size_t mask = spellingIndex_.size() - 1;
  size_t i = h & mask;
  while (spellingIndex_[i].spelling != 0) i = (i + 1) & mask;
  spellingIndex_[i] = SpellingSlot{h, id, s};
  return s;
}

uint32_t LocalLookups::GetOrRegisterLookup(std::string_view text) {
  return GetOrRegisterLookup(text, hashText(text));
}

uint32_t LocalLookups::GetOrRegisterLookup(std::string_view text, uint64_t h) {
  if (text.empty()) return 0;
  const SpellingSlot& found = findSpelling(text, h);
  uint32_t s = found.spelling, id = found.id;
  if (s == 0) {
    lowerText(text, lower_);
    if (auto low = fromStrLower_.find(lower_); low != fromStrLower_.end()) {
      id = low->second;
    } else if (fromStrLower_.size() >= maxTexts_) {
      refused_++;
      return 0;
    } else {
      id = static_cast<uint32_t>(fromInt_.size());
      fromStrLower_.emplace(lower_, id);
      fromInt_.emplace_back();
      latest_.push_back(0);
    }
    s = addSpelling(text, h, id);  // 0 when no more spellings are numbered
  }
  if (s != 0 && latest_[id] != s) {
    latest_[id] = s;
    fromInt_[id] = spellings_[s];
  } else if (fromInt_[id].empty()) {
    fromInt_[id] = text;  // (a spelling that could not be numbered)
  }
  return id;
}

const std::string& LocalLookups::GetStrFromLookup(uint32_t id) const {
  return id < fromInt_.size() ? fromInt_[id] : fromInt_[0];
}

}  // namespace flx::unify
