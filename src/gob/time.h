// A point in time as the stream carries it: seconds since 0001-01-01 00:00:00 UTC and
// nanoseconds. The zero value is that first instant, which also stands for "no time" (a struct
// field holding it is not sent). On the wire a point in time encodes itself into 15 bytes:
// version 1, seconds (8 bytes, big-endian), nanoseconds (4), zone offset in minutes (2; -1 for
// UTC). Version 2 adds one byte of offset seconds; both are read.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace flx::gob {

struct Time {
  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t UNIX_TO_INTERNAL = 62135596800;

  int64_t sec = 0;
  int32_t nsec = 0;  // 0 .. 999999999

  bool IsZero() const { return sec == 0 && nsec == 0; }
  int64_t Unix() const { return sec - UNIX_TO_INTERNAL; }

  static Time FromUnix(int64_t unixSec, int32_t nsec = 0) {
    return {unixSec + UNIX_TO_INTERNAL, nsec};
  }
  static Time FromTimePoint(runtime::TimePoint t);
  // The same instant on the system clock; times outside its range are clamped to it.
  runtime::TimePoint ToTimePoint() const;

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  // The date and time of day in UTC, and back (fields outside their ranges carry over).
  Civil ToCivil() const;
  static Time FromCivil(const Civil& c, int32_t nsec = 0);
  // "2006-01-02 15:04:05.999999999 +0000 UTC": trailing zeros of the fraction dropped, no
  // fraction for whole seconds.
  std::string String() const;
  // The 15-byte form.
  std::string MarshalBinary() const;
  static runtime::Result<Time> UnmarshalBinary(std::string_view b);

  friend auto operator<=>(const Time&, const Time&) = default;
};

}  // namespace flx::gob
