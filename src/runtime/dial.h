// Outgoing connections: one connect with a time-out and a stop request, for every dialer of the
// process (metrics sinks, the SQL relay client, the TCP relay delivery). Names are resolved by
// the callers, each its own way; the dialer takes a socket address.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <stop_token>

#include "runtime/result.h"
#include "runtime/reuse.h"

namespace flx::runtime {

// The mode of a dialed socket; the connect itself is always non-blocking.
enum class DialMode { Blocking, NonBlocking };

// Connects a socket of the address's family and the given type (SOCK_STREAM or SOCK_DGRAM) to
// addr, close-on-exec, within the timeout (zero or less leaves only a connect that completes at
// once). A stop request ends the connect at once: without a stop source behind the token (the
// default) the wait is one poll, with one it is polled in 100 ms slices. Errors read
// "dial tcp 192.0.2.1:80: connect: connection refused", "dial tcp ...: i/o timeout",
// "dial tcp ...: operation was canceled" and "dial tcp ...: socket: ..." ("udp" for datagram
// sockets, "unix /path" for unix sockets). A unix listener whose queue is full refuses at once
// ("resource temporarily unavailable").
Result<OwnedFd> Dial(const sockaddr* addr, socklen_t len, int socktype,
                     std::chrono::steady_clock::duration timeout, std::stop_token stop = {},
                     DialMode mode = DialMode::Blocking);

}  // namespace flx::runtime
