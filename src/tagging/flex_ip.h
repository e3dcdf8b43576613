// A tag's parsed list of networks for one address criterion (a flexible address column or the
// next hop), with the containment test of a flow's typed address.
//
// Typed address: 17 bytes, byte 0 the family (4 or 6), bytes 1 to 16 the address (an IPv4
// address in bytes 1 to 4, most significant first). Any other length is no address.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prefix/address.h"
#include "runtime/result.h"
#include "tagging/flow_tag.pb.h"

namespace flx::tagging {

inline constexpr size_t TYPED_ADDRESS_BYTES = 17;

class ClientFlexIPAddresses {
 public:
  ClientFlexIPAddresses() = default;
  explicit ClientFlexIPAddresses(std::vector<prefix::IPNet> nets);

  // The networks, in order: an address and a mask of the same family as received (nothing is
  // checked here; a network of sizes no address can have contains nothing).
  const std::vector<prefix::IPNet>& IPNets() const { return nets_; }
  bool IsSet() const { return !nets_.empty(); }

  // An empty list contains everything (also bytes that are no typed address). Otherwise: false
  // for anything but 17 bytes of family 4 or 6; true when some network contains the address
  // (address and network masked alike are equal; an IPv4 address and its IPv4-mapped IPv6 form
  // are the same address; otherwise the families must agree).
  bool Contains(std::span<const uint8_t> typedAddress) const {
    return nets_.empty() || AnyContains(typedAddress);
  }
  // As Contains, but an empty list contains nothing (a criterion whose texts all failed to parse).
  bool AnyContains(std::span<const uint8_t> typedAddress) const;

  // {"ip_cidrs": ["10.0.0.0/8", ...]}; the key is left out when the list is empty. A mask that
  // is not a prefix is written as hexadecimal digits after the slash.
  runtime::Result<std::string> MarshalJSON() const;
  // Reads {"ip_cidrs": [texts]}: the list becomes the networks of the texts that parse in
  // address/length notation (the others are skipped). A JSON error is returned and leaves the
  // list as it was.
  runtime::Error UnmarshalJSON(std::string_view json);

 private:
  // One network in the form the test reads: the family and the masked address and mask bytes
  // (IPv4 in the first 4 bytes).
  struct Net {
    uint8_t family = 0;  // 4 or 6
    uint8_t net[16] = {};
    uint8_t mask[16] = {};
  };
  void normalize();

  std::vector<prefix::IPNet> nets_;
  std::vector<Net> tests_;  // the networks that can contain an address, in order
};

// Appends the network of a text in address/length notation to `nets`; false (and counted in
// RefusedNetworkTexts) when the text does not parse, a bare address included.
bool AppendNetworkText(std::string_view text, std::vector<prefix::IPNet>& nets);
// Network texts of tags skipped so far in the process because they do not parse.
uint64_t RefusedNetworkTexts();

// Each text parsed in address/length notation (a bare address is skipped, as is any text that
// does not parse), in text order. Texts: any range of strings or string views.
template <typename Texts>
ClientFlexIPAddresses NewClientFlexIPAddressesFromStrs(const Texts& texts) {
  std::vector<prefix::IPNet> nets;
  for (const auto& t : texts) AppendNetworkText(std::string_view(t), nets);
  return ClientFlexIPAddresses(std::move(nets));
}

// None for an empty list; otherwise one network per entry, its IP and IPMask taken as they are
// (IsIPv4 is not read).
std::shared_ptr<const ClientFlexIPAddresses> NewClientFlexIPAddressesOrNil(
    const google::protobuf::RepeatedPtrField<FlexIPAddress>& list);

}  // namespace flx::tagging
