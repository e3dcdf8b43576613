// The traffic view of the counter polls: CounterSet (the raw counter values of one interface),
// and InterfaceTracker, which remembers the octets each interface carried between the last two
// counter polls and keeps only the busiest interfaces in interface polls and counter uploads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logger.h"
#include "runtime/thread_annotations.h"
#include "snmp/device_data.h"

namespace flx::snmp {

struct CounterSet {
  std::map<std::string, uint64_t> Values;  // "values": counter name -> last raw value
  std::string IntId;                       // "intId": ifIndex

  // current - stored when a value is stored and current is not below it, else 0; stores current.
  uint64_t SetValueAndReturnDelta(const std::string& name, uint64_t current);
  // The same delta without storing.
  uint64_t GetDelta(const std::string& name, uint64_t current) const;
  // Stores the value under the counter name that `names` gives the OID; nothing when it has none.
  void SetValue(const std::map<std::string, std::string>& names, const std::string& oid,
                uint64_t value);
};
CounterSet NewCounterSetWithId(std::string ifIndex);
std::string CounterSetsJSON(const std::map<std::string, CounterSet>& sets);

// ifIndex texts by octets, largest first; ties: shorter text first, then byte order.
std::vector<std::string> sortInterfaces(const std::map<std::string, uint64_t>& octets);

class InterfaceTracker {
 public:
  InterfaceTracker(bool isFirst, int64_t recordsToKeep, int64_t recordsToKeepCheck);

  // Counter loop only.
  void BeginCounterPoll();
  void ConsumeCounterData(const std::string& ifIndex, uint64_t octetsSeen);
  void EndCounterPoll() FLX_EXCLUDES(mux_);

  // Interface loop: removes the interfaces it does not keep; returns how many.
  size_t FilterInterfaceData(InterfaceMap& interfaces, const std::string& deviceAddress);
  // The busiest interfaces (at most `max`) that have a counter set.
  std::map<std::string, CounterSet> FilterInterfaceCounterSet(
      const std::map<std::string, CounterSet>& sets, size_t max) const;

 private:
  struct poll {
    std::map<std::string, uint64_t> counterValues;       // in/2 + out/2
    std::map<std::string, uint64_t> bytesSincePrevious;  // growth since the previous poll
  };
  std::shared_ptr<const poll> previous() const FLX_EXCLUDES(mux_);

  bool isFirst_;
  int64_t recordsToKeep_, recordsToKeepCheck_;
  // The last complete poll, read by both loops; the poll being taken is the counter loop's own.
  mutable runtime::Mutex mux_;
  std::shared_ptr<const poll> previousState_ FLX_GUARDED_BY(mux_);
  std::shared_ptr<poll> newState_;
};

}  // namespace flx::snmp
