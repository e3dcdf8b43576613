// Cap'n Proto 0.9 with clang in C++20 mode. kj drops its `const char* == StringPtr` comparison
// when the compiler rewrites comparisons (C++20), counting on the reversed member operator==;
// clang 16 no longer uses a reversed operator== when the class also declares operator!=
// (P2468), so capnp/blob.h's `a == b.asString()` finds no candidate. Declared here, before any
// Cap'n Proto header, it is found again (g++ 12 needs none of this). Included by the compiler
// (-include) in the clang build only.
#pragma once

#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return b != StringPtr(a); }
}  // namespace kj
#endif
