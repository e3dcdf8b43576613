// A pass_persist program for snmpd: serves the bindings of a fixture file, one per line
//   OID TYPE VALUE        (TYPE as snmpd's pass protocol names it: integer, gauge, counter,
//                          counter64, timeticks, ipaddress, objectid, string, octet)
// Blank lines and lines starting with # are skipped. The file is read again whenever its size or
// modification time changes, so a test can move counters between polls.
//
//   pass_agent FILE ROOT [STALL_AFTER]
// Only bindings under ROOT (the OID snmpd registered the program at) are served. With STALL_AFTER,
// the program stops answering after that many get/getnext requests (the device stops answering
// mid-walk); it ends when snmpd closes its input.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Oid = std::vector<uint64_t>;

bool parseOid(const std::string& text, Oid* out) {
  out->clear();
  std::string part;
  std::stringstream ss(text[0] == '.' ? text.substr(1) : text);
  while (std::getline(ss, part, '.')) {
    if (part.empty()) return false;
    out->push_back(std::strtoull(part.c_str(), nullptr, 10));
  }
  return !out->empty();
}

struct Value {
  std::string oid, type, value;
};

std::map<Oid, Value> table;
std::string path;
off_t lastSize = -1;
time_t lastMtime = 0;
long lastNsec = 0;

void reload() {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_size == lastSize && st.st_mtime == lastMtime && st.st_mtim.tv_nsec == lastNsec) return;
  lastSize = st.st_size;
  lastMtime = st.st_mtime;
  lastNsec = st.st_mtim.tv_nsec;
  table.clear();
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    Value v;
    ls >> v.oid >> v.type;
    std::getline(ls, v.value);
    size_t b = v.value.find_first_not_of(' ');
    v.value = b == std::string::npos ? "" : v.value.substr(b);
    Oid o;
    if (v.oid.empty() || v.type.empty() || !parseOid(v.oid, &o)) continue;
    if (v.oid[0] != '.') v.oid = "." + v.oid;
    table[o] = v;
  }
}

bool readLine(std::string* line) {
  line->clear();
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

void reply(const std::string& s) {
  ssize_t off = 0;
  while (off < ssize_t(s.size())) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  path = argv[1];
  Oid root;
  if (!parseOid(argv[2], &root)) return 2;
  long stallAfter = argc > 3 ? std::atol(argv[3]) : -1;
  auto under = [&](const Oid& o) {
    return o.size() > root.size() && std::equal(root.begin(), root.end(), o.begin());
  };
  long requests = 0;
  std::string cmd, oidText;
  while (readLine(&cmd)) {
    if (cmd == "PING") {
      reply("PONG\n");
      continue;
    }
    if (cmd == "get" || cmd == "getnext") {
      if (!readLine(&oidText)) break;
      requests++;
      if (stallAfter >= 0 && requests > stallAfter) continue;  // never answers again
      reload();
      Oid o;
      if (!parseOid(oidText, &o)) {
        reply("NONE\n");
        continue;
      }
      auto it = cmd == "get" ? table.find(o) : table.upper_bound(o);
      if (it == table.end() || !under(it->first)) {
        reply("NONE\n");
        continue;
      }
      reply(it->second.oid + "\n" + it->second.type + "\n" + it->second.value + "\n");
      continue;
    }
    if (cmd == "set") {
      readLine(&oidText);
      std::string tv;
      readLine(&tv);
      reply("not-writable\n");
      continue;
    }
    reply("NONE\n");
  }
  return 0;
}
