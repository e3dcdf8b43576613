// Runs the Go test peer of the stream encoding (tests/gob/peer/main.go, built by the gob tests'
// CMakeLists when a Go toolchain is installed).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace flx::testsupport {

inline std::string GobPeerPath() { return FLX_GOBPEER; }
inline bool GobPeerBuilt() { return ::access(FLX_GOBPEER, X_OK) == 0; }

// Runs "gobpeer <verb> <kind>" with `input` on its standard input; its standard output goes
// to *output. False when it exits with a failure.
inline bool RunGobPeer(const std::string& verb, const std::string& kind, const std::string& input,
                       std::string* output) {
  char tmpl[] = "/tmp/flx-gobpeer-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return false;
  ::close(fd);
  {
    std::ofstream f(tmpl, std::ios::binary);
    f << input;
  }
  std::string cmd = "'" + GobPeerPath() + "' " + verb + " " + kind + " < " + tmpl;
  FILE* p = ::popen(cmd.c_str(), "r");
  output->clear();
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  }
  int rc = p ? ::pclose(p) : -1;
  ::unlink(tmpl);
  return rc == 0;
}

}  // namespace flx::testsupport
