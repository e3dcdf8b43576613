#include "flow/dscp.h"

namespace flx::flow {

namespace {

// One bit per ToS value 0..255: set when the value is in the table.
struct DscpBits {
  uint64_t words[4] = {};
  constexpr DscpBits() {
    for (uint32_t t : TOS_TO_DSCP) words[t >> 6] |= uint64_t{1} << (t & 63);
  }
};
constexpr DscpBits BITS;

}  // namespace

std::optional<uint32_t> TosToDscp(uint32_t tos) {
  if (tos > 255 || !((BITS.words[tos >> 6] >> (tos & 63)) & 1)) return std::nullopt;
  return tos >> 2;
}

}  // namespace flx::flow
