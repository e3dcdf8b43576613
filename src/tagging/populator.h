// The value that a matching key-value tag or an address mapping writes into one custom column of
// one flow, with the edit time of the tag that wrote it (0 for a mapping). When two key-value
// tags write the same column of a flow, the one edited last wins (IsOlderThan).
//
// A text value refers to its text, which its writer keeps for as long as the value is read (the
// batch's answer holds its mappings' texts, the batch's classifier its texts): a value is copied
// into the record once, when the record's custom list is rebuilt.
#pragma once

#include <cstdint>
#include <string_view>

namespace flx::tagging {

class Populator {
 public:
  // The empty populator: a number 0 with edit time 0 (what an absent column entry reads as).
  Populator() = default;
  static Populator Number(uint32_t value, int64_t eDateUnixNano) {
    Populator p;
    p.intValue_ = value;
    p.eDateUnixNano_ = eDateUnixNano;
    return p;
  }
  static Populator Text(std::string_view value) {
    Populator p;
    p.isString_ = true;
    p.stringValue_ = value;
    return p;
  }

  bool IsString() const { return isString_; }
  uint32_t IntValue() const { return intValue_; }
  std::string_view StringValue() const { return stringValue_; }
  int64_t EDateUnixNano() const { return eDateUnixNano_; }
  // Whether this value was written by a tag edited before t (signed comparison).
  bool IsOlderThan(int64_t t) const { return eDateUnixNano_ < t; }

  friend bool operator==(const Populator&, const Populator&) = default;

 private:
  std::string_view stringValue_;
  int64_t eDateUnixNano_ = 0;
  uint32_t intValue_ = 0;
  bool isString_ = false;
};

}  // namespace flx::tagging
