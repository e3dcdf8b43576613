// Text helpers of the decoders: local times as Go prints them, addresses, hex dumps, and the
// debug line loggers switched on by NETFLOWDEBUG.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/format.h"

namespace flx::netflow::text {

// "2006-01-02 15:04:05.999999999 -0700 MST" in the host's local zone (fraction trimmed).
std::string GoTime(int64_t sec, int64_t nsec);
// Dotted decimal for 4 bytes, the usual IPv6 text for 16, otherwise "?" followed by hex.
std::string IPString(std::span<const uint8_t> b);
// Appends two lower-case hex digits per byte, with sep between bytes unless it is '\0'.
void AppendHex(std::string& out, std::span<const uint8_t> b, char sep = '\0');
// The canonical hex-and-text dump, 16 bytes a line.
std::string HexDump(std::span<const uint8_t> b);

// True when NETFLOWDEBUG was non-empty at start (read once).
bool DebugEnabled();

// One debug line on standard error: prefix, local time of day with microseconds, a blank, the
// message; a newline is added when missing. The line is written whole.
void DebugLine(std::string_view prefix, std::string_view message);

template <typename... Args>
void Debugf(std::string_view prefix, std::string_view format, const Args&... args) {
  if (!DebugEnabled()) return;
  DebugLine(prefix, runtime::Sprintf(format, args...));
}
// Writes text to standard error as it is.
void RawStderr(std::string_view s);

}  // namespace flx::netflow::text
