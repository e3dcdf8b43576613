// The service's replies to the SNMP poller: the listing of a device's interfaces (a JSON array,
// or the API's error object) diffed against a poll, and the answers to the "snmp" and "counters"
// uploads handed to their handlers. Any reply is read or refused; a listing that is read gives
// an upload body that is JSON. Inputs whose first byte is below 0x20 also go the whole way over
// loopback: the listing's download and the upload worker against a stand-in API that answers
// with the input's statuses and bodies (401 included, which the worker queues again).
//
// Input: one byte (the path, and the listing's status), one byte (the uploads' statuses), then
// up to three NUL-separated bodies: the listing, the answer to "snmp", the answer to "counters".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lsan_thread_start.h"
#include "snmp/counter_poll.h"
#include "snmp/device_data.h"
#include "snmp/tracker.h"
#include "snmp/uploader.h"

namespace {

using namespace flx::snmp;

const int STATUSES[] = {200, 401, 204, 404, 500, 201, 302, 200};

// An API on loopback: each request is answered with the next of the queued replies (a 500 when
// none is left) and its connection closed.
struct StandinAPI {
  struct Reply {
    int status;
    std::string body;
  };
  int listener = -1;
  uint16_t port = 0;
  std::mutex mu;
  std::deque<Reply> replies;
  std::atomic<int> served{0};
  std::thread th;

  StandinAPI() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 16) != 0)
      __builtin_trap();
    socklen_t l = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &l);
    port = ntohs(sa.sin_port);
    th = std::thread([this] { serve(); });
  }

  void serve() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[8192];
      size_t head = std::string::npos, want = 0;
      while (head == std::string::npos || req.size() < head + 4 + want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
        if (n <= 0) break;
        req.append(buf, size_t(n));
        if (head == std::string::npos && (head = req.find("\r\n\r\n")) != std::string::npos) {
          const size_t cl = req.find("Content-Length: ");
          if (cl != std::string::npos && cl < head) want = std::stoul(req.substr(cl + 16));
        }
      }
      Reply r{500, ""};
      {
        std::lock_guard g(mu);
        if (!replies.empty()) {
          r = std::move(replies.front());
          replies.pop_front();
        }
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                        " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(fd);
      served++;
    }
  }
};

// A device that answers no walk: its counter poll gives the "counters" upload and its handler.
class EmptySession final : public Session {
 public:
  flx::runtime::Result<Bindings> WalkAll(std::string_view) override { return Bindings{}; }
  flx::runtime::Result<Bindings> BulkWalkAll(std::string_view) override { return Bindings{}; }
  flx::runtime::Result<Bindings> Get(const std::vector<std::string>&) override {
    return Bindings{};
  }
  const std::string& Target() const override { return target_; }

 private:
  std::string target_ = "192.0.2.10";
};

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  StandinAPI api;
  UploadEnv env;
  std::string url;
  DeviceData polled;
  APIRequest counters;

  Setup() {
    env.log = &log;
    env.companyId = 7;
    env.deviceId = 42;
    env.credentials = [] { return APICredentials{"a@example.com", "token"}; };
    env.connectTimeout = std::chrono::milliseconds(2000);
    env.requestTimeout = std::chrono::milliseconds(5000);
    url = "http://127.0.0.1:" + std::to_string(api.port) +
          "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
    // A poll of two interfaces, one of which the listings may name.
    polled.Manufacturer = "fuzz";
    polled.InterfaceData = InterfaceMap{};
    for (const char* idx : {"1", "7"}) {
      auto ifc = std::make_shared<InterfaceData>();
      ifc->Index = idx;
      ifc->Description = std::string("ge-0/0/") + idx;
      ifc->Speed = 1000;
      (*polled.InterfaceData)[idx] = ifc;
    }
    EmptySession none;
    InterfaceTracker tracker(true, 750, 500);
    CounterBaseline base;
    Env e;
    auto c = PollSNMPCounter(CounterPollArgs{&log, nullptr, 1, nullptr}, tracker, none, base, e);
    if (!c.ok() || !c->request.ResponseHandler) __builtin_trap();
    counters = std::move(c->request);
  }
};

void checkJSON(const std::string& body) {
  if (!nlohmann::json::accept(body)) __builtin_trap();
}

// Every upload the poller makes after reading this listing.
std::vector<APIRequest> uploads(Setup& s, const DeviceData* listed) {
  std::vector<APIRequest> out;
  DeviceData up = filterDeviceData(s.polled, listed, s.log, nullptr);
  APIRequest snmp = SnmpUploadRequest(up, s.log, "[fuzz] ", "snmp");
  checkJSON(snmp.JSONData);
  out.push_back(std::move(snmp));
  out.push_back(s.counters);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string bodies[3];
  for (int i = 0; i < 3 && !rest.empty(); i++) {
    const size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
    bodies[i] = std::string(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  const int listStatus = STATUSES[data[0] & 7];
  const int snmpStatus = STATUSES[data[1] & 7], countersStatus = STATUSES[(data[1] >> 3) & 7];

  // The replies read as they are.
  std::optional<std::string> apiError;
  auto listing = ParseInterfaceListing(bodies[0], &apiError);
  if (listing.ok()) {
    if (!listing->InterfaceData || !listing->InterfaceDataDeleted) __builtin_trap();
    (void)uploads(*s, &*listing);
  }
  ParseUploadIntRep(bodies[1]).Ignore();  // only that it parses without a fault
  std::vector<APIRequest> reqs = uploads(*s, listing.ok() ? &*listing : nullptr);
  reqs[0].ResponseHandler("http://api/snmp", snmpStatus, bodies[1]);
  reqs[1].ResponseHandler("http://api/counters", countersStatus, bodies[2]);

  if (data[0] >= 0x20) return 0;
  // The whole way: the download, then the worker with both uploads.
  {
    std::lock_guard g(s->api.mu);
    s->api.replies.clear();
    s->api.replies.push_back({listStatus, bodies[0]});
  }
  const int before = s->api.served.load();
  auto got = getCurrentInterfaces(s->env, s->url);
  // The stand-in counts a request once its connection is closed, which may be after the reply.
  for (int i = 0; i < 20000 && s->api.served.load() < before + 1; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (got.ok() && (!got->InterfaceData || !got->InterfaceDataDeleted)) __builtin_trap();
  {
    std::lock_guard g(s->api.mu);
    s->api.replies.clear();
    s->api.replies.push_back({snmpStatus, bodies[1]});
    s->api.replies.push_back({countersStatus, bodies[2]});
  }
  // Each upload is answered once, and once more after a 401 (then by a 500: no reply is left).
  const int expect = before + 1 + 2 + (snmpStatus == 401) + (countersStatus == 401);
  APIQueue q(8);
  for (auto& r : uploads(*s, got.ok() ? &*got : nullptr)) q.Push(std::move(r));
  std::thread closer([&] {
    for (int i = 0; i < 20000 && s->api.served.load() < expect; i++)
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    q.Close();
  });
  WriteInterfaceAPIWrapper(s->env, q, s->url);
  closer.join();
  if (s->api.served.load() != expect) __builtin_trap();
  return 0;
}
