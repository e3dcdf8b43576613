// The classification vocabularies: the small numbers that the classification columns of flow
// records and of interfaces carry, and their names. Every table maps a number to its name and has
// a reverse table built by walking it, so the two hold exactly the same pairs. Built once, on
// first use, and never changed: any thread may read them without a lock.
//
//   NETWORK_BOUNDARY   an interface's network boundary (10 external, 20 internal)
//   NETWORK_CLASS      a flow end's network class and the host direction (10 inside ... 110 ibm)
//   CONNECTIVITY_TYPE  an interface's connectivity type (5 free_pni ... 145 datacenter_fabric)
//   RPKI               route-origin validation states, with a long and a short name each
//
// The interface query reads the connectivity-type and boundary names through
// ConnectivityTypeNameToInt and NetworkBoundaryNameToInt (a name not in the table reads as 0);
// the network classifier names traffic profiles with TrafficNameFromNumbers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace flx::sqlrelay {

// Hash of text keys that also takes a string_view, so lookups by name need no copy.
struct VocabHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameTable = std::unordered_map<std::string, V, VocabHash, std::equal_to<>>;

const std::unordered_map<int64_t, std::string>& NETWORK_BOUNDARY_INT_TO_NAME();
const NameTable<int64_t>& NETWORK_BOUNDARY_NAME_TO_INT();

const std::unordered_map<uint32_t, std::string>& NETWORK_CLASS_INT_TO_NAME();
const NameTable<uint32_t>& NETWORK_CLASS_NAME_TO_INT();

const std::unordered_map<int64_t, std::string>& CONNECTIVITY_TYPE_INT_TO_NAME();
const NameTable<int64_t>& CONNECTIVITY_TYPE_NAME_TO_INT();

// The name of 4 holds "%d", the place of the AS number that should have been the origin.
const std::unordered_map<uint32_t, std::string>& RPKI_INT_TO_NAME();
const NameTable<uint32_t>& RPKI_NAME_TO_INT();
const std::unordered_map<uint32_t, std::string>& RPKI_INT_TO_MIN_NAME();
// Several states share a short name: each short name maps to all of its numbers, ascending.
const NameTable<std::vector<uint32_t>>& RPKI_MIN_NAME_TO_INT();

// The interface query's readings: the code of the name, 0 for a name not in the table.
uint32_t ConnectivityTypeNameToInt(std::string_view name);
uint32_t NetworkBoundaryNameToInt(std::string_view name);

// The network classes of a flow end.
inline constexpr uint32_t NETWORK_CLASS_INSIDE = 10;
inline constexpr uint32_t NETWORK_CLASS_OUTSIDE = 20;
inline constexpr uint32_t NETWORK_CLASS_AWS = 80;
inline constexpr uint32_t NETWORK_CLASS_AZURE = 90;
inline constexpr uint32_t NETWORK_CLASS_GCP = 100;
inline constexpr uint32_t NETWORK_CLASS_IBM = 110;
// The host directions.
inline constexpr uint32_t HOST_DIRECTION_IN = 40;
inline constexpr uint32_t HOST_DIRECTION_OUT = 50;
inline constexpr uint32_t HOST_DIRECTION_NOT_A_HOST = 60;
inline constexpr uint32_t HOST_DIRECTION_IN_AND_OUT = 70;  // the table's "error"
// The network boundaries of an interface.
inline constexpr uint32_t NETWORK_BOUNDARY_EXTERNAL = 10;
inline constexpr uint32_t NETWORK_BOUNDARY_INTERNAL = 20;

// 80 aws, 90 azure, 100 gcp, 110 ibm.
constexpr bool IsCloudClass(uint32_t c) {
  return c == NETWORK_CLASS_AWS || c == NETWORK_CLASS_AZURE || c == NETWORK_CLASS_GCP ||
         c == NETWORK_CLASS_IBM;
}

// The traffic profile of a flow from an origination class to a destination class: "internal",
// "through", "from outside, terminated inside", "originated inside, to outside",
// "cloud internal", "multi-cloud", "from outside to cloud", "from cloud to outside",
// "from cloud to inside", "from inside to cloud", or the empty text for any other pair. The text
// is static.
std::string_view TrafficNameFromNumbers(uint32_t origination, uint32_t destination);

// Class pairs: any origination number of an entry with any of its destination numbers.
struct TrafficProfileNumbers {
  std::vector<uint32_t> OriginationNumbers;
  std::vector<uint32_t> DestinationNumbers;
};

namespace detail {
// Each profile name of TrafficNameFromNumbers with the class pairs that give it (the empty name
// with none). Nothing in the system reads it; the tests check it against the function.
const NameTable<std::vector<TrafficProfileNumbers>>& trafficProfileNumbersByName();
}  // namespace detail

}  // namespace flx::sqlrelay
