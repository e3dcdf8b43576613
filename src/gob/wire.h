// The scalar layer of the typed-record stream encoding: unsigned and signed integers, floats and
// counted byte strings, and the ids of the types every stream knows without a description.
//
//   unsigned  < 128: one byte; else one byte holding minus the byte count (1..8), then the
//             value's minimal big-endian bytes.
//   signed    the unsigned encoding of (i << 1), or of (~i << 1) | 1 for a negative i.
//   float     the 64-bit IEEE pattern with its bytes reversed, as an unsigned.
//   bytes     an unsigned count, then the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flx::gob {

// Type ids known to both ends of every stream.
inline constexpr int64_t ID_BOOL = 1;
inline constexpr int64_t ID_INT = 2;
inline constexpr int64_t ID_UINT = 3;
inline constexpr int64_t ID_FLOAT = 4;
inline constexpr int64_t ID_BYTES = 5;
inline constexpr int64_t ID_STRING = 6;
inline constexpr int64_t ID_COMPLEX = 7;
inline constexpr int64_t ID_INTERFACE = 8;
// The first id a stream may define; below it every id is reserved.
inline constexpr int64_t FIRST_USER_ID = 65;

inline void PutUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char buf[8];
  int n = 0;
  while (v != 0) {
    buf[7 - n] = static_cast<char>(v & 0xff);
    v >>= 8;
    ++n;
  }
  out.push_back(static_cast<char>(-n));
  out.append(buf + 8 - n, n);
}

inline void PutInt(std::string& out, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  PutUint(out, u);
}

inline uint64_t FloatBits(double f) {
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(f));
  __builtin_memcpy(&bits, &f, sizeof(bits));
  return __builtin_bswap64(bits);
}

inline double BitsFloat(uint64_t u) {
  uint64_t bits = __builtin_bswap64(u);
  double f;
  __builtin_memcpy(&f, &bits, sizeof(f));
  return f;
}

inline void PutFloat(std::string& out, double f) { PutUint(out, FloatBits(f)); }

inline void PutBytes(std::string& out, std::string_view b) {
  PutUint(out, b.size());
  out.append(b);
}

inline int64_t UintToInt(uint64_t u) {
  int64_t i = static_cast<int64_t>(u >> 1);
  return (u & 1) ? ~i : i;
}

// Frames one message: its byte count, then the bytes.
inline void AppendMessage(std::string& out, std::string_view msg) {
  PutUint(out, msg.size());
  out.append(msg);
}

}  // namespace flx::gob
