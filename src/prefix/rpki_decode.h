// The ROA file (the JSON export that RPKI validators publish) and the route-origin records made
// from it.
//
// DecodeRoaFile reads the document in one pass without building a tree of it: a top-level
// object whose "roas" is an array of entries {"prefix", "maxLength", "asn", "ta"} and whose
// "metadata" is an object of integers ("counts", "generated", "valid") and texts ("signature",
// "signatureDate"). Keys match without regard to case, other keys are skipped, a JSON null
// leaves a member empty, a value of the wrong type anywhere in these members fails the whole
// document, and only the first JSON value is read.
//
// RoaSet turns entries into distinct records in file order (the trust anchor takes no part):
// entries whose prefix is not a network, whose "asn" is not "AS" and a 32-bit decimal number,
// or whose maxLength is below the prefix length or beyond the family's width are skipped and
// counted by reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prefix/rtr_pdu.h"
#include "runtime/result.h"

namespace flx::prefix::rpki {

// One entry as written; the texts are views valid during the visit.
struct RoaEntry {
  std::string_view prefix, asn, ta;
  uint8_t maxLength = 0;
};

class RoaVisitor {
 public:
  virtual ~RoaVisitor() = default;
  // A "roas" member starts: entries seen before belong to an earlier member of the same name,
  // which this one replaces.
  virtual void Begin() = 0;
  virtual void Entry(const RoaEntry& e) = 0;
};

// Deepest nesting read (skipped members included).
inline constexpr int MAX_DEPTH = 64;

runtime::Error DecodeRoaFile(std::string_view doc, RoaVisitor& v);

enum SkipReason : int {
  SKIP_PREFIX = 0,  // not CIDR text (IPv4-mapped IPv6 notation included)
  SKIP_ASN,         // not two letters and a decimal number of at most 32 bits
  SKIP_MAXLEN,      // maxLength below the prefix length or above 32 / 128
  SKIP_REASONS,
};
std::string_view SkipReasonText(int reason);

// Parses CIDR text into a record's network (host bits cleared); false when it is not one.
bool ParseCidr(std::string_view text, rtr::Vrp* out);
// The AS number of an "asn" text: the first two characters are passed over, the rest must be
// 1 to 10 decimal digits of a value below 2^32.
bool ParseAsn(std::string_view text, uint32_t* out);

class RoaSet final : public RoaVisitor {
 public:
  void Begin() override;
  void Entry(const RoaEntry& e) override;

  // Distinct records in the file order of their first occurrence.
  const std::vector<rtr::Vrp>& Records() const { return records_; }
  std::vector<rtr::Vrp> TakeRecords() { return std::move(records_); }
  // Entries seen (the total of the file, duplicates and skipped ones included).
  uint64_t Entries() const { return entries_; }
  uint64_t Skipped(int reason) const { return skipped_[reason]; }
  uint64_t SkippedTotal() const;
  // The first skipped entry's text for each reason, for the log.
  const std::string& Example(int reason) const { return example_[reason]; }

 private:
  void grow();
  std::vector<rtr::Vrp> records_;
  std::vector<uint32_t> slots_;  // open addressing over records_, index + 1, 0 free
  uint64_t entries_ = 0;
  uint64_t skipped_[SKIP_REASONS] = {};
  std::string example_[SKIP_REASONS];
};

}  // namespace flx::prefix::rpki
