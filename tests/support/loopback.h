// Plain loopback helpers: TCP to a server of the test's, and free ports to bind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flx::testsupport {

// Connects to 127.0.0.1:port with a five-second receive timeout; -1 when refused.
int DialLoopback(int port);

// Sends req (when not empty), closes the sending side when asked, and reads the answer to its
// end (a bounded number of reads); "<refused>" when nothing listens on the port.
std::string AskLoopback(int port, const std::string& req, bool close_write = false);

// What arrives on the connection up to the end of an HTTP answer's head (its blank line), in a
// bounded number of reads; less when the peer ends the stream first.
std::string ReadAnswerHead(int fd);

// Whether 127.0.0.1:port can be bound for `type` (SOCK_DGRAM or SOCK_STREAM) right now.
bool LoopbackPortFree(int type, int port);

// Sends datagrams to 127.0.0.1:port from one socket bound to the source address `from` (any
// 127/8 address), in order.
class UdpSender {
 public:
  explicit UdpSender(int port, const char* from = "127.0.0.1");
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  bool Send(const std::vector<uint8_t>& d);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port the kernel hands out for `type`, free at the time of asking (another program
// may take it before the caller binds it); 0 when none could be had.
int FreeLoopbackPort(int type);

}  // namespace flx::testsupport
