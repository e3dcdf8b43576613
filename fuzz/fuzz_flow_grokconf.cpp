// The syslog settings file (-syslog_conf): the input is the file, read from a memory file by the
// adaptor's own reader for device 42. A file that loads gives the device's grok patterns and
// expressions; every line of a small set of syslog texts is then decoded with them (each
// expression compiled on first use, every match within its limits), one record per text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "flow/syslog_adaptor.h"

namespace {

using namespace flx;

const char* const LINES[] = {
    "deny 10.1.1.1:80 -> 2001:db8::9 bytes=12x pkts=5 r=0.5",
    "allow 192.0.2.7:443 -> 198.51.100.2 bytes=1500 pkts=3",
    "Oct 11 22:14:15 gw sshd[4721]: Accepted password for root from 192.0.2.4 port 22 ssh2",
    "q w e r t y u",
    "<134>1 2026-12-16T11:14:05Z host app - - - message 42",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!",
};

struct Setup {
  runtime::Logger log{runtime::Level::Off};
  metrics::Registry registry;
  int fd = ::memfd_create("syslog_conf", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::unique_ptr<flow::Syslog> adaptor;

  Setup() {
    flow::ColumnMap m;
    for (int i = 0; i < 6; i++) {
      m["STR0" + std::to_string(i)] = 100 + i;
      m["INT0" + std::to_string(i)] = 200 + i;
    }
    m["INT64_00"] = 300;
    flow::SyslogOptions o;
    o.registry = &registry;
    adaptor = std::make_unique<flow::Syslog>(log, "1:dev:42", flow::NewCustomColumn(m), o);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  if (s->fd < 0) __builtin_trap();
  if (::ftruncate(s->fd, 0) != 0 || ::pwrite(s->fd, data, size, 0) != ssize_t(size))
    __builtin_trap();
  // What an earlier input set is let go first: no patterns, no expressions.
  if (s->adaptor->setGrok(std::map<std::string, std::string>{}, std::vector<std::string>{}, true))
    __builtin_trap();
  if (s->adaptor->parseConfig(42, s->path)) return 0;
  flow::ClientFlowControl ctl;
  for (const char* line : LINES) {
    auto res = s->adaptor->Decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line), std::strlen(line)), &ctl);
    if (!res.ok || res.records.size() != 1) __builtin_trap();
  }
  return 0;
}
