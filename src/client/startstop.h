// Two small helpers of shutdown paths: LogStartStop brackets a step with "CALL" and "DONE"
// lines, SleepContext waits for a duration unless the context ends first.
#pragma once

#include <stop_token>
#include <string_view>
#include <utility>

#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

// Logs "CALL name", runs op, logs "DONE name" on every way out (an exception goes on to the
// caller after the DONE line).
template <typename Op>
void LogStartStop(runtime::Logger& log, std::string_view name, Op&& op) {
  static constexpr std::string_view prefix = "[LogStartStop] ";
  log.Infof(prefix, "CALL %s", name);
  struct done {
    runtime::Logger& log;
    std::string_view name;
    ~done() { log.Infof(prefix, "DONE %s", name); }
  } guard{log, name};
  std::forward<Op>(op)();
}

// Waits until d has passed (no error) or ctx is stopped ("context canceled").
inline runtime::Error SleepContext(std::stop_token ctx, runtime::Duration d,
                                   runtime::Clock& clock = runtime::SystemClock()) {
  if (ctx.stop_requested()) return runtime::Error("context canceled");
  if (clock.SleepFor(d, ctx)) return {};
  return runtime::Error("context canceled");
}

}  // namespace flx::client
