// A TCP connection to a loopback port for fuzz targets that drive a server over a socket.
// Thousands of connections a second leave the local ports in TIME_WAIT: a connect that finds none
// free waits for one. A connect that waits for a full backlog is interrupted by libFuzzer's timer
// signal and goes on in the background: it is waited for. Neither is the server's fault, so
// neither ends the run. -1 only when no connection could be made in about ten seconds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace flx::fuzz {

inline int DialLoopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  for (int i = 0; i < 1000; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int r = -1;
      for (int w = 0; w < 100 && r <= 0; w++) r = ::poll(&p, 1, 100);
      socklen_t len = sizeof err;
      if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = EINTR;
    }
    if (err == 0) {
      int one = 1;  // pieces go out as they are written
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    if (err != EADDRNOTAVAIL && err != EAGAIN && err != EINTR) return -1;
    ::usleep(10000);
  }
  return -1;
}

}  // namespace flx::fuzz
