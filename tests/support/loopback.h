// Plain loopback helpers: TCP to a server of the test's, and free ports to bind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flx::testsupport {

// Connects to 127.0.0.1:port with a five-second receive timeout; -1 when refused.
int DialLoopback(int port);

// Raises this process's soft limit of open descriptors to `want` where the hard limit allows
// (never lowers it) and returns the soft limit then in force. A case that holds hundreds of
// connections sizes itself by it: machines differ in their limit (1 024 is common).
size_t RaiseOpenFileLimit(size_t want);

// Sends req (when not empty), closes the sending side when asked, and reads the answer to its
// end (a bounded number of reads); "<refused>" when nothing listens on the port.
std::string AskLoopback(int port, const std::string& req, bool close_write = false);

// What arrives on the connection up to the end of an HTTP answer's head (its blank line), in a
// bounded number of reads; less when the peer ends the stream first.
std::string ReadAnswerHead(int fd);

// A UDP socket bound to 127.0.0.1 on a port the kernel picks, its port in *port; -1 on failure.
int BindLoopbackUdp(uint16_t* port);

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

// `count` neighbouring loopback ports [p, p + count), each free for UDP and TCP, reserved for
// this process until it ends; p (even, for programs that hand out port pairs), or 0 when none
// could be had. A port found free and bound only
// later could be taken in between, and our programs bind with SO_REUSEPORT, so two of them given
// the same port would share its traffic without an error. Hence the ports come from below the
// kernel's ephemeral range, where neither bind(0) nor the source port of an outgoing connection
// lands, and each is claimed by an abstract unix socket named after it ("flx-test-port-N"), held
// open until the process ends: no other process that asks here gets it meanwhile.
int FreeLoopbackPorts(int count);

// One such port (free for UDP and TCP whatever `type` is); 0 when none could be had.
int FreeLoopbackPort(int type);

// Waits (bounded by `limit`) until no datagram waits in the receive queue of the UDP socket(s)
// bound to `port` (on 127.0.0.1 or any address): the listener has read every datagram that
// reached it. False when time ran out or no socket is bound to the port.
bool WaitUdpRead(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The bytes waiting to be read at the UDP socket(s) bound to the port (this network namespace's
// /proc/net/udp and udp6), or -1 when no socket is bound to it.
long UdpQueuedBytes(int port);

// Datagrams the kernel dropped at the UDP sockets bound to ports lo..hi (a full receive buffer),
// from /proc/net/udp and udp6.
long long UdpDrops(int lo, int hi);

}  // namespace flx::testsupport
