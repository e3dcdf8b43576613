// FLX_ASAN is 1 in a build under AddressSanitizer and 0 elsewhere: g++ says so with
// __SANITIZE_ADDRESS__, clang only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FLX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLX_ASAN 1
#endif
#endif
#ifndef FLX_ASAN
#define FLX_ASAN 0
#endif
