#include "gob/time.h"

#include <chrono>
#include <limits>

#include "runtime/format.h"

namespace flx::gob {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// A proleptic Gregorian date to days since 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::FromTimePoint(runtime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = floorDiv(ns, 1000000000);
  return FromUnix(s, static_cast<int32_t>(ns - s * 1000000000));
}

runtime::TimePoint Time::ToTimePoint() const {
  using std::chrono::nanoseconds;
  constexpr int64_t maxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t u = Unix();
  if (u > maxSec) u = maxSec;
  if (u < -maxSec) u = -maxSec;
  return runtime::TimePoint(
      std::chrono::duration_cast<runtime::TimePoint::duration>(nanoseconds(u * 1000000000 + nsec)));
}

Time::Civil Time::ToCivil() const {
  int64_t u = Unix();
  int64_t days = floorDiv(u, 86400);
  int64_t rem = u - days * 86400;
  Civil c{};
  unsigned m, d;
  civilFromDays(days, &c.year, &m, &d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

Time Time::FromCivil(const Civil& c, int32_t nsec) {
  int64_t days =
      daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  return FromUnix(days * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second, nsec);
}

std::string Time::String() const {
  Civil c = ToCivil();
  std::string out = runtime::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                                     c.hour, c.minute, c.second);
  if (nsec != 0) {
    std::string frac = runtime::Sprintf("%09d", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += " +0000 UTC";
  return out;
}

std::string Time::MarshalBinary() const {
  std::string b(15, '\0');
  b[0] = 1;
  for (int i = 0; i < 8; ++i)
    b[1 + i] = static_cast<char>(static_cast<uint64_t>(sec) >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i)
    b[9 + i] = static_cast<char>(static_cast<uint32_t>(nsec) >> (24 - 8 * i));
  b[13] = static_cast<char>(0xff);  // offset -1: UTC
  b[14] = static_cast<char>(0xff);
  return b;
}

runtime::Result<Time> Time::UnmarshalBinary(std::string_view b) {
  if (b.empty()) return runtime::Error("Time.UnmarshalBinary: no data");
  if (b[0] != 1 && b[0] != 2) return runtime::Error("Time.UnmarshalBinary: unsupported version");
  if (b.size() != (b[0] == 1 ? 15u : 16u))
    return runtime::Error("Time.UnmarshalBinary: invalid length");
  auto u = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(b[i])); };
  uint64_t s = 0;
  for (size_t i = 1; i <= 8; ++i) s = s << 8 | u(i);
  uint32_t ns = 0;
  for (size_t i = 9; i <= 12; ++i) ns = ns << 8 | static_cast<uint32_t>(u(i));
  if (ns >= 1000000000) return runtime::Error("Time.UnmarshalBinary: invalid nanoseconds");
  return Time{static_cast<int64_t>(s), static_cast<int32_t>(ns)};
}

}  // namespace flx::gob
