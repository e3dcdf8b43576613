// Header fields the v5, IPFIX/v9 and sFlow adaptors read alike: the ToS values that yield a DSCP
// (only the code points listed here give one; a ToS byte with an ECN bit set gives none), and the
// network mask of an IPv4 route prefix length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace flx::flow {

// The ToS values of the table, each yielding its value shifted right by two.
inline constexpr std::array<uint32_t, 26> TOS_TO_DSCP = {
    0,  4,   8,   12,  16,  32,  40,  48,  56,  64,  72,  80,  88,
    96, 104, 112, 120, 128, 136, 144, 152, 160, 176, 184, 192, 224};

// The DSCP of a ToS value; none when the value is not in the table.
std::optional<uint32_t> TosToDscp(uint32_t tos);

// The network mask of an IPv4 prefix length of 0 to 32.
constexpr uint32_t PrefixMask4(uint32_t len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

}  // namespace flx::flow
