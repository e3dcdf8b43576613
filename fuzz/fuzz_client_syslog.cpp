// Syslog framing and parsing: the first byte picks the datagram path or the TCP stream path
// (fed in pieces whose sizes come from the input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/listen/syslog.h"

using namespace flx::client::listen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto p = ParseSyslog(in, "127.0.0.1:1");
    if (p.ok()) {
      bool has3164 = SyslogText(*p, "content") != nullptr;
      bool has5424 = SyslogText(*p, "message") != nullptr;
      if (has3164 == has5424) __builtin_trap();
    }
    return 0;
  }
  SyslogFramer f(1024);
  size_t step = (data[0] >> 1) + 1;
  for (size_t i = 0; i < in.size(); i += step) {
    f.Feed(in.substr(i, step));
    for (int k = 0; k < 10000; k++) {
      auto m = f.Next();
      if (!m) break;
      if (m->size() > 1024) __builtin_trap();
      ParseSyslog(*m).Ignore();  // a refusal is as good as a parse here: crashes are sought
    }
  }
  return 0;
}
