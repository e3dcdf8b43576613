// Tag definitions as users write them: the criteria record TagCriteria with its string
// flexible-column entries FlexStringCriteria, the definition TagUpsert and its removal TagDelete,
// and the bulk messages (generated from proto/tagging/tag_criteria.proto into this namespace).
// Here: the normal form of a criteria record, the text form and MD5 digest that identify a record
// and a whole definition, the direction tests, the reading of one record from a user's JSON
// object, and the JSON forms of the messages.
//
// Plain functions on the caller's data; Normalize and the hashes of a record change the record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_read.h"
#include "tagging/tag_criteria.pb.h"

namespace flx::tagging {

// Messages by the JSON key of the field they concern ("" for the record as a whole).
using Problems = std::map<std::string, std::string>;

// --- normal form, text form, digests -----------------------------------------------------------

// Brings every field to its normal form, each independently: Direction upper-cased ("SRC", "DST",
// anything else "EITHER"); port, AS, next-hop AS and VLAN ranges read (malformed entries
// dropped), sorted and written back as range texts; protocols up to 255, sorted; BGP patterns and
// MAC addresses kept when valid; address lists in prefix form; every text list sorted by bytes
// (duplicates stay); string flexible lists lower-cased and sorted stably by action, then value;
// TCPFlags unchanged.
void Normalize(TagCriteria& c);
// Action and Value lower-cased (Unicode simple lower case).
void Normalize(FlexStringCriteria& f);

// "&TagCriteria{", then "Name:value," for each of the 53 fields in field-number order, then "}".
// Texts unquoted, lists "[a b]", string flexible lists "[]FlexStringCriteria{" followed by each
// entry's text without its "&" and a ",", then "}".
std::string String(const TagCriteria& c);
// "&FlexStringCriteria{Action:<action>,Value:<value>,}".
std::string String(const FlexStringCriteria& f);

// Normalises the record in place; 32 lower-case hex digits of the MD5 digest of its text form.
std::string GenerateHash(TagCriteria& c);
// The criteria hashes of copies of the records, then TagHashFromCriteriaHashes: neither the value
// nor the order of the records counts.
std::string GenerateHash(const TagUpsert& u);
// Sorts the hashes in place; the MD5 digest of their concatenation, as 32 lower-case hex digits.
std::string TagHashFromCriteriaHashes(std::vector<std::string>& hashes);
// 32 lower-case hex digits of the MD5 digest (RFC 1321) of the bytes.
std::string MD5Hex(std::string_view bytes);

// True when Direction is empty or, in any case, "SRC" (resp. "DST") or "EITHER".
bool DirectionAppliesToSource(const TagCriteria& c);
bool DirectionAppliesToDestination(const TagCriteria& c);

// --- a user's JSON object ----------------------------------------------------------------------

// The value's text form read as an unsigned 32-bit number with nothing around it: a text as
// itself, a number in its shortest decimal form (whole numbers below one million without
// fraction; from one million up with an exponent, so not read). Anything else is no number.
std::optional<uint32_t> userNumber(const api::json::Value& v);

struct UserJSONResult {
  bool ok = true;  // every key read was accepted
  Problems problems;
};
// Reads "direction", "port", "protocol", "asn", "vlans", "lasthop_as_name", "nexthop_asn",
// "nexthop_as_name", "bgp_aspath", "bgp_community", "tcp_flags", "addr", "mac", "country",
// "site", "device_type", "interface_name", "device_name" and "nexthop" from the object (exact
// keys; others, and any value that is not an object, are ignored). An accepted value replaces its
// field; a refused one leaves it and puts its message under the key: "Must be a string", "Must
// be 'src', 'dst', 'either'", "Must be an array of strings", "Must be an array of non-negative
// integers", "Must be an integer between 0-255".
UserJSONResult UpdateFromUserJSON(TagCriteria& c, const api::json::Value& obj);

// --- JSON forms (WriteJSON: sorted keys, "<", ">" and "&" escaped) -----------------------------
//
// Every key is written, except TagCriteria's empty fields other than "direction" and
// TagChangeEventBatch's "IsPingMessage" when false. Lists are written [] when empty, a message
// that is not set null; 64-bit numbers in decimal.
std::string MarshalJSON(const FlexStringCriteria& m);
std::string MarshalJSON(const TagCriteria& m);
std::string MarshalJSON(const TagUpsert& m);
std::string MarshalJSON(const TagDelete& m);
std::string MarshalJSON(const TagIngestBatchPart& m);
std::string MarshalJSON(const TagIngestBatchPartInternal& m);
std::string MarshalJSON(const TagUpsertInternal& m);
std::string MarshalJSON(const TagDeleteInternal& m);
std::string MarshalJSON(const TagChangeEventBatch& m);
std::string MarshalJSON(const PortalCustomDimensionDeleteBatch& m);
std::string MarshalJSON(const PersistQueueToDBBatch& m);
std::string MarshalJSON(const LoadTagFromDBBatch& m);
std::string MarshalJSON(const ActiveCompanyPing& m);

}  // namespace flx::tagging
