// Tag definition validation: a definition's value against the rules of its target (a tag, or a
// custom dimension column of string or integer type, which validation calls a populator), and
// each criteria record against the limits and formats of its fields. Every problem is reported at
// once, as a dictionary keyed by the fields' JSON keys for one record and as one joined text for
// a whole definition. Validation changes nothing and never fails as an operation.
//
// Plain functions; the compiled tag-value pattern is shared and only read, so any number of
// threads may validate at once.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tagging/criteria/tag_criteria.h"

namespace flx::tagging {

// A tag's value: one or more ASCII letters, digits, underscores or dashes, and nothing else.
inline constexpr std::string_view VALID_TAG_VALUE_PATTERN = "^[a-zA-Z0-9_-]+$";
// The compiled pattern, shared by the process (compiled at its first use; a test compiles it).
const re2::RE2& validTagValueRegexp();

// Longest values, in bytes.
inline constexpr size_t MAX_TAG_VALUE_BYTES = 20;
inline constexpr size_t MAX_POPULATOR_VALUE_BYTES = 128;
inline constexpr size_t MAX_FLEX_STRING_VALUE_BYTES = 200;
// Most entries of a criteria list.
inline constexpr size_t MAX_RANGES = 100;  // ports, protocols, AS and next-hop AS ranges
inline constexpr size_t MAX_AS_NAMES = 500;
inline constexpr size_t MAX_SITE_NAMES = 500;
inline constexpr size_t MAX_DEVICE_TYPES = 100;

struct CriteriaValidation {
  bool valid = true;  // the dictionary is empty
  Problems problems;  // by JSON key; "" for "Missing criteria"
};
// One record, as a populator's when isPopulator (its direction may then be src, dst or either).
CriteriaValidation Validate(const TagCriteria& c, bool isPopulator);

struct Validation {
  bool valid = true;
  std::string message;  // "" when valid
};
// A definition for the target column fieldID (0: a tag) holding strings or integers.
Validation Validate(const TagUpsert& u, uint32_t fieldID, bool isStringType);
// A removal: its value must not be empty ("value cannot be empty").
Validation Validate(const TagDelete& d);
// A string flexible list: per entry "Invalid 'action'" (neither exact nor prefix, in any case),
// "missing 'value'", "'value' too long" (over 200 bytes), joined by "; ".
Validation validateFlexStringCriteria(
    const google::protobuf::RepeatedPtrField<FlexStringCriteria>& list);

}  // namespace flx::tagging
