#include "proxy/sqlrelay/vocab.h"

#include <utility>

namespace flx::sqlrelay {
namespace {

constexpr std::pair<std::string_view, uint32_t> CONNECTIVITY_TYPE_NAME_TO_INT[] = {
    {"free_pni", 5},
    {"customer", 15},
    {"host", 25},
    {"backbone", 35},
    {"paid_pni", 45},
    {"other", 55},
    {"transit", 65},
    {"ix", 75},
    {"reserved", 85},
    {"available", 95},
    {"datacenter_interconnect", 105},
    {"aggregation_interconnect", 115},
    {"embedded_cache", 125},
    {"cloud_interconnect", 135},
    {"datacenter_fabric", 145},
};
constexpr std::pair<std::string_view, uint32_t> NETWORK_BOUNDARY_NAME_TO_INT[] = {
    {"external", 10},
    {"internal", 20},
};

template <size_t N>
uint32_t lookup(const std::pair<std::string_view, uint32_t> (&table)[N], std::string_view name) {
  for (const auto& [n, v] : table) {
    if (n == name) return v;
  }
  return 0;
}

}  // namespace

uint32_t ConnectivityTypeNameToInt(std::string_view name) {
  return lookup(CONNECTIVITY_TYPE_NAME_TO_INT, name);
}
uint32_t NetworkBoundaryNameToInt(std::string_view name) {
  return lookup(NETWORK_BOUNDARY_NAME_TO_INT, name);
}

}  // namespace flx::sqlrelay
