#include "tagging/flex_ip.h"

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/json_read.h"
#include "runtime/format.h"

namespace flx::tagging {

namespace {

constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isMapped(const uint8_t* b) { return std::memcmp(b, MAPPED_PREFIX, 12) == 0; }

std::atomic<uint64_t> refusedTexts{0};

}  // namespace

bool AppendNetworkText(std::string_view text, std::vector<prefix::IPNet>& nets) {
  auto n = prefix::ParseCIDR(text);
  if (!n.ok()) {
    refusedTexts.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  nets.push_back(std::move(n.value()));
  return true;
}

uint64_t RefusedNetworkTexts() { return refusedTexts.load(std::memory_order_relaxed); }

ClientFlexIPAddresses::ClientFlexIPAddresses(std::vector<prefix::IPNet> nets)
    : nets_(std::move(nets)) {
  normalize();
}

// The family, address and mask of each network as the test reads them. An address of 16 bytes in
// IPv4-mapped form is IPv4; a 16-byte mask goes with an IPv4 address by its last 4 bytes; a
// 4-byte mask goes only with an IPv4 address. Anything else contains nothing.
void ClientFlexIPAddresses::normalize() {
  tests_.clear();
  tests_.reserve(nets_.size());
  for (const prefix::IPNet& n : nets_) {
    Net t;
    const uint8_t* ip = n.IP.data();
    size_t ipLen = n.IP.size();
    if (ipLen == 16 && isMapped(ip)) ip += 12, ipLen = 4;
    if (ipLen != 4 && ipLen != 16) continue;
    const uint8_t* mask = n.Mask.data();
    if (n.Mask.size() == 16 && ipLen == 4) {
      mask += 12;
    } else if (n.Mask.size() != ipLen) {
      continue;
    }
    t.family = ipLen == 4 ? 4 : 6;
    for (size_t i = 0; i < ipLen; i++) {
      t.mask[i] = mask[i];
      t.net[i] = uint8_t(ip[i] & mask[i]);
    }
    tests_.push_back(t);
  }
}

bool ClientFlexIPAddresses::AnyContains(std::span<const uint8_t> a) const {
  if (a.size() != TYPED_ADDRESS_BYTES) return false;
  const uint8_t* addr = a.data() + 1;
  uint8_t family;
  if (a[0] == 4) {
    family = 4;
  } else if (a[0] == 6) {
    family = 6;
    if (isMapped(addr)) addr += 12, family = 4;
  } else {
    return false;
  }
  const size_t len = family == 4 ? 4 : 16;
  for (const Net& n : tests_) {
    if (n.family != family) continue;
    size_t i = 0;
    while (i < len && (addr[i] & n.mask[i]) == n.net[i]) i++;
    if (i == len) return true;
  }
  return false;
}

runtime::Result<std::string> ClientFlexIPAddresses::MarshalJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!nets_.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const prefix::IPNet& n : nets_) list.push_back(n.String());
    j["ip_cidrs"] = std::move(list);
  }
  return j.dump();
}

runtime::Error ClientFlexIPAddresses::UnmarshalJSON(std::string_view text) {
  auto doc = api::json::Parse(text);
  if (!doc.ok()) return doc.error();
  std::vector<std::string> cidrs;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return runtime::Errorf("json: cannot unmarshal %s into ClientFlexIPAddresses",
                             std::string(doc->type_name()));
    }
    api::json::Reader r(*doc, "ClientFlexIPAddresses");
    r.StringList("ip_cidrs", &cidrs);
    if (!r.ok()) return r.error();
  }
  *this = NewClientFlexIPAddressesFromStrs(cidrs);
  return {};
}

std::shared_ptr<const ClientFlexIPAddresses> NewClientFlexIPAddressesOrNil(
    const google::protobuf::RepeatedPtrField<FlexIPAddress>& list) {
  if (list.empty()) return nullptr;
  std::vector<prefix::IPNet> nets;
  nets.reserve(size_t(list.size()));
  for (const FlexIPAddress& e : list) {
    nets.push_back(prefix::IPNet{std::vector<uint8_t>(e.ip().begin(), e.ip().end()),
                                 std::vector<uint8_t>(e.ipmask().begin(), e.ipmask().end())});
  }
  return std::make_shared<const ClientFlexIPAddresses>(std::move(nets));
}

}  // namespace flx::tagging
