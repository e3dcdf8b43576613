// A line sent to the health port: the port's answer (status, or the command handler) and the
// client's reading of its route commands, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/route_cmd.h"
#include "runtime/health.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  static const flx::runtime::StatusReport status = [] { return std::string("GOOD\n"); };
  static const flx::runtime::HandleCmd cmd = [](std::string_view l) {
    flx::client::RouteCmd c = flx::client::ParseRouteCmd(l);
    switch (c.kind) {
      case flx::client::RouteCmd::UNKNOWN:
        return std::string("Unknown command\n");
      case flx::client::RouteCmd::INVALID:
        if (c.error.empty()) std::abort();
        return std::string("Invalid command\n");
      case flx::client::RouteCmd::ROUTE:
        break;
    }
    // An address was read: a route command, of the size its family has.
    if (l.rfind("show route ", 0) != 0 || c.Addr().size() != (c.v4 ? 4u : 16u)) std::abort();
    return std::string("No active rib");
  };
  std::string answer = flx::runtime::HealthAnswer(true, line, status, cmd);
  if (answer.empty()) std::abort();
  return 0;
}
