// What the launcher and sender tests share: the stub child's directory and its records.
#pragma once

#include <string>
#include <vector>

#include "support/peer_harness.h"
#include "support/process.h"
#include "test_device.h"

namespace flx::proxy::testing {

class StubDir {
 public:
  StubDir() : dir_("flx_proxy_stub") {}
  std::string Path() const { return dir_.path.string(); }
  // The stub's command for a device (the launcher adds host, port and type).
  ChildCommand Command(std::vector<std::string> env = {}) const {
    ChildCommand c;
    c.path = FLX_STUB_CHILD;
    c.env = {"STUB_CHILD_DIR=" + Path()};
    c.env.insert(c.env.end(), env.begin(), env.end());
    return c;
  }
  std::vector<std::string> Lines(int port, const char* what) const {
    std::string s = testsupport::Slurp(Path() + "/" + std::to_string(port) + what);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
      size_t nl = s.find('\n', at);
      if (nl == std::string::npos) break;
      out.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  size_t Starts(int port) const { return Lines(port, ".starts").size(); }
  void Exit(int port, int code) const {
    std::string tmp = Path() + "/" + std::to_string(port) + ".exit.tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    fprintf(f, "%d\n", code);
    fclose(f);
    rename(tmp.c_str(), (Path() + "/" + std::to_string(port) + ".exit").c_str());
  }
  // The datagrams received, as hex.
  std::vector<std::string> Datagrams(int port) const {
    std::vector<std::string> out;
    for (auto& l : Lines(port, ".dgrams")) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

inline std::string Hex(std::string_view s) {
  static const char* H = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += H[c >> 4];
    o += H[c & 15];
  }
  return o;
}

}  // namespace flx::proxy::testing
