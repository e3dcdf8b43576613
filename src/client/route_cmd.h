// The commands the client takes on its health port: "show route ADDR" and "show route rd RD ADDR",
// ADDR an IPv4 or IPv6 address with an optional "/BITS". The line is outside text: it is read
// here, apart from the route tables that answer it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace flx::client {

struct RouteCmd {
  enum Kind { ROUTE, UNKNOWN, INVALID } kind = UNKNOWN;
  std::string rd;     // empty: none given
  std::string error;  // INVALID: why
  bool v4 = false;    // an IPv4 address written in IPv6 notation is taken as IPv4
  std::array<uint8_t, 16> addr{};
  std::span<const uint8_t> Addr() const { return {addr.data(), v4 ? size_t{4} : size_t{16}}; }
};

RouteCmd ParseRouteCmd(std::string_view line);

}  // namespace flx::client
