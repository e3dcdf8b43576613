#include "snmp/tracker.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace flx::snmp {

uint64_t CounterSet::SetValueAndReturnDelta(const std::string& name, uint64_t current) {
  uint64_t d = GetDelta(name, current);
  Values[name] = current;
  return d;
}

uint64_t CounterSet::GetDelta(const std::string& name, uint64_t current) const {
  auto it = Values.find(name);
  if (it == Values.end() || current < it->second) return 0;
  return current - it->second;
}

void CounterSet::SetValue(const std::map<std::string, std::string>& names, const std::string& oid,
                          uint64_t value) {
  auto it = names.find(oid);
  if (it != names.end()) Values[it->second] = value;
}

CounterSet NewCounterSetWithId(std::string ifIndex) {
  CounterSet s;
  s.IntId = std::move(ifIndex);
  return s;
}

std::string CounterSetsJSON(const std::map<std::string, CounterSet>& sets) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, s] : sets) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    for (const auto& [name, value] : s.Values) v[name] = value;
    o[k] = {{"values", v}, {"intId", s.IntId}};
  }
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> sortInterfaces(const std::map<std::string, uint64_t>& octets) {
  std::vector<std::pair<std::string, uint64_t>> v(octets.begin(), octets.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& [k, _] : v) out.push_back(k);
  return out;
}

InterfaceTracker::InterfaceTracker(bool isFirst, int64_t recordsToKeep, int64_t recordsToKeepCheck)
    : isFirst_(isFirst),
      recordsToKeep_(recordsToKeep),
      recordsToKeepCheck_(recordsToKeepCheck),
      previousState_(std::make_shared<poll>()),
      newState_(std::make_shared<poll>()) {}

std::shared_ptr<const InterfaceTracker::poll> InterfaceTracker::previous() const {
  runtime::MutexLock g(mux_);
  return previousState_;
}

void InterfaceTracker::BeginCounterPoll() { newState_ = std::make_shared<poll>(); }

void InterfaceTracker::ConsumeCounterData(const std::string& ifIndex, uint64_t octetsSeen) {
  auto& cv = newState_->counterValues;
  bool had = cv.count(ifIndex) > 0;
  cv[ifIndex] += octetsSeen / 2;
  if (!had) return;
  auto prev = previous();
  auto it = prev->counterValues.find(ifIndex);
  uint64_t before = it == prev->counterValues.end() ? 0 : it->second;
  uint64_t now = cv[ifIndex];
  // A fall ranks as the unsigned value now - before - 1.
  newState_->bytesSincePrevious[ifIndex] = now >= before ? now - before : now - before - 1;
}

void InterfaceTracker::EndCounterPoll() {
  runtime::MutexLock g(mux_);
  previousState_ = newState_;
}

size_t InterfaceTracker::FilterInterfaceData(InterfaceMap& interfaces, const std::string&) {
  int64_t keep = isFirst_ ? recordsToKeep_ : recordsToKeepCheck_;
  isFirst_ = false;
  if (keep < 0) keep = 0;  // a negative count keeps nothing
  if (size_t(keep) >= interfaces.size()) return 0;
  auto prev = previous();
  std::map<std::string, uint64_t> octets;
  for (const auto& [k, _] : interfaces) {
    auto it = prev->bytesSincePrevious.find(k);
    octets[k] = it == prev->bytesSincePrevious.end() ? 0 : it->second;
  }
  std::vector<std::string> ranked = sortInterfaces(octets);
  size_t removed = 0;
  for (size_t i = size_t(keep); i < ranked.size(); i++) removed += interfaces.erase(ranked[i]);
  return removed;
}

std::map<std::string, CounterSet> InterfaceTracker::FilterInterfaceCounterSet(
    const std::map<std::string, CounterSet>& sets, size_t max) const {
  std::map<std::string, uint64_t> candidates = previous()->bytesSincePrevious;
  if (candidates.size() < max)
    for (const auto& [k, _] : sets) candidates.emplace(k, 0);
  std::map<std::string, CounterSet> out;
  for (const std::string& k : sortInterfaces(candidates)) {
    if (out.size() >= max) break;
    auto it = sets.find(k);
    if (it != sets.end()) out[k] = it->second;
  }
  return out;
}

}  // namespace flx::snmp
