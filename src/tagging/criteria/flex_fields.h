// The flexible-column criteria of a TagCriteria record as a table, for code that treats the 34
// lists alike (normal form, validation): their field numbers and accessors.
#pragma once

#include <array>

#include "tagging/tag_criteria.pb.h"

namespace flx::tagging::criteriafields {

using Texts = google::protobuf::RepeatedPtrField<std::string>;
using FlexStrings = google::protobuf::RepeatedPtrField<FlexStringCriteria>;

// Str00 to Str16 (fields 20 to 36).
struct FlexStringField {
  int number;
  const FlexStrings& (*get)(const TagCriteria&);
  FlexStrings* (*mut)(TagCriteria&);
};

// How a text flexible list is read.
enum class TextKind { Uint64Ranges, Uint32Ranges, Addresses };

// Int6400 to Int6404, AppProtocol (64-bit ranges), Int00 to Int05 (32-bit ranges), Inet00 to
// Inet04 (addresses): fields 37 to 53.
struct FlexTextField {
  int number;
  TextKind kind;
  const Texts& (*get)(const TagCriteria&);
  Texts* (*mut)(TagCriteria&);
};

#define FLX_FLEX_STRINGS(n, name)                                           \
  FlexStringField {                                                         \
    n, [](const TagCriteria& c) -> const FlexStrings& { return c.name(); }, \
        [](TagCriteria& c) { return c.mutable_##name(); }                   \
  }
#define FLX_FLEX_TEXTS(n, kind, name)                                                 \
  FlexTextField {                                                                     \
    n, TextKind::kind, [](const TagCriteria& c) -> const Texts& { return c.name(); }, \
        [](TagCriteria& c) { return c.mutable_##name(); }                             \
  }

inline const std::array<FlexStringField, 17> FLEX_STRING_FIELDS = {
    FLX_FLEX_STRINGS(20, str00), FLX_FLEX_STRINGS(21, str01), FLX_FLEX_STRINGS(22, str02),
    FLX_FLEX_STRINGS(23, str03), FLX_FLEX_STRINGS(24, str04), FLX_FLEX_STRINGS(25, str05),
    FLX_FLEX_STRINGS(26, str06), FLX_FLEX_STRINGS(27, str07), FLX_FLEX_STRINGS(28, str08),
    FLX_FLEX_STRINGS(29, str09), FLX_FLEX_STRINGS(30, str10), FLX_FLEX_STRINGS(31, str11),
    FLX_FLEX_STRINGS(32, str12), FLX_FLEX_STRINGS(33, str13), FLX_FLEX_STRINGS(34, str14),
    FLX_FLEX_STRINGS(35, str15), FLX_FLEX_STRINGS(36, str16),
};

inline const std::array<FlexTextField, 17> FLEX_TEXT_FIELDS = {
    FLX_FLEX_TEXTS(37, Uint64Ranges, int6400), FLX_FLEX_TEXTS(38, Uint64Ranges, int6401),
    FLX_FLEX_TEXTS(39, Uint64Ranges, int6402), FLX_FLEX_TEXTS(40, Uint64Ranges, int6403),
    FLX_FLEX_TEXTS(41, Uint64Ranges, int6404), FLX_FLEX_TEXTS(42, Uint64Ranges, appprotocol),
    FLX_FLEX_TEXTS(43, Uint32Ranges, int00),   FLX_FLEX_TEXTS(44, Uint32Ranges, int01),
    FLX_FLEX_TEXTS(45, Uint32Ranges, int02),   FLX_FLEX_TEXTS(46, Uint32Ranges, int03),
    FLX_FLEX_TEXTS(47, Uint32Ranges, int04),   FLX_FLEX_TEXTS(48, Uint32Ranges, int05),
    FLX_FLEX_TEXTS(49, Addresses, inet00),     FLX_FLEX_TEXTS(50, Addresses, inet01),
    FLX_FLEX_TEXTS(51, Addresses, inet02),     FLX_FLEX_TEXTS(52, Addresses, inet03),
    FLX_FLEX_TEXTS(53, Addresses, inet04),
};

#undef FLX_FLEX_STRINGS
#undef FLX_FLEX_TEXTS

// The JSON key of a field ("str00", "int64_00", "app_protocol", "inet_04", ...).
inline const std::string& JSONKey(int number) {
  return TagCriteria::descriptor()->FindFieldByNumber(number)->json_name();
}

}  // namespace flx::tagging::criteriafields
