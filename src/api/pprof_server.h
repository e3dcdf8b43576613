// The profiling HTTP server that runs beside the health port when PPROF_BIND_ADDR asks for it.
// Routes: "/debug/pprof/" (index), "/debug/pprof/cmdline", "/debug/pprof/profile" (CPU profile
// of ?seconds=N, default 30, at most 120, when the CPU profiler is linked),
// "/debug/pprof/symbol" and "/debug/pprof/trace" (no execution tracer here: 501).
// Library flx_api_pprof; only the entry links it.
#pragma once

#include <stop_token>
#include <string>

#include "runtime/health.h"
#include "runtime/logger.h"

namespace flx::api {

// Fits runtime::HealthOptions::start_pprof: binds `address` through `listen`, logs "pprof
// listening at %s" and serves on a thread of its own until `stop`; a bind failure is logged
// ("Healthcheck pprof server listener error: %s") and nothing else happens.
void StartPprofServer(const runtime::HealthListenFunc& listen, const std::string& address,
                      runtime::Logger& log, std::stop_token stop);

// The answer for one request line's target (path and query), as a full HTTP/1.0 response.
// Exposed for tests.
std::string PprofResponse(const std::string& target, std::stop_token stop);

}  // namespace flx::api
