// The relay's sockets. The server listens only where no other host can reach it: a loopback
// TCP address ("127.0.0.1:20017", "[::1]:20017", "localhost:20017") or a unix socket
// ("unix:/path", created with mode 0600).
#pragma once

#include <string>
#include <string_view>

#include "gob/io.h"
#include "runtime/result.h"
#include "runtime/reuse.h"

namespace flx::sqlrelay {

inline constexpr std::string_view UNIX_PREFIX = "unix:";

struct RelayListener {
  runtime::OwnedFd fd;
  std::string address;   // the resolved address, or the unix socket's path with its prefix
  std::string unixPath;  // removed when the listener closes
};

// Resolves and listens. The error texts are those of the relay server: "Error resolving TCP
// address '%s', for Postgres query proxying: %s" and "Error listening on %s: %s"; a
// non-loopback address is refused with the second.
runtime::Result<RelayListener> ListenRelay(std::string_view address);

// Whether a host text is a literal loopback address (127.0.0.0/8, ::1, ::ffff:127.x).
bool IsLoopbackLiteral(const std::string& host);

// Connects to a relay address (either form) before the deadline; a TCP address only when every
// address it resolves to is a loopback one.
runtime::Result<runtime::OwnedFd> DialRelay(std::string_view address, gob::Deadline deadline);

}  // namespace flx::sqlrelay
