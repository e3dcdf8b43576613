// Values fixed when the executable is built, for the version banner, the User-Agent of HTTP
// requests, the status text and the metric tags: one source for all of them.
//
// The values come from a header that the build regenerates whenever the commit or the state of
// the working tree changes (src/runtime/buildinfo.cmake). Only executables that link the
// flx_buildinfo object library (flxclient) carry them; everything else (tests, tools,
// benchmarks) sees the fixed development values of buildinfo.cpp, so a new build date relinks
// one binary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flx::runtime {

struct BuildInfo {
  std::string_view commit;        // the commit hash (40 hex digits), "unknown" outside git
  std::string_view host;          // kernel release, machine architecture, toolchain and version
  std::string_view distribution;  // the build host's distribution name and version
  std::string_view date;          // local build time with zone: "2026-12-15 03:45:01 +0000 UTC"
  std::string_view version;       // the project version ("0.1.0")
  int64_t time;                   // the build time in seconds since the epoch
};

const BuildInfo& Build();

// The build time in UTC as "YYYY-MM-DD-HH-MM-SS", "/", then the commit hash.
std::string BuildVersionTag();

// The start of every User-Agent the agent sends: "Morvex: <commit> Built on <host>
// <distribution> (<date>)".
const std::string& UserAgentBase();

}  // namespace flx::runtime
