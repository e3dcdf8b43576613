// What the proxy tests share: a device lookup double, a bounded wait for a condition, and
// datagrams sent from a loopback alias.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/device.h"

namespace flx::proxy::testing {

using namespace std::chrono_literals;

// Devices by address or id text; counts the lookups and can hold them until released.
class FakeLookup : public Lookup {
 public:
  void Add(const std::string& text, std::shared_ptr<const DeviceInfo> d) {
    std::lock_guard g(mu_);
    devices_[text] = std::move(d);
  }
  Answer GetDeviceByIP(const std::string& addr, bool) override { return find(addr, "", ""); }
  Answer GetDeviceByID(const std::string& id, const std::string& e, const std::string& t,
                       bool) override {
    return find(id, e, t);
  }
  void Hold(bool h) {
    std::lock_guard g(mu_);
    held_ = h;
    cv_.notify_all();
  }
  int Calls(const std::string& text) {
    std::lock_guard g(mu_);
    return calls_[text];
  }
  int Waiting() {
    std::lock_guard g(mu_);
    return waiting_;
  }
  std::vector<std::pair<std::string, std::string>> Creds() {
    std::lock_guard g(mu_);
    return creds_;
  }

 private:
  Answer find(const std::string& text, const std::string& e, const std::string& t) {
    std::unique_lock g(mu_);
    calls_[text]++;
    creds_.emplace_back(e, t);
    waiting_++;
    cv_.wait_for(g, 10s, [&] { return !held_; });
    waiting_--;
    Answer a;
    auto it = devices_.find(text);
    if (it != devices_.end()) {
      a.device = it->second;
      a.found = true;
    }
    return a;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const DeviceInfo>> devices_;
  std::map<std::string, int> calls_;
  std::vector<std::pair<std::string, std::string>> creds_;
  bool held_ = false;
  int waiting_ = 0;
};

// Polls (bounded) until the condition holds.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 1000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Sends one datagram from `src` (a loopback alias such as 127.0.0.2) to 127.0.0.1:port.
inline bool SendFrom(const char* src, int port, const std::string& data) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
  ok = ok && sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d) ==
                 ssize_t(data.size());
  close(fd);
  return ok;
}

// NetFlow v9 and IPFIX packets built field by field.
namespace flowsets {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}
inline Bytes of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A NetFlow v9 or IPFIX header for observation domain `domain`.
inline Bytes header(uint16_t version, uint32_t domain) {
  Bytes b;
  put16(b, version);
  put16(b, version == 9 ? 2 : 0);  // count / length (not checked by the counter)
  put32(b, 0);
  if (version == 9) put32(b, 0);
  put32(b, 1);  // sequence
  put32(b, domain);
  return b;
}
// A template set: one template of `fields` four-byte fields (length 4 * fields).
inline void templateSet(Bytes& b, uint16_t setId, uint16_t tid, uint16_t fields) {
  put16(b, setId);
  put16(b, uint16_t(4 + 4 + 4 * fields));
  put16(b, tid);
  put16(b, fields);
  for (uint16_t i = 0; i < fields; i++) {
    put16(b, uint16_t(i + 1));
    put16(b, 4);
  }
}
inline void dataSet(Bytes& b, uint16_t tid, uint16_t len) {
  put16(b, tid);
  put16(b, len);
  for (uint16_t i = 4; i < len; i++) b.push_back(0);
}

}  // namespace flowsets

}  // namespace flx::proxy::testing
