// Plain TCP helpers for tests that talk to a server of theirs on loopback.
#pragma once

#include <string>

namespace flx::testsupport {

// Connects to 127.0.0.1:port with a five-second receive timeout; -1 when refused.
int DialLoopback(int port);

// Sends req (when not empty), closes the sending side when asked, and reads the answer to its
// end (a bounded number of reads); "<refused>" when nothing listens on the port.
std::string AskLoopback(int port, const std::string& req, bool close_write = false);

}  // namespace flx::testsupport
