#include "sqlrelay/vocab.h"

#include <algorithm>

namespace flx::sqlrelay {
namespace {

template <class K>
NameTable<K> reverse(const std::unordered_map<K, std::string>& byNumber) {
  NameTable<K> out;
  for (const auto& [n, name] : byNumber) out.emplace(name, n);
  return out;
}

template <class V>
V lookupOrZero(const NameTable<V>& t, std::string_view name) {
  auto it = t.find(name);
  return it == t.end() ? V{} : it->second;
}

}  // namespace

const std::unordered_map<int64_t, std::string>& NETWORK_BOUNDARY_INT_TO_NAME() {
  static const std::unordered_map<int64_t, std::string> t = {{10, "external"}, {20, "internal"}};
  return t;
}
const NameTable<int64_t>& NETWORK_BOUNDARY_NAME_TO_INT() {
  static const NameTable<int64_t> t = reverse(NETWORK_BOUNDARY_INT_TO_NAME());
  return t;
}

const std::unordered_map<uint32_t, std::string>& NETWORK_CLASS_INT_TO_NAME() {
  static const std::unordered_map<uint32_t, std::string> t = {
      {10, "inside"}, {20, "outside"}, {40, "in"},    {50, "out"},  {60, "not_a_host"},
      {70, "error"},  {80, "aws"},     {90, "azure"}, {100, "gcp"}, {110, "ibm"},
  };
  return t;
}
const NameTable<uint32_t>& NETWORK_CLASS_NAME_TO_INT() {
  static const NameTable<uint32_t> t = reverse(NETWORK_CLASS_INT_TO_NAME());
  return t;
}

const std::unordered_map<int64_t, std::string>& CONNECTIVITY_TYPE_INT_TO_NAME() {
  static const std::unordered_map<int64_t, std::string> t = {
      {5, "free_pni"},
      {15, "customer"},
      {25, "host"},
      {35, "backbone"},
      {45, "paid_pni"},
      {55, "other"},
      {65, "transit"},
      {75, "ix"},
      {85, "reserved"},
      {95, "available"},
      {105, "datacenter_interconnect"},
      {115, "aggregation_interconnect"},
      {125, "embedded_cache"},
      {135, "cloud_interconnect"},
      {145, "datacenter_fabric"},
  };
  return t;
}
const NameTable<int64_t>& CONNECTIVITY_TYPE_NAME_TO_INT() {
  static const NameTable<int64_t> t = reverse(CONNECTIVITY_TYPE_INT_TO_NAME());
  return t;
}

const std::unordered_map<uint32_t, std::string>& RPKI_INT_TO_NAME() {
  static const std::unordered_map<uint32_t, std::string> t = {
      {1, "RPKI Unknown"},
      {2, "RPKI Invalid: explicit ASN 0"},
      {3, "RPKI Invalid: prefix length out of bounds"},
      {4, "RPKI Invalid: incorrect Origin ASN (should be AS%d)"},
      {5, "RPKI Valid"},
      {6, "RPKI Invalid: valid covering prefix"},
      {7, "RPKI Invalid: unknown covering prefix"},
      {8, "RPKI Error"},
      {9, ""},
  };
  return t;
}
const NameTable<uint32_t>& RPKI_NAME_TO_INT() {
  static const NameTable<uint32_t> t = reverse(RPKI_INT_TO_NAME());
  return t;
}

const std::unordered_map<uint32_t, std::string>& RPKI_INT_TO_MIN_NAME() {
  static const std::unordered_map<uint32_t, std::string> t = {
      {1, "RPKI Unknown"},
      {2, "RPKI Invalid - Will be dropped"},
      {3, "RPKI Invalid - Will be dropped"},
      {4, "RPKI Invalid - Will be dropped"},
      {5, "RPKI Valid"},
      {6, "RPKI Invalid - covering Valid/Unknown"},
      {7, "RPKI Invalid - covering Valid/Unknown"},
      {8, "RPKI Error"},
      {9, ""},
  };
  return t;
}
const NameTable<std::vector<uint32_t>>& RPKI_MIN_NAME_TO_INT() {
  static const NameTable<std::vector<uint32_t>> t = [] {
    NameTable<std::vector<uint32_t>> out;
    for (const auto& [n, name] : RPKI_INT_TO_MIN_NAME()) out[name].push_back(n);
    for (auto& [name, numbers] : out) std::sort(numbers.begin(), numbers.end());
    return out;
  }();
  return t;
}

uint32_t ConnectivityTypeNameToInt(std::string_view name) {
  return static_cast<uint32_t>(lookupOrZero(CONNECTIVITY_TYPE_NAME_TO_INT(), name));
}
uint32_t NetworkBoundaryNameToInt(std::string_view name) {
  return static_cast<uint32_t>(lookupOrZero(NETWORK_BOUNDARY_NAME_TO_INT(), name));
}

std::string_view TrafficNameFromNumbers(uint32_t o, uint32_t d) {
  constexpr uint32_t IN = NETWORK_CLASS_INSIDE, OUT = NETWORK_CLASS_OUTSIDE;
  if (o == IN && d == OUT) return "originated inside, to outside";
  if (o == OUT && d == IN) return "from outside, terminated inside";
  if (o == OUT && d == OUT) return "through";
  if (o == IN && d == IN) return "internal";
  const bool oc = IsCloudClass(o), dc = IsCloudClass(d);
  if (oc && dc) return o == d ? "cloud internal" : "multi-cloud";
  if (o == OUT && dc) return "from outside to cloud";
  if (oc && d == OUT) return "from cloud to outside";
  if (oc && d == IN) return "from cloud to inside";
  if (o == IN && dc) return "from inside to cloud";
  return "";
}

namespace detail {

const NameTable<std::vector<TrafficProfileNumbers>>& trafficProfileNumbersByName() {
  static const NameTable<std::vector<TrafficProfileNumbers>> t = [] {
    // Built once, at first use.
    const std::vector<uint32_t> clouds = {80, 90, 100, 110};
    NameTable<std::vector<TrafficProfileNumbers>> m;
    m["internal"] = {{{10}, {10}}};
    m["through"] = {{{20}, {20}}};
    m["from outside, terminated inside"] = {{{20}, {10}}};
    m["originated inside, to outside"] = {{{10}, {20}}};
    m["cloud internal"] = {{{80}, {80}}, {{90}, {90}}, {{100}, {100}}, {{110}, {110}}};
    m["multi-cloud"] = {
        {{80}, {90, 100, 110}}, {{90}, {80, 100, 110}}, {{100}, {80, 90, 110}},
        {{110}, {80, 90, 100}}, {{90, 100, 110}, {80}}, {{80, 100, 110}, {90}},
        {{80, 90, 110}, {100}}, {{80, 90, 100}, {110}},
    };
    m["from outside to cloud"] = {{{20}, clouds}};
    m["from cloud to outside"] = {{clouds, {20}}};
    m["from cloud to inside"] = {{clouds, {10}}};
    m["from inside to cloud"] = {{{10}, clouds}};
    m[""] = {};
    return m;
  }();
  return t;
}

}  // namespace detail

}  // namespace flx::sqlrelay
