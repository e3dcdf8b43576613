// The ToS values that yield a DSCP, shared by the v5, IPFIX/v9 and sFlow adaptors. Only the code
// points listed here give a DSCP; a ToS byte with an ECN bit set gives none.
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

}  // namespace flx::flow
