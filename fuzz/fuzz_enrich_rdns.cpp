// Reverse-DNS replies: the input read as one reply (its first two bytes taken as the query id),
// then sent as the datagrams a DNS server on loopback answers a real lookup with. A name that
// comes back is a valid host name in lower case; a lookup ends with the first reply to its own
// query (a stand-in answer closes every input, so no lookup waits for its time-out).
//
// Input: one flag byte (bit 0: look up an IPv6 address), then datagrams, each one byte (bit 0:
// its first two bytes become the query's id), a two-byte big-endian length and its bytes; the
// last one takes what is left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "enrich/rdns.h"
#include "lsan_thread_start.h"

namespace {

using namespace flx::enrich;

struct Datagram {
  bool ownId = false;
  std::string bytes;
};

// A DNS server on loopback: answers each query with the datagrams of the current input and then
// an NXDOMAIN reply to it.
struct Server {
  int fd = -1;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<Datagram> answer;
  std::thread th;

  Server() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) __builtin_trap();
    socklen_t l = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
    port = ntohs(sa.sin_port);
    th = std::thread([this] { serve(); });
  }

  void serve() {
    uint8_t q[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      std::vector<Datagram> a;
      {
        std::lock_guard g(mu);
        a = answer;
      }
      for (Datagram& d : a) {
        if (d.ownId && d.bytes.size() >= 2) {
          d.bytes[0] = char(q[0]);
          d.bytes[1] = char(q[1]);
        }
        (void)::sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       fl);
      }
      // NXDOMAIN to the query: the question echoed, no answer.
      std::string nx(reinterpret_cast<const char*>(q), size_t(n));
      nx[2] = char(0x81);
      nx[3] = char(0x83);
      (void)::sendto(fd, nx.data(), nx.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
};

void checkName(LookupResult r, const std::string& name) {
  if (r != LookupResult::Name) return;
  if (!ValidHostName(name)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server;  // lives as long as the process
  static Resolver* resolver =
      new Resolver(htonl(INADDR_LOOPBACK), server->port, std::chrono::milliseconds(2000));
  if (size == 0) return 0;

  // The whole input as one reply.
  std::string name;
  std::span<const uint8_t> all(data + 1, size - 1);
  const uint16_t id = all.size() >= 2 ? uint16_t(all[0] << 8 | all[1]) : 0;
  checkName(ParsePTRReply(all, id, &name), name);

  std::vector<Datagram> answer;
  for (size_t at = 1; at < size && answer.size() < 20;) {
    Datagram d;
    d.ownId = data[at] & 1;
    at++;
    size_t n = size - at;
    if (n >= 2) {
      n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
      at += 2;
    }
    d.bytes.assign(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    answer.push_back(std::move(d));
  }
  {
    std::lock_guard g(server->mu);
    server->answer = std::move(answer);
  }
  const uint8_t v4[4] = {192, 0, 2, 1};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::span<const uint8_t> addr =
      data[0] & 1 ? std::span<const uint8_t>(v6) : std::span<const uint8_t>(v4);
  name.clear();
  LookupResult r = resolver->LookupAddr(addr, &name);
  checkName(r, name);
  if (r == LookupResult::Name) {
    for (char c : name)
      if (std::isupper(static_cast<unsigned char>(c))) __builtin_trap();
  }
  return 0;
}
