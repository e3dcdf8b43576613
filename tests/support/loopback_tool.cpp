// The loopback helpers for tests written in shell:
//   flx_test_loopback reserve N      reserves N neighbouring ports (see FreeLoopbackPorts), prints
//                                    the first and holds them until it is killed or its parent
//                                    ends (an hour at most)
//   flx_test_loopback udp-read PORT  waits (30 s at most) until the UDP listener on PORT has read
//                                    every datagram that reached it; exit code 1 when it has not
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/loopback.h"

int main(int argc, char** argv) {
  std::string cmd = argc == 3 ? argv[1] : "";
  if (cmd == "reserve") {
    pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int port = flx::testsupport::FreeLoopbackPorts(std::atoi(argv[2]));
    if (port == 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    for (int i = 0; i < 3600 && ::getppid() == parent; i++) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
  }
  if (cmd == "udp-read") return flx::testsupport::WaitUdpRead(std::atoi(argv[2])) ? 0 : 1;
  std::fprintf(stderr, "usage: %s reserve N | udp-read PORT\n", argv[0]);
  return 2;
}
