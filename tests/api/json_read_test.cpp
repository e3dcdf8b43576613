// The JSON reading helper: the document as nlohmann would build it (order, duplicates, depth),
// the exact-then-case-insensitive key rule, and wide objects generated here, read in time linear
// in their size (a quadratic reader would run into the test's time-out, not into an assertion).
#include "api/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace flx::api::json {
namespace {

TEST(JsonParse, BuildsWhatTheLibraryBuilds) {
  const char* docs[] = {
      R"({"b":1,"a":[1,-2,3.5,"x",true,false,null],"c":{"d":{}}})",
      R"([{"k":1},{"k":2},[],[[]]])",
      R"("text")",
      R"(12345678901234567890)",
      R"({"dup":1,"other":2,"dup":3})",  // the last value, at the first one's place
      R"({"A":1,"a":2,"\u00e9":"\u00e9"})",
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    auto got = Parse(d);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->dump(), Value::parse(d).dump());
  }
}

TEST(JsonParse, RefusesBrokenAndDeepDocuments) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "json: invalid document of 0 bytes"},
      {R"({"a":)", "json: invalid document of 5 bytes"},
      {R"({"a":1} x)", "json: invalid document of 9 bytes"},
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '[') + std::string(65, ']'), "json: nesting deeper than 64 levels"},
      {std::string(100000, '['), "json: nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    EXPECT_EQ(got.ok(), c.error.empty()) << c.text.substr(0, 20);
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(JsonFind, ExactKeyFirstThenTheFirstFoldedOne) {
  auto v = Parse(R"({"NAME":"first fold","Name":"second fold","name":"exact","N":1})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*Find(*v, "name"), "exact");
  EXPECT_EQ(*Find(*v, "nAmE"), "first fold");
  EXPECT_EQ(Find(*v, "nam"), nullptr);
  EXPECT_EQ(Find(Value::array(), "name"), nullptr);
}

// An object of 400 000 keys (about 6 MB), as a hostile device answer could be, and an array of
// 20 000 such small objects: every key is there and the lookup rule holds.
TEST(JsonParse, WideDocumentsAreReadWhole) {
  const size_t keys = 400000;
  std::string wide = "{";
  for (size_t i = 0; i < keys; i++)
    wide += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("Device_Name":"folded","device_name":"exact"})";
  auto v = Parse(wide);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->size(), keys + 2);
  EXPECT_EQ(*Find(*v, "key399999"), 399999);
  EXPECT_EQ(*Find(*v, "device_name"), "exact");
  EXPECT_EQ(*Find(*v, "DEVICE_NAME"), "folded");

  std::string many = "[";
  for (size_t i = 0; i < 20000; i++) many += R"({"id":")" + std::to_string(i) + R"(","x":1},)";
  many += "{}]";
  auto m = Parse(many);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 20001u);
  EXPECT_EQ(*Find((*m)[19999], "ID"), "19999");
}

}  // namespace
}  // namespace flx::api::json
