// The application table of the IPFIX and NetFlow v9 adaptor: descriptions of application ids
// that exporters send as options data (name, and in IPFIX five attributes of enterprise 9).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace flx::flow {

// One application's description; empty members are not known yet.
struct NbarApp {
  std::string appName, appCategory, appSubcategory, appGroup, appTrafficClass, appBusinessRelevance;
};

// The six members with the element that fills each and the name used in messages.
struct NbarAppRow {
  uint32_t enterprise;
  uint16_t element;
  std::string_view name;
  std::string NbarApp::*member;
};
inline const std::array<NbarAppRow, 6> NBAR_APP_ROWS = {{
    {0, 96, "APPLICATION_NAME", &NbarApp::appName},
    {9, 12232, "APPLICATION_CATEGORY", &NbarApp::appCategory},
    {9, 12233, "APPLICATION_SUBCATEGORY", &NbarApp::appSubcategory},
    {9, 12234, "APPLICATION_GROUP", &NbarApp::appGroup},
    {9, 12243, "APPLICATION_TRAFFIC_CLASS", &NbarApp::appTrafficClass},
    {9, 12244, "APPLICATION_BUSINESS_RELEVANCE", &NbarApp::appBusinessRelevance},
}};

inline constexpr uint16_t APPLICATION_ID = 95;
inline constexpr uint16_t APPLICATION_NAME = 96;
// Longest name or attribute kept; longer ones are cut.
inline constexpr size_t MAX_APP_TEXT = 255;
// Most applications one adaptor remembers; descriptions of new ids past it are not kept.
inline constexpr size_t MAX_APPS = 65536;

// Application id -> description. Bounded; entries are merged member by member.
class OptionsTracker {
 public:
  // The entry to update for the id, or null when the id is new and the table is full.
  NbarApp* Entry(uint32_t id);
  const NbarApp* Find(uint32_t id) const {
    auto it = apps_.find(id);
    return it == apps_.end() ? nullptr : &it->second;
  }
  size_t size() const { return apps_.size(); }
  uint64_t refused() const { return refused_; }

 private:
  std::unordered_map<uint32_t, NbarApp> apps_;
  uint64_t refused_ = 0;
};

}  // namespace flx::flow
