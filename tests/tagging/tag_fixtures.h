// What the tagging tests share: a flexible-column mapping of every slot, flow records built in a
// line, tags built from text format.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "record/flx.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_tag.h"

namespace flx::tagging::testing {

// Column ids of the test mapping: slot s has the id FLEX_ID_BASE + s.
inline constexpr uint32_t FLEX_ID_BASE = 1000;
inline uint32_t FlexID(int slot) { return FLEX_ID_BASE + uint32_t(slot); }

// Every slot name once (34 entries), plus two ids that are no flexible column.
inline std::vector<std::pair<uint32_t, std::string>> AllSlotsMapping() {
  std::vector<std::pair<uint32_t, std::string>> m;
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) m.emplace_back(FlexID(s), FLEX_SLOTS[size_t(s)].name);
  m.emplace_back(7, "SERVICE_NAME");
  m.emplace_back(8, "APPLICATION");
  return m;
}

// Installs the test mapping for one test and takes it away after.
class WithFlexMapping : public ::testing::Test {
 protected:
  void SetUp() override { FlexColumnMappingsTestHook::Replace(AllSlotsMapping()); }
  void TearDown() override { FlexColumnMappingsTestHook::Uninstall(); }
};

// A FlowTag from text format (fails the test when the text does not parse).
inline FlowTag TagFromText(const std::string& text) {
  FlowTag t;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &t)) << text;
  return t;
}

// A custom column's value for Flow::Col.
struct Addr {
  std::vector<uint8_t> bytes;
};
using ColValue = std::variant<uint32_t, uint64_t, std::string, Addr>;

// 17-byte typed addresses.
inline Addr TypedV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Addr x{std::vector<uint8_t>(17, 0)};
  x.bytes[0] = 4, x.bytes[1] = a, x.bytes[2] = b, x.bytes[3] = c, x.bytes[4] = d;
  return x;
}
inline Addr TypedV6(const std::vector<uint8_t>& sixteen) {
  Addr x{{6}};
  x.bytes.insert(x.bytes.end(), sixteen.begin(), sixteen.end());
  return x;
}

// A flow record in a message of its own, with setters that chain.
class Flow {
 public:
  Flow() : r_(record::NewFLX()) {}
  record::Record& R() { return r_; }
  const record::FLX& operator*() const { return r_; }
  operator const record::FLX&() const { return r_; }  // NOLINT: used where a record is wanted

  // Replaces the custom columns by the given (id, value) list, in order.
  Flow& Cols(const std::vector<std::pair<uint32_t, ColValue>>& cols) {
    record::Custom_List l = record::NewCustomList(r_.Seg(), uint32_t(cols.size()));
    for (uint32_t i = 0; i < cols.size(); i++) {
      record::Custom c = l.At(i);
      c.SetId(cols[i].first);
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, uint32_t>) c.Value().SetUint32Val(v);
            if constexpr (std::is_same_v<V, uint64_t>) c.Value().SetUint64Val(v);
            if constexpr (std::is_same_v<V, std::string>) c.Value().SetStrVal(v);
            if constexpr (std::is_same_v<V, Addr>) c.Value().SetAddrVal(v.bytes);
          },
          cols[i].second);
    }
    r_.SetCustom(l);
    return *this;
  }

 private:
  record::Record r_;
};

inline std::vector<uint8_t> V6Bytes(std::initializer_list<uint8_t> head, uint8_t last) {
  std::vector<uint8_t> b(16, 0);
  size_t i = 0;
  for (uint8_t x : head) b[i++] = x;
  b[15] = last;
  return b;
}

}  // namespace flx::tagging::testing
