// The lines that outside input (the tagging service's frames, an HTTP client, a Kafka producer)
// can cause at will are runtime::LimitedLogs (runtime/log_limit.h) that let the first LINE_BURST
// of a minute through, then one summary with the count: the lines of one kind differ (ids,
// counts, errors), so the first few of a minute are worth reading.
#pragma once

namespace flx::tagging {

inline constexpr int LINE_BURST = 10;

}  // namespace flx::tagging
