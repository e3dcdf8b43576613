// Which senders count as this host: control messages are honoured only from them.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string_view>

#include "client/raw/relay.h"

namespace flx::client::listen {

using LocalPredicate = std::function<bool(const raw::Peer&)>;

// A peer from a sockaddr; family 0 when the address is of another kind. IPv4-mapped IPv6
// addresses become IPv4.
raw::Peer PeerOf(const sockaddr* sa, socklen_t len);
// A peer from an address text ("1.2.3.4", "::1"); family 0 when it does not parse.
raw::Peer PeerOfText(std::string_view ip, uint16_t port = 0);

// True for loopback addresses and for the addresses of this host's interfaces (re-read at most
// every 30 s when an unknown address is asked about).
bool IsLocalAddress(const raw::Peer& p);

}  // namespace flx::client::listen
