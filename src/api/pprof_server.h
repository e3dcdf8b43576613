// The profiling HTTP server that runs beside the health port when PPROF_BIND_ADDR asks for it.
// Routes: "/debug/pprof/" (index), "/debug/pprof/cmdline", "/debug/pprof/profile" (CPU profile
// of ?seconds=N, default 30, at most 120, when the CPU profiler is linked),
// "/debug/pprof/symbol" and "/debug/pprof/trace" (no execution tracer here: 501).
// Served by cpp-httplib on the socket the health port's listen function binds; every accepted
// connection has TCP keep-alive with a 3-minute period. Library flx_api_pprof; only the entry
// links it.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/health.h"
#include "runtime/logger.h"

namespace flx::api {

// Fits runtime::HealthOptions::start_pprof: binds `address` through `listen`, logs "pprof
// listening at %s" and serves on a thread of its own until `stop`; a bind failure is logged
// ("Healthcheck pprof server listener error: %s") and nothing else happens.
void StartPprofServer(const runtime::HealthListenFunc& listen, const std::string& address,
                      runtime::Logger& log, std::stop_token stop);

// Serves the bytes of one connection through the profiling routes, in memory, and returns what
// is answered; the CPU profile route reads its query but takes no profile. The server is built
// once per process. For tests and the fuzz target.
std::string AnswerPprofRequests(std::string_view connection);

}  // namespace flx::api
