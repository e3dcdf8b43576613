// The SQL relay server's request handling on outside bytes, over a back end that answers from
// memory: a request stream decoded as the server decodes it and handed to Handle, or sent whole
// on a loopback connection to the listening server. Every request gets a reply the client can
// read (an error reply for what does not decode, is refused or is unknown), and no reply names the
// secret of the request it answers.
//
// Byte 0 is the mode: bit 0 over the socket, bit 1 a decoded request given the secret of the
// identity it names (the fuzzer cannot guess one), bit 2 its company and device made the
// identity's own (so that the permission checks pass); with bit 1 or 2 the request is encoded
// again before it is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "gob/gob.h"
#include "loopback_dial.h"
#include "lsan_thread_start.h"
#include "metrics/registry.h"
#include "process_setup.h"
#include "runtime/logger.h"
#include "sqlrelay/messages.h"
#include "sqlrelay/server.h"

using namespace flx;
using namespace flx::sqlrelay;
using namespace std::chrono_literals;

namespace {

// Answers every operation from memory.
class MemoryBackend final : public RelayBackend {
 public:
  runtime::Result<Credentials> GetAPICredentials(int64_t c) override {
    return Credentials{"user@" + std::to_string(c), "tok"};
  }
  runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t, int64_t d,
                                                             const std::string& p,
                                                             uint32_t s) override {
    return std::vector<std::string>{p + "://srv:" + std::to_string(d * 100 + s)};
  }
  runtime::Result<std::vector<ApplicationIdent>> GetCustomApplications(int64_t) override {
    return std::vector<ApplicationIdent>{{6, 443, 1, "10.0.0.0/8", "web"}};
  }
  runtime::Result<std::map<std::string, uint32_t>> GetCustomColumnsForCompany(int64_t,
                                                                              int64_t) override {
    return std::map<std::string, uint32_t>{{"mv_aws_a", 5}};
  }
  runtime::Result<std::vector<ExtensibleColumn>> GetExtensibleColumnsForDevice(int64_t) override {
    return std::vector<ExtensibleColumn>{{"L", "c", "unsigned8", 1, 2, "m"}};
  }
  runtime::Result<std::vector<Interface>> GetInterfaces(int64_t) override {
    Interface i;
    i.DeviceId = 42;
    i.SNMPId = 7;
    i.Addr_ = {"10.0.0.1", "255.0.0.0"};
    return std::vector<Interface>{i};
  }
  runtime::Error GetLeaderInfo(uint32_t c, uint32_t d, const std::string& name,
                               GroupLeaders* l) override {
    *l = GroupLeaders{gob::Time::FromUnix(1), c, d, name, d + 1, name};
    return {};
  }
  runtime::Result<std::vector<NetworkRule>> GetNetworkRules(int64_t) override {
    NetworkRule r;
    r.InternalIps = "10.0.0.0/8";
    return std::vector<NetworkRule>{r};
  }
  runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t, int64_t) override {
    return uint32_t{1000};
  }
  runtime::Result<SynthInfoMap> GetSynthAgentInfo(uint32_t d) override {
    SynthInfo s;
    s.TaskId = 1;
    s.AgentId = d;
    return SynthInfoMap{{d, {{1, s}}}};
  }
  runtime::Result<VlanMap> GetVlanMap(int64_t, uint32_t) override { return VlanMap{{{1, 2}, 3}}; }
  runtime::Error UpdateSynthTaskFlowTime(const SynthInfo&) override {
    return runtime::Error("not used by the server");
  }
  runtime::Error UpdateSynthTaskFlowTimeOf(uint32_t, const SynthInfo&) override { return {}; }
};

struct Setup {
  runtime::Logger log{runtime::Level::Off};
  metrics::Registry registry;
  std::stop_source ctx;
  std::unique_ptr<Server> server;
  int port = 0;

  Setup() {
    ServerOptions o;
    o.readTimeout = 2s;
    o.writeTimeout = 2s;
    o.maxConns = 4;
    o.registry = &registry;
    o.metricsId = "fuzz";
    server = std::make_unique<Server>(log, "127.0.0.1:0", std::make_shared<MemoryBackend>(),
                                      RelayKey("fuzz key"), o);
    std::latch ready(1);
    if (server->Listen(ctx.get_token(), &ready)) abort();
    ready.wait();
    const std::string a = server->Addr();
    port = std::atoi(a.substr(a.rfind(':') + 1).c_str());
    if (port <= 0) abort();
  }
  void Stop() {
    ctx.request_stop();
    server->Close();
  }
};

// The reply the server wrote on one connection for `bytes` (its write side closed after them).
runtime::Result<RemoteSQLResponse> overSocket(int port, const std::string& bytes) {
  const int fd = flx::fuzz::DialLoopback(port);
  if (fd < 0) return runtime::Error("no connection");
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  if (!bytes.empty())
    if (auto err = gob::WriteAll(fd, bytes, std::chrono::steady_clock::now() + 5s)) return err;
  ::shutdown(fd, SHUT_WR);
  gob::FdSource src(fd, std::chrono::steady_clock::now() + 10s);
  gob::Decoder d(src, ReplyLimits());
  RemoteSQLResponse reply;
  if (auto err = d.Decode(&reply)) return err;
  return reply;
}

void checkReply(const RemoteSQLResponse& reply, const std::string& secret) {
  if (secret.empty()) return;
  if (reply.Error && reply.Error->Error.find(secret) != std::string::npos) abort();
  if (gob::Sprint(reply, gob::Print::Plus).find(secret) != std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  RegisterRecordTypes();
  Setup& s = *fuzz::ProcessSetup<Setup>();
  const uint8_t mode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  RemoteRequest req;
  bool decoded = false;
  {
    gob::MemorySource src(std::span<const uint8_t>(data + 1, size - 1));
    gob::Decoder d(src, RequestLimits());
    decoded = !d.Decode(&req);
  }
  std::string secret;
  if (decoded && (mode & 6)) {
    if (mode & 2) req.AuthToken = secret = s.server->SecretFor(req.AuthCompanyID, req.AuthDeviceID);
    if (mode & 4) req.CompanyID = req.AuthCompanyID, req.DeviceID = req.AuthDeviceID;
    gob::Encoder e;
    bytes.clear();
    if (e.Encode(req, &bytes)) abort();
  }

  if (mode & 1) {
    auto reply = overSocket(s.port, bytes);
    if (!reply.ok()) abort();  // every connection is answered, and readably
    // The connection's thread frees what it held after the reply's last byte: the input ends
    // once it has, or libFuzzer's leak check for this input would find those bytes still held.
    const auto open = [&] {
      const Server::ConnCounts n = s.server->Connections();
      return n.idle + n.arriving + n.running + n.ending;
    };
    for (int i = 0; i < 5000 && open() > 0; i++) std::this_thread::sleep_for(1ms);
    if (open() > 0) abort();
    checkReply(*reply, secret);
    return 0;
  }
  if (!decoded) return 0;
  std::string kind;
  const RemoteSQLResponse reply = s.server->Handle(req, &kind);
  checkReply(reply, secret);
  gob::Encoder e;
  std::string out;
  if (e.Encode(reply, &out)) abort();
  gob::MemorySource again(out);
  gob::Decoder d(again, ReplyLimits());
  RemoteSQLResponse back;
  if (d.Decode(&back)) abort();
  return 0;
}
