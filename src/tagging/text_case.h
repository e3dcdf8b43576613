// Case-insensitive text tests of the tag criteria, over Unicode (ICU's character properties):
// the exact-text criterion compares under simple case folding, the prefix criterion compares the
// simple lower-case mappings. Texts are read as UTF-8; a byte that starts no valid sequence
// counts as U+FFFD, one byte at a time (as the service's own string functions read them).
//
// Nothing here allocates, except AppendLower when its buffer must grow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flx::tagging {

// Whether a and b are equal under Unicode simple case folding ("ABC" and "abc", "Straße" and
// "STRAßE", "K" and the Kelvin sign).
bool EqualFold(std::string_view a, std::string_view b);

// Whether the lower-cased text begins with the lower-cased prefix.
bool HasPrefixLower(std::string_view text, std::string_view prefix);

// Appends the lower-cased text to out: every character replaced by its simple lower-case
// mapping, invalid bytes by U+FFFD. ASCII text is lowered byte by byte.
void AppendLower(std::string_view text, std::string& out);
std::string ToLower(std::string_view text);
// AppendLower of the text's first characters, until out has grown by at least minBytes bytes or
// the text is used up; returns the number of text bytes read (text.size() when all of it was).
// The result begins every longer lowering of the text.
size_t AppendLowerPrefix(std::string_view text, size_t minBytes, std::string& out);

// The same with every character's simple upper-case mapping.
void AppendUpper(std::string_view text, std::string& out);
std::string ToUpper(std::string_view text);

// The simple lower-case mapping and the simple case folding of one character.
uint32_t LowerRune(uint32_t c);
uint32_t FoldRune(uint32_t c);
// The simple upper-case mapping of one character.
uint32_t UpperRune(uint32_t c);

}  // namespace flx::tagging
