// A user's tag definition as JSON text from outside: {"value": ..., "criteria": [{...}, ...]},
// each criteria object read by UpdateFromUserJSON (the reader's messages never empty when it
// refuses a key), then the definition validated for a tag, a string and an integer column,
// normalised, hashed and written as JSON, which must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/json_read.h"
#include "tagging/criteria/tag_criteria.h"
#include "tagging/criteria/validate.h"

using namespace flx::tagging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = flx::api::json::Parse(in);
  if (!doc.ok()) return 0;
  TagUpsert u;
  if (doc->is_object()) {
    if (auto v = doc->find("value"); v != doc->end() && v->is_string()) {
      u.set_value(v->get<std::string>());
    }
    if (auto l = doc->find("criteria"); l != doc->end() && l->is_array()) {
      for (const auto& obj : *l) {
        TagCriteria* c = u.add_criteria();
        const UserJSONResult r = UpdateFromUserJSON(*c, obj);
        if (r.ok != r.problems.empty()) std::abort();
        for (const auto& [key, message] : r.problems) {
          if (message.empty() || !obj.contains(key)) std::abort();
        }
        const CriteriaValidation v = Validate(*c, false);
        if (v.valid != v.problems.empty()) std::abort();
      }
    }
    // The whole document as one record too.
    TagCriteria whole;
    (void)UpdateFromUserJSON(whole, *doc);
    (void)Validate(whole, true);
  }
  for (auto [field, isString] :
       {std::pair{0u, true}, std::pair{12u, true}, std::pair{12u, false}}) {
    const Validation v = Validate(u, field, isString);
    if (v.valid != v.message.empty()) std::abort();
  }
  const std::string h = GenerateHash(u);
  if (h.size() != 32) std::abort();
  for (TagCriteria& c : *u.mutable_criteria()) Normalize(c);
  if (GenerateHash(u) != h) std::abort();  // the hash is of the normal form
  const std::string json = MarshalJSON(u);
  if (nlohmann::json::parse(json, nullptr, false).is_discarded()) std::abort();
  return 0;
}
