// Addresses as text, the one printer every module uses: IPv6 in RFC 5952's canonical form
// (lower-case hex, the longest run of two or more zero groups as "::", the first of equal runs,
// IPv4-mapped addresses as "::ffff:a.b.c.d"). glibc's inet_ntop differs for some addresses
// (it prints ::a00:0 as ::10.0.0.0), which is why it is not used where the text is compared or
// posted.
#pragma once

#include <cstdint>
#include <string>

namespace flx::runtime {

// The 16 bytes at b (network order) as IPv6 text.
std::string IPv6Text(const uint8_t* b);

// The 4 bytes at b (network order) as dotted decimal.
std::string IPv4Text(const uint8_t* b);

}  // namespace flx::runtime
