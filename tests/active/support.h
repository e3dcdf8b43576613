// Shared by the active-measurement tests: the device dictionary they assume, a view of a
// measurement record by column name, the queue readers and the log capture.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "active/active.h"
#include "flow/columns.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/process.h"

namespace flx::active::test {

inline flow::ColumnMap Dictionary() {
  flow::ColumnMap m{{"APP_PROTOCOL", 1}};
  char b[16];
  for (int i = 0; i <= 8; i++) snprintf(b, sizeof(b), "INT%02d", i), m[b] = 100 + i;
  for (int i = 0; i <= 9; i++) snprintf(b, sizeof(b), "INT64_%02d", i), m[b] = 200 + i;
  for (int i = 0; i <= 2; i++) snprintf(b, sizeof(b), "STR%02d", i), m[b] = 300 + i;
  return m;
}

// One record as the tests read it: fixed fields and custom values by column name.
struct Rec {
  uint64_t inBytes = 0, inPkts = 0, outBytes = 0, outPkts = 0;
  uint32_t protocol = 0, sampleRate = 0;
  bool sampleAdj = false;
  std::string src, dst;  // addresses as text, empty when not set
  std::map<std::string, uint64_t> num;
  std::map<std::string, std::string> text;
  size_t customs = 0;
};

inline std::string v4Text(uint32_t a) {
  uint32_t n = htonl(a);
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &n, t, sizeof t);
  return t;
}

inline Rec Read(const record::FLX& r, const flow::ColumnMap& dict = Dictionary()) {
  std::map<uint32_t, std::string> names;
  for (const auto& [k, v] : dict) names[v] = k;
  Rec x;
  x.inBytes = r.InBytes(), x.inPkts = r.InPkts(), x.outBytes = r.OutBytes();
  x.outPkts = r.OutPkts(), x.protocol = r.Protocol(), x.sampleRate = r.SampleRate();
  x.sampleAdj = r.SampleAdj();
  if (r.Ipv4SrcAddr()) x.src = v4Text(r.Ipv4SrcAddr());
  if (r.Ipv4DstAddr()) x.dst = v4Text(r.Ipv4DstAddr());
  char t[INET6_ADDRSTRLEN];
  if (r.Ipv6SrcAddr().size() == 16)
    x.src = inet_ntop(AF_INET6, r.Ipv6SrcAddr().data(), t, sizeof t);
  if (r.Ipv6DstAddr().size() == 16)
    x.dst = inet_ntop(AF_INET6, r.Ipv6DstAddr().data(), t, sizeof t);
  for (const record::Custom& c : r.Custom().ToArray()) {
    x.customs++;
    auto it = names.find(c.Id());
    std::string n = it == names.end() ? std::to_string(c.Id()) : it->second;
    record::CustomValue v = c.Value();
    switch (v.Which()) {
      case record::CustomValue_Which::UINT32_VAL:
        x.num[n] = v.Uint32Val();
        break;
      case record::CustomValue_Which::UINT64_VAL:
        x.num[n] = v.Uint64Val();
        break;
      case record::CustomValue_Which::STR_VAL:
        x.text[n] = v.StrVal();
        break;
      default:
        break;
    }
  }
  return x;
}

// Takes records until `n` match `pred` (or the limit passes); returns the matching ones.
template <class Pred>
std::vector<Rec> Collect(RecordQueue& q, size_t n, Pred pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<Rec> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    auto r = q.PopFor(std::chrono::milliseconds(100));
    if (!r) continue;
    Rec x = Read(*r);
    if (pred(x)) out.push_back(x);
  }
  return out;
}

// Polls cond every 20 ms until it holds or the limit passes.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline int CountDir(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}
inline int OpenFds() { return CountDir("/proc/self/fd"); }
// The process's threads but the log's summary thread ("flx-loglimit"), which a rate-limited
// line starts for the process's life and which belongs to no component under test.
inline int Threads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char name[32] = {};
    const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
    if (FILE* f = std::fopen(comm.c_str(), "r")) {
      if (!std::fgets(name, sizeof name, f)) name[0] = 0;
      std::fclose(f);
    }
    if (std::string_view(name).substr(0, 12) != "flx-loglimit") n++;
  }
  closedir(d);
  return n;
}

// What the process logger writes to standard output, with a wait for a line.
class LogCapture : public testsupport::LogCapture {
 public:
  bool Wait(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return Eventually([&] { return Text().find(what) != std::string::npos; }, limit);
  }
};

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace flx::active::test
