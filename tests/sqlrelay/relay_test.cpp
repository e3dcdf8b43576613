// The relay server and the remote client over loopback (and a unix socket), with a back end
// that answers from memory: every operation end to end, the refusal of clients asking about
// another company or device, and what the server does with bad, oversized and silent
// connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/strings.h"
#include "sqlrelay/net.h"
#include "sqlrelay/remote_client.h"
#include "sqlrelay/server.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace flx::sqlrelay {
namespace {

using namespace std::chrono_literals;

constexpr int64_t COMPANY = 1013, DEVICE = 42;

// Answers from memory and counts the calls that reached it.
class FakeBackend final : public RelayBackend {
 public:
  std::atomic<int> calls{0};
  runtime::Error failWith;  // every query fails with this when set
  std::vector<Interface> interfaces = {[] {
    Interface i;
    i.DeviceId = 42;
    i.SNMPId = 7;
    i.Addr_ = {"10.0.0.1", "255.0.0.0"};
    return i;
  }()};
  std::mutex mu;
  uint32_t updatedFor = 0;
  SynthInfo updated;

  std::atomic<bool> hold{false};  // queries wait while set (boundedly)
  std::atomic<int> held{0};

  template <class T>
  runtime::Result<T> answer(T v) {
    ++calls;
    if (hold.load()) {
      ++held;
      for (int i = 0; i < 3000 && hold.load(); i++) std::this_thread::sleep_for(10ms);
    }
    if (failWith) return failWith;
    return v;
  }
  runtime::Result<Credentials> GetAPICredentials(int64_t c) override {
    return answer(Credentials{"user@" + std::to_string(c), "tok"});
  }
  runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t, int64_t d,
                                                             const std::string& p,
                                                             uint32_t s) override {
    return answer(std::vector<std::string>{p + "://srv:" + std::to_string(d * 100 + s)});
  }
  runtime::Result<std::vector<ApplicationIdent>> GetCustomApplications(int64_t) override {
    return answer(std::vector<ApplicationIdent>{{6, 443, 1, "10.0.0.0/8", "web"}});
  }
  runtime::Result<std::map<std::string, uint32_t>> GetCustomColumnsForCompany(int64_t,
                                                                              int64_t) override {
    return answer(std::map<std::string, uint32_t>{{"mv_aws_a", 5}});
  }
  runtime::Result<std::vector<ExtensibleColumn>> GetExtensibleColumnsForDevice(int64_t) override {
    return answer(std::vector<ExtensibleColumn>{{"L", "c", "unsigned8", 1, 2, "m"}});
  }
  runtime::Result<std::vector<Interface>> GetInterfaces(int64_t) override {
    return answer(interfaces);
  }
  runtime::Error GetLeaderInfo(uint32_t c, uint32_t d, const std::string& name,
                               GroupLeaders* l) override {
    ++calls;
    *l = GroupLeaders{gob::Time::FromUnix(1), c, d, name, d, name};
    return failWith;
  }
  runtime::Result<std::vector<NetworkRule>> GetNetworkRules(int64_t) override {
    NetworkRule r;
    r.InternalIps = "10.0.0.0/8";
    return answer(std::vector<NetworkRule>{r});
  }
  runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t, int64_t) override {
    return answer(uint32_t{1000});
  }
  runtime::Result<SynthInfoMap> GetSynthAgentInfo(uint32_t d) override {
    SynthInfo s;
    s.TaskId = 1;
    s.AgentId = d;
    return answer(SynthInfoMap{{d, {{1, s}}}});
  }
  runtime::Result<VlanMap> GetVlanMap(int64_t, uint32_t) override {
    return answer(VlanMap{{{1, 2}, 3}});
  }
  runtime::Error UpdateSynthTaskFlowTime(const SynthInfo&) override {
    return runtime::Error("not used by the server");
  }
  runtime::Error UpdateSynthTaskFlowTimeOf(uint32_t deviceId, const SynthInfo& task) override {
    ++calls;
    std::lock_guard lk(mu);
    updatedFor = deviceId;
    updated = task;
    return failWith;
  }
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override { start("127.0.0.1:0"); }
  void TearDown() override { server->Close(); }

  void start(const std::string& addr, ServerOptions opts = {}) {
    backend = std::make_shared<FakeBackend>();
    server = std::make_unique<Server>(log, addr, backend, RelayKey("test key"), opts);
    std::latch ready(1);
    ASSERT_TRUE(server->Listen(ctx.get_token(), &ready).ok());
    ready.wait();
  }
  std::unique_ptr<RemoteSQLClient> client(int64_t company = COMPANY, int64_t device = DEVICE,
                                          std::string secret = "",
                                          runtime::Duration timeout = 10s) {
    if (secret.empty()) secret = server->SecretFor(company, device);
    return NewRemoteSQLClient(log, server->Addr(), timeout, {company, device, secret});
  }
  int port() const {
    return std::atoi(server->Addr().substr(server->Addr().rfind(':') + 1).c_str());
  }

  // Sends raw bytes on a connection of its own and decodes the reply.
  runtime::Result<RemoteSQLResponse> raw(const std::string& bytes, bool closeWrite = false) {
    int fd = testsupport::DialLoopback(port());
    if (fd < 0) return runtime::Error("refused");
    runtime::OwnedFd conn(fd);
    if (!bytes.empty()) {
      auto err = gob::WriteAll(fd, bytes, std::chrono::steady_clock::now() + 5s);
      if (err) return err;
    }
    if (closeWrite) ::shutdown(fd, SHUT_WR);
    return readReply(fd);
  }

  // A request of this client's identity, encoded as a client sends it.
  std::string encodedRequest(const std::string& method, std::string secret = "") {
    RemoteRequest r;
    r.MethodName = method;
    r.CompanyID = r.AuthCompanyID = COMPANY;
    r.DeviceID = r.AuthDeviceID = DEVICE;
    r.AuthToken = secret.empty() ? server->SecretFor(COMPANY, DEVICE) : secret;
    gob::Encoder e;
    std::string out;
    EXPECT_TRUE(e.Encode(r, &out).ok());
    return out;
  }
  static runtime::Result<RemoteSQLResponse> readReply(int fd) {
    gob::FdSource src(fd, std::chrono::steady_clock::now() + 10s);
    gob::Decoder d(src, ReplyLimits());
    RemoteSQLResponse reply;
    if (auto err = d.Decode(&reply)) return err;
    return reply;
  }
  // Connections the test holds open, closed at its end.
  struct Peers {
    std::vector<int> fds;
    ~Peers() {
      for (int fd : fds) ::close(fd);
    }
  };

  int64_t count(const std::string& name) {
    auto m = mreg.FindMeter(name);
    return m ? m->Count() : 0;
  }

  runtime::Logger log{runtime::Level::Info};
  metrics::Registry mreg;
  std::stop_source ctx;
  // The relay's clock where a test moves time itself: it outlives every server of the test.
  runtime::ManualClock clock;
  std::shared_ptr<FakeBackend> backend;
  std::unique_ptr<Server> server;
};

TEST_F(Relay, EveryOperationEndToEnd) {
  auto c = client();
  auto creds = c->GetAPICredentials(COMPANY);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->UserEmail, "user@1013");
  EXPECT_EQ(creds->APIToken, "tok");
  auto servers = c->GetFlxServerInfo(COMPANY, DEVICE, "https", 3);
  ASSERT_TRUE(servers.ok()) << servers.error().message();
  EXPECT_EQ(*servers, std::vector<std::string>{"https://srv:4203"});
  auto apps = c->GetCustomApplications(COMPANY);
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(apps->at(0).Value, "web");
  auto cols = c->GetCustomColumnsForCompany(COMPANY, DEVICE);
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(cols->at("mv_aws_a"), 5u);
  auto ext = c->GetExtensibleColumnsForDevice(DEVICE);
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->at(0).IpfixType, "unsigned8");
  auto ifs = c->GetInterfaces(COMPANY);
  ASSERT_TRUE(ifs.ok());
  EXPECT_EQ(*ifs, backend->interfaces);
  GroupLeaders gl;
  ASSERT_TRUE(c->GetLeaderInfo(COMPANY, DEVICE, "router-1", &gl).ok());
  EXPECT_EQ(gl.CurrentLeaderName, "router-1");
  EXPECT_EQ(gl.CompanyId, COMPANY);
  auto rules = c->GetNetworkRules(COMPANY);
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->at(0).InternalIps, "10.0.0.0/8");
  auto rate = c->GetSampleRateFromDataStore(COMPANY, DEVICE);
  ASSERT_TRUE(rate.ok());
  EXPECT_EQ(*rate, 1000u);
  auto synth = c->GetSynthAgentInfo(DEVICE);
  ASSERT_TRUE(synth.ok());
  EXPECT_EQ(synth->at(DEVICE).at(1).AgentId, uint64_t{DEVICE});
  auto vlans = c->GetVlanMap(COMPANY, DEVICE);
  ASSERT_TRUE(vlans.ok());
  EXPECT_EQ(vlans->at({1, 2}), 3u);
  SynthInfo task;
  task.TaskId = 77;
  task.FlowFirstSeen = gob::Time::FromUnix(1700000000);
  ASSERT_TRUE(c->UpdateSynthTaskFlowTime(task).ok());
  std::lock_guard lk(backend->mu);
  EXPECT_EQ(backend->updated, task);
  EXPECT_EQ(backend->updatedFor, uint32_t{DEVICE});  // the task update is limited to the device
  EXPECT_EQ(backend->calls.load(), 12);
}

TEST_F(Relay, ClientsAreServedOnlyForTheirOwnCompanyAndDevice) {
  auto other = client(2000, 7);  // a valid client of another company
  struct Case {
    const char* what;
    runtime::Error err;
  };
  GroupLeaders gl;
  const Case cases[] = {
      {"interfaces of another company", other->GetInterfaces(COMPANY).error()},
      {"credentials of another company", other->GetAPICredentials(COMPANY).error()},
      {"sample rate of another device", other->GetSampleRateFromDataStore(2000, DEVICE).error()},
      {"extensible columns of another device",
       other->GetExtensibleColumnsForDevice(DEVICE).error()},
      {"synth agents of another device", other->GetSynthAgentInfo(DEVICE).error()},
      {"leaders of another company", other->GetLeaderInfo(COMPANY, 7, "x", &gl)},
      {"vlan map of another company", other->GetVlanMap(COMPANY, 7).error()},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.err.message().find("Request refused: company"), std::string::npos)
        << c.what << ": " << c.err.message();
  }
  // A client that claims this company with its own secret, and one without any.
  for (auto& forged : {client(COMPANY, DEVICE, "not-a-secret"),
                       client(COMPANY, DEVICE, server->SecretFor(2000, 7))}) {
    auto err = forged->GetInterfaces(COMPANY).error();
    EXPECT_NE(err.message().find("Request refused: no valid secret for company 1013 device 42"),
              std::string::npos)
        << err.message();
  }
  EXPECT_EQ(backend->calls.load(), 0);
  // Its own company is served.
  EXPECT_TRUE(other->GetInterfaces(2000).ok());
}

// A group member may ask for the flow servers of its group leader (the database names it), of no
// other device: here every device leads itself, so device 8 is refused to the client of 7.
TEST_F(Relay, FlowServersOnlyOfTheDeviceOrItsLeader) {
  auto other = client(2000, 7);
  auto err = other->GetFlxServerInfo(2000, 8, "http", 0).error();
  EXPECT_NE(err.message().find("Request refused: company 2000 device 8 is not the client's own"),
            std::string::npos)
      << err.message();
  EXPECT_TRUE(other->GetFlxServerInfo(2000, 7, "http", 0).ok());
}

TEST_F(Relay, RequestKindsAndArguments) {
  auto c = client();
  auto ask = [&](std::string method, int64_t company, int64_t device, RequestValue v) {
    RemoteRequest r;
    r.MethodName = std::move(method);
    r.CompanyID = company;
    r.DeviceID = device;
    r.Request = std::move(v);
    auto reply = c->sendRequest(r);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() && reply->Error ? reply->Error->Error : std::string("(no error)");
  };
  EXPECT_EQ(ask("GetExtensibleColumnsForDevice", 0, DEVICE, {}),
            "Unhandled request type: GetExtensibleColumnsForDevice");
  EXPECT_EQ(ask("GetLeaderInfo", COMPANY, DEVICE, {}),
            "Invalid request type - expected the device name (a text) for GetLeaderInfo");
  EXPECT_EQ(ask("GetFlxServerInfo", COMPANY, DEVICE, std::string("x")),
            "Invalid request type - expected GetFlxServerInfoRequest");
  std::string assert = ask("UpdateSynthTaskFlowTime", 0, 0, GetFlxServerInfoRequest{"http", 1});
  EXPECT_EQ(assert.rfind("Error asserting request type for task to SynthInfo: "
                         "datastore.RemoteRequest{MethodName:\"UpdateSynthTaskFlowTime\", "
                         "CompanyID:0, DeviceID:0, Request:datastore.GetFlxServerInfoRequest{"
                         "Protocol:\"http\", Shard:0x1}, AuthCompanyID:1013, AuthDeviceID:42}",
                         0),
            0u)
      << assert;
  EXPECT_EQ(assert.find(server->SecretFor(COMPANY, DEVICE)), std::string::npos);
  EXPECT_EQ(backend->calls.load(), 0);
  // The server is still there.
  EXPECT_TRUE(c->GetInterfaces(COMPANY).ok());
}

TEST_F(Relay, FailuresReachTheClientAsTheirMessages) {
  backend->failWith = runtime::Error("boom");
  auto c = client();
  EXPECT_EQ(c->GetInterfaces(COMPANY).error().message(), "boom");
  EXPECT_EQ(c->GetNetworkRules(COMPANY).error().message(), "boom");
  EXPECT_EQ(c->GetAPICredentials(COMPANY).error().message(),
            "Error querying remote server for GetAPICredentials: boom");
  EXPECT_EQ(c->UpdateSynthTaskFlowTime(SynthInfo{}).message(),
            "Error querying remote server for UpdateSynthTaskFlowTime: boom");
  // The reply carries the device-as-leader record and the failure: only the failure counts.
  GroupLeaders gl;
  gl.CurrentLeaderId = 9;
  EXPECT_EQ(c->GetLeaderInfo(COMPANY, DEVICE, "r", &gl).message(),
            "Error querying remote server for GetLeaderInfo: boom");
  EXPECT_EQ(gl, GroupLeaders{});
  RemoteRequest r;
  r.MethodName = "GetLeaderInfo";
  r.CompanyID = COMPANY;
  r.DeviceID = DEVICE;
  r.Request = std::string("r");
  auto reply = c->sendRequest(r);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(std::holds_alternative<GetLeaderInfoResponse>(reply->Response));
  EXPECT_TRUE(reply->Error.has_value());
}

TEST_F(Relay, BadConnectionsGetAnErrorAndCloseAlone) {
  const std::string decodeErr = "Error decoding a client's proxied SQL request on '127.0.0.1:0': ";
  // Bytes that are no request.
  auto junk = raw("\x05hello", true);
  ASSERT_TRUE(junk.ok()) << junk.error().message();
  ASSERT_TRUE(junk->Error);
  EXPECT_EQ(junk->Error->Error.rfind(decodeErr, 0), 0u) << junk->Error->Error;
  // A message announced larger than a request may be: refused before it is read.
  auto big = raw(std::string("\xfd\x20\x00\x00", 4) + std::string(1000, 'x'));
  ASSERT_TRUE(big.ok()) << big.error().message();
  ASSERT_TRUE(big->Error);
  EXPECT_NE(big->Error->Error.find("exceeds the limit"), std::string::npos) << big->Error->Error;
  // A peer that connects and goes away.
  auto gone = raw("", true);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->Error->Error, decodeErr + "EOF");
  // None of that touched the back end or the other clients.
  EXPECT_EQ(backend->calls.load(), 0);
  EXPECT_TRUE(client()->GetInterfaces(COMPANY).ok());
}

// The lines a peer causes with every connection or request are written at most once a minute
// with a count: a storm of 2 000 peers that connect and close at once, and runs of bad bytes,
// refused, unknown and failing requests, each give their first line at once and, once the minute
// has passed on the relay's clock, one line with the latest and the count of the others. After a
// minute without one the next is written at once again.
TEST_F(Relay, PeerCausedLinesAreWrittenOnceAMinuteWithACount) {
  server->Close();
  ServerOptions opts;
  opts.clock = &clock;
  start("127.0.0.1:0", opts);
  testsupport::LogCapture cap;
  const std::string decodeErr =
      "Error handling (unknown) query for remote client: Error decoding "
      "a client's proxied SQL request on '127.0.0.1:0': ";
  struct Case {
    const char* what;
    int n;
    std::function<void()> one;  // one connection, its reply read
    std::string line;           // what its line holds
  };
  auto closeAtOnce = [&] {
    int fd = testsupport::DialLoopback(port());
    ASSERT_GE(fd, 0);
    runtime::OwnedFd conn(fd);
    ::shutdown(fd, SHUT_WR);
    auto reply = readReply(fd);  // the relay has logged it (or counted it) before it answered
    ASSERT_TRUE(reply.ok()) << reply.error().message();
  };
  auto ask = [&](std::string bytes) {
    return [this, bytes] {
      auto reply = raw(bytes, true);
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      ASSERT_TRUE(reply->Error);
    };
  };
  const Case cases[] = {
      {"connect and close", 2000, closeAtOnce, decodeErr + "EOF"},
      {"bad bytes", 200, ask("\x05hello"), decodeErr},
      {"wrong secret", 200, ask(encodedRequest("GetInterfaces", "not-the-secret")),
       "Error handling GetInterfaces query for remote client: Request refused: no valid secret"},
      {"unknown kind", 200, ask(encodedRequest("NoSuchKind")),
       "Error handling (unknown) query for remote client: Unhandled request type: NoSuchKind"},
      {"query failure", 200, ask(encodedRequest("GetInterfaces")),
       "Error handling GetInterfaces query for remote client: boom"},
  };
  // The relay's lines of this kind written since `from`.
  auto linesSince = [&](size_t from) {
    std::vector<std::string> out;
    const std::string text = cap.Text().substr(from);
    for (size_t at = text.find("Error handling "); at != std::string::npos;
         at = text.find("Error handling ", at + 1)) {
      out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == std::string("query failure")) backend->failWith = runtime::Error("boom");
    const size_t from = cap.Text().size();
    for (int i = 0; i < c.n && !HasFatalFailure(); i++) c.one();
    auto lines = linesSince(from);
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("more in the last minute"), std::string::npos) << lines[0];
    // The minute passes: the summary thread writes the count (within a second).
    clock.Advance(runtime::LimitedLog::WINDOW);
    for (int i = 0; i < 1000 && lines.size() < 2; i++) {
      std::this_thread::sleep_for(10ms);
      lines = linesSince(from);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(c.line), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" ... and " + std::to_string(c.n - 1) + " more in the last minute"),
              std::string::npos)
        << lines[1];
    // A minute without one: the next is written at once, whole.
    clock.Advance(runtime::LimitedLog::WINDOW);
    c.one();
    lines = linesSince(from);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(c.line), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].find("more in the last minute"), std::string::npos) << lines[2];
    clock.Advance(runtime::LimitedLog::WINDOW);  // the next case begins a run of its own
  }
  backend->failWith = {};
}

TEST_F(Relay, SilentPeerIsCutOffAtTheReadTimeout) {
  server->Close();
  ServerOptions opts;
  opts.readTimeout = 200ms;
  start("127.0.0.1:0", opts);
  // A message that begins and never arrives (read on the connection's thread), and a peer that
  // sends nothing at all (watched by the accept thread): the same reply.
  for (const std::string& sent : {std::string("\x30"), std::string()}) {
    auto silent = raw(sent);
    ASSERT_TRUE(silent.ok()) << silent.error().message();
    ASSERT_TRUE(silent->Error);
    EXPECT_NE(silent->Error->Error.find("i/o timeout"), std::string::npos)
        << runtime::QuoteForLog(sent) << ": " << silent->Error->Error;
  }
  EXPECT_TRUE(client()->GetInterfaces(COMPANY).ok());
}

TEST_F(Relay, ConnectionsBeyondTheCapCloseTheOldestSilent) {
  // Peers that connect and send nothing, with a read timeout far beyond the test: each new
  // connection past the idle places closes the one silent longest, so a client's request is
  // served and nothing waits it out.
  server->Close();
  ServerOptions opts;
  opts.readTimeout = 10min;
  opts.maxIdleConns = 4;
  opts.deferAccept = 0s;  // every silent peer is taken at once, also once the places run short
  opts.registry = &mreg;
  opts.metricsId = "1:proxy:4";  // the proxy's id, the meters' last segment
  start("127.0.0.1:0", opts);
  Peers silent;
  for (int i = 0; i < 10; i++) {
    int fd = testsupport::DialLoopback(port());
    ASSERT_GE(fd, 0);
    silent.fds.push_back(fd);
  }
  EXPECT_TRUE(client()->GetInterfaces(COMPANY).ok());
  // The client's connection needs an idle place only when it is accepted before its request
  // has come.
  EXPECT_GE(count("proxy_SqlRelayEvictedConns.1.proxy.4"), 10 - 4);
  EXPECT_EQ(mreg.FindMeter("proxy_SqlRelayEvictedConns."), nullptr) << "no empty id segment";
  EXPECT_EQ(count("proxy_SqlRelayBusyRefusals.1.proxy.4"), 0);
  char c;
  EXPECT_EQ(::recv(silent.fds[0], &c, 1, 0), 0);  // closed unanswered
}

// A client that has connected and not yet sent its request while newcomers that send nothing
// take the idle places over (a busy client under a storm) is served: once the places have run
// short the relay takes a connection only with its first bytes, so the newcomers wait (in the
// kernel) and the client's connection is never one of the idle ones they close. Before, it was
// taken at once, became the oldest idle one and was closed unanswered ("broken pipe").
TEST_F(Relay, AClientWhoseBytesComeLateIsNotClosedAsSilent) {
  server->Close();
  ServerOptions opts;
  opts.readTimeout = 10min;
  opts.maxIdleConns = 4;
  opts.deferAccept = 5s;  // far beyond the test's own pauses
  opts.registry = &mreg;
  opts.metricsId = "1:proxy:7";
  const std::string evicted = "proxy_SqlRelayEvictedConns.1.proxy.7";
  start("127.0.0.1:0", opts);
  Peers peers;
  auto dial = [&] {
    const int fd = testsupport::DialLoopback(port());
    EXPECT_GE(fd, 0);
    peers.fds.push_back(fd);
    return fd;
  };
  // Five silent peers for four places: the first of them is closed for the fifth.
  for (int i = 0; i < 5; i++) dial();
  for (int i = 0; i < 1000 && count(evicted) < 1; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(evicted), 1);
  const int late = dial();
  ASSERT_GE(late, 0);
  for (int i = 0; i < 8; i++) dial();  // twice the places, all silent
  // Time for the relay to take them; taken, they would close every idle one there is.
  for (int i = 0; i < 100 && count(evicted) < 1 + 4 + 1; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(
      gob::WriteAll(late, encodedRequest("GetInterfaces"), std::chrono::steady_clock::now() + 5s)
          .ok());
  auto reply = readReply(late);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_FALSE(reply->Error) << reply->Error->Error;
  EXPECT_TRUE(std::holds_alternative<GetInterfacesResponse>(reply->Response));
  const Server::ConnCounts n = server->Connections();
  EXPECT_TRUE(n.deferring);
  EXPECT_EQ(n.idle, 4u);  // the silent newcomers wait to be taken
  EXPECT_EQ(count(evicted), 1);
}

// Silent connections go before any that has sent a request: the connection with a request came
// first (so it is the oldest), has sent half of it, or all of it and its query is running, and
// outlives every silent newcomer; the silent peers go, oldest first. On a manual clock every age
// is equal, so the order is the order of acceptance.
TEST_F(Relay, SilentConnectionsGoBeforeOnesWithARequest) {
  const std::string request = encodedRequest("GetInterfaces");
  int id = 0;
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "request running" : "request arriving");
    server->Close();
    ServerOptions opts;
    opts.readTimeout = 10min;
    opts.maxIdleConns = 3;
    opts.deferAccept = 0s;  // the silent newcomers are taken at once
    opts.registry = &mreg;
    opts.metricsId = "1:proxy:" + std::to_string(++id);
    const std::string evicted = "proxy_SqlRelayEvictedConns.1.proxy." + std::to_string(id);
    opts.clock = &clock;
    start("127.0.0.1:0", opts);
    backend->hold = whole;
    Peers peers;
    const int mid = testsupport::DialLoopback(port());
    ASSERT_GE(mid, 0);
    peers.fds.push_back(mid);
    ASSERT_TRUE(gob::WriteAll(mid, whole ? request : request.substr(0, request.size() / 2),
                              std::chrono::steady_clock::now() + 5s)
                    .ok());
    for (int i = 0; i < 1000 && (whole ? backend->held.load() : server->Connections().arriving) < 1;
         i++)
      std::this_thread::sleep_for(10ms);
    constexpr int SILENT = 3 + 10;  // three fill the idle places, ten more are newcomers
    for (int i = 0; i < SILENT; i++) {
      int fd = testsupport::DialLoopback(port());
      ASSERT_GE(fd, 0);
      peers.fds.push_back(fd);
    }
    for (int i = 0; i < 1000 && count(evicted) < 10; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(evicted), 10);
    EXPECT_EQ(server->Connections().idle, 3u);
    if (whole) {
      backend->hold = false;
    } else {
      ASSERT_TRUE(gob::WriteAll(mid, request.substr(request.size() / 2),
                                std::chrono::steady_clock::now() + 5s)
                      .ok());
    }
    auto reply = readReply(mid);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_FALSE(reply->Error) << reply->Error->Error;
    EXPECT_TRUE(std::holds_alternative<GetInterfacesResponse>(reply->Response));
    char c;
    for (int i = 1; i <= 10; i++) EXPECT_EQ(::recv(peers.fds[i], &c, 1, 0), 0) << i;
    EXPECT_EQ(count("proxy_SqlRelayBusyRefusals.1.proxy." + std::to_string(id)), 0);
  }
}

// Whether the other end has closed the connection (or reset it).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

size_t threadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Hundreds of peers that hold their connections open and send nothing wait on the accept thread
// without a thread each, and a valid client's requests are answered all along: with idle places
// for all of them, and with fewer, where the oldest go and their peers come back at once.
TEST_F(Relay, ValidClientsAreServedUnderHeldConnections) {
  // The relay gives idle connections at most a quarter of the process's descriptors: 300 held
  // where they allow it, fewer where the hard limit is low.
  const size_t limit = testsupport::RaiseOpenFileLimit(4 * 1024 + 1024);
  const size_t HELD = std::min<size_t>(300, (limit - 200) / 4);
  ASSERT_GE(HELD, 100u) << "too few descriptors for the held connections";
  int id = 10;
  for (const size_t asked : {size_t{1024}, size_t{32}}) {
    const size_t places = std::min(asked, limit / 4);
    SCOPED_TRACE("idle places " + std::to_string(places));
    server->Close();
    ServerOptions opts;
    opts.readTimeout = 10min;
    opts.maxIdleConns = asked;
    opts.registry = &mreg;
    opts.metricsId = "1:proxy:" + std::to_string(++id);
    start("127.0.0.1:0", opts);
    std::atomic<int> replaced{0};
    // Stopped when it goes out of scope, also when an assertion leaves early.
    std::jthread storm([&, p = port()](std::stop_token stop) {
      std::vector<int> fds(HELD, -1);
      for (int round = 0; round < 20000 && !stop.stop_requested(); round++) {
        for (int& fd : fds) {
          if (fd >= 0 && !closedByPeer(fd)) continue;
          if (fd >= 0) {
            ::close(fd);
            replaced++;
          }
          fd = testsupport::DialLoopback(p);
        }
        std::this_thread::sleep_for(2ms);
      }
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    });
    for (int i = 0; i < 1000 && server->Connections().idle < std::min(HELD, places); i++)
      std::this_thread::sleep_for(10ms);
    auto c = client();
    constexpr int ASKED = 50;
    int answered = 0;
    for (int i = 0; i < ASKED; i++) {
      auto rate = c->GetSampleRateFromDataStore(COMPANY, DEVICE);
      if (rate.ok()) {
        answered++;
        EXPECT_EQ(*rate, 1000u);
        continue;
      }
      // With more peers than idle places, a client whose first byte comes only after its
      // connection has become the oldest idle one loses the connection, and sees that it has.
      const std::string err = rate.error().message();
      EXPECT_LT(places, HELD) << err;
      EXPECT_TRUE(err.find("Error decoding response from SQL server at ") != std::string::npos ||
                  err.find("Error encoding payload to SQL server at ") != std::string::npos)
          << err;
    }
    EXPECT_GE(answered, places < HELD ? ASKED / 2 : ASKED);
    const Server::ConnCounts n = server->Connections();
    EXPECT_EQ(n.arriving, 0u);  // none of the held ones has a thread
    EXPECT_LT(threadsOfProcess(), HELD / 4);
    if (places < HELD) {
      EXPECT_LE(n.idle, places);
      EXPECT_GT(count("proxy_SqlRelayEvictedConns.1.proxy." + std::to_string(id)), 0);
      for (int i = 0; i < 1000 && replaced.load() == 0; i++) std::this_thread::sleep_for(10ms);
      EXPECT_GT(replaced.load(), 0) << "the peers see their connections closed";
    } else {
      EXPECT_EQ(n.idle, HELD);
      EXPECT_EQ(replaced.load(), 0);
    }
  }
}

// When every place with a thread has a request arriving, a new request is refused; once a
// request has stalled (no byte for stallAfter) its connection is closed for the next new request,
// and its client reads why (an error reply, not an answer lost); the other request is still
// served.
TEST_F(Relay, AStalledRequestGivesWayWithAnErrorReply) {
  server->Close();
  ServerOptions opts;
  opts.readTimeout = 10min;
  opts.maxConns = 2;
  opts.stallAfter = 5s;
  opts.registry = &mreg;
  opts.metricsId = "1:proxy:4";
  opts.clock = &clock;
  start("127.0.0.1:0", opts);
  Peers peers;
  const std::string request = encodedRequest("GetInterfaces");
  for (size_t n = 1; n <= 2; n++) {  // one after the other: the first is the one stalled longest
    int fd = testsupport::DialLoopback(port());
    ASSERT_GE(fd, 0);
    peers.fds.push_back(fd);
    ASSERT_TRUE(gob::WriteAll(fd, request.substr(0, request.size() / 2),
                              std::chrono::steady_clock::now() + 5s)
                    .ok());
    // Its thread has read the half and waits for the rest: its last byte is this present's, so
    // it stalls when the clock moves (arriving alone is not enough: its first read may come
    // only after the clock has moved, and then it has just brought a byte).
    for (int i = 0; i < 1000 && server->Connections().paused < n; i++)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->Connections().paused, n);
    ASSERT_EQ(server->Connections().arriving, n);
  }
  auto refused = raw(request);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  ASSERT_TRUE(refused->Error);
  EXPECT_NE(refused->Error->Error.find("running 2 requests already"), std::string::npos)
      << refused->Error->Error;
  EXPECT_EQ(count("proxy_SqlRelayEvictedConns.1.proxy.4"), 0);
  // A silent newcomer needs no such place: it closes nothing.
  const int silent = testsupport::DialLoopback(port());
  ASSERT_GE(silent, 0);
  peers.fds.push_back(silent);
  for (int i = 0; i < 1000 && server->Connections().idle < 1; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->Connections().arriving, 2u);

  clock.Advance(5s);
  auto served = raw(request);
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_FALSE(served->Error) << served->Error->Error;
  EXPECT_EQ(count("proxy_SqlRelayEvictedConns.1.proxy.4"), 1);
  auto dropped = readReply(peers.fds[0]);  // the first stalled one
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  ASSERT_TRUE(dropped->Error);
  EXPECT_EQ(dropped->Error->Error,
            "Request dropped: the SQL relay on '127.0.0.1:0' closed the connection for a new one "
            "after 5000 ms without a byte of the request");
  ASSERT_TRUE(gob::WriteAll(peers.fds[1], request.substr(request.size() / 2),
                            std::chrono::steady_clock::now() + 5s)
                  .ok());
  auto reply = readReply(peers.fds[1]);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_FALSE(reply->Error) << reply->Error->Error;
  EXPECT_EQ(count("proxy_SqlRelayBusyRefusals.1.proxy.4"), 1);
}

// Before its secret is checked a request's name is any bytes of any size: the log line of a
// refused request quotes it cut, and so does the reply to an unknown name.
TEST_F(Relay, LongMethodNamesAreLoggedCut) {
  server->Close();
  ServerOptions opts;
  opts.clock = &clock;  // each case's line begins a minute of its own
  start("127.0.0.1:0", opts);
  const std::string name(1000000, 'M');
  struct Case {
    const char* what;
    std::string secret;
    std::string wantError;
  };
  const Case cases[] = {
      {"refused", "not-the-secret", "Request refused: no valid secret for company 1013 device 42"},
      {"unknown", server->SecretFor(COMPANY, DEVICE),
       "Unhandled request type: " + runtime::QuoteForLog(name)},
  };
  for (const auto& c : cases) {
    clock.Advance(runtime::LimitedLog::WINDOW);
    testing::internal::CaptureStdout();
    runtime::LogToStdout(true);
    auto reply = raw(encodedRequest(name, c.secret));
    runtime::Drain();
    const std::string logs = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().message();
    ASSERT_TRUE(reply->Error) << c.what;
    EXPECT_TRUE(reply->Error->Error == c.wantError)
        << c.what << ": " << runtime::QuoteForLog(reply->Error->Error);
    const size_t at = logs.find("Error handling ");
    ASSERT_NE(at, std::string::npos) << c.what;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_LT(line.size(), 1000u) << c.what << ": " << line.substr(0, 400);
    EXPECT_NE(line.find("... (1000000 bytes)"), std::string::npos) << c.what << ": " << line;
  }
  EXPECT_EQ(backend->calls.load(), 0);
}

TEST_F(Relay, WhenEveryConnectionIsRunningANewOneIsRefused) {
  server->Close();
  ServerOptions opts;
  opts.maxConns = 2;
  opts.registry = &mreg;
  opts.metricsId = "1:proxy:4";
  start("127.0.0.1:0", opts);
  backend->hold = true;
  std::vector<std::jthread> running;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; i++)
    running.emplace_back([&] { ok += client()->GetInterfaces(COMPANY).ok(); });
  for (int i = 0; i < 500 && backend->held.load() < 2; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend->held.load(), 2);
  auto refused = raw(encodedRequest("GetInterfaces"));
  backend->hold = false;
  running.clear();
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  ASSERT_TRUE(refused->Error);
  EXPECT_NE(refused->Error->Error.find("running 2 requests already"), std::string::npos)
      << refused->Error->Error;
  EXPECT_EQ(count("proxy_SqlRelayBusyRefusals.1.proxy.4"), 1);
  EXPECT_EQ(ok.load(), 2);
}

TEST_F(Relay, ConcurrentClients) {
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        auto c = client();
        for (int i = 0; i < 5; ++i) ok += c->GetInterfaces(COMPANY).ok();
      });
    }
  }
  EXPECT_EQ(ok.load(), 40);
}

TEST_F(Relay, AFailedReplyIsLoggedCut) {
  // A reply too large for the socket buffers to a peer that has gone: the write fails.
  backend->interfaces[0].VrfRT.assign(1000, 'r');
  backend->interfaces.assign(20000, backend->interfaces[0]);  // 20 MB
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  {
    int fd = testsupport::DialLoopback(port());
    ASSERT_GE(fd, 0);
    RemoteRequest r;
    r.MethodName = "GetInterfaces";
    r.CompanyID = r.AuthCompanyID = COMPANY;
    r.AuthDeviceID = DEVICE;
    r.AuthToken = server->SecretFor(COMPANY, DEVICE);
    gob::Encoder e;
    std::string out;
    ASSERT_TRUE(e.Encode(r, &out).ok());
    ASSERT_TRUE(gob::WriteAll(fd, out, std::chrono::steady_clock::now() + 5s).ok());
    // Once the query has run the server is writing 20 MB that nobody reads; the reset on
    // close makes that write fail.
    for (int i = 0; i < 1000 && backend->calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }
  server->Close();  // waits for the connection thread
  runtime::Drain();
  std::string logs = testing::internal::GetCapturedStdout();
  EXPECT_NE(logs.find("Error encoding the reply to a GetInterfaces query for remote client: "),
            std::string::npos)
      << logs.substr(0, 2000);
  EXPECT_NE(logs.find(" characters omitted)"), std::string::npos);
}

TEST(RelayListen, RefusesAddressesOthersCanReach) {
  runtime::Logger log;
  auto b = std::make_shared<FakeBackend>();
  std::stop_source ctx;
  struct Case {
    std::string addr, want;
  };
  const Case cases[] = {
      {"0.0.0.0:0", "Error listening on 0.0.0.0:0: the SQL relay listens on loopback"},
      {":0", "Error listening on :0: the SQL relay listens on loopback"},
      {"192.0.2.1:0", "Error listening on 192.0.2.1:0: the SQL relay listens on loopback"},
      {"no-such-host.invalid:1",
       "Error resolving TCP address 'no-such-host.invalid:1', for Postgres"},
      {"127.0.0.1", "Error resolving TCP address '127.0.0.1', for Postgres query proxying: "},
  };
  for (const auto& c : cases) {
    Server s(log, c.addr, b, RelayKey("k"));
    auto err = s.Listen(ctx.get_token(), nullptr);
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.addr << ": " << err.message();
  }
}

TEST(RelayListen, UnixSocketOwnerOnly) {
  char dir[] = "/tmp/flx-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/relay.sock";
  runtime::Logger log;
  auto b = std::make_shared<FakeBackend>();
  std::stop_source ctx;
  {
    Server s(log, "unix:" + path, b, RelayKey("k"));
    ASSERT_TRUE(s.Listen(ctx.get_token(), nullptr).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto c = NewRemoteSQLClient(log, "unix:" + path, 10s,
                                {COMPANY, DEVICE, s.SecretFor(COMPANY, DEVICE)});
    EXPECT_TRUE(c->GetInterfaces(COMPANY).ok());
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // removed at close
  ::rmdir(dir);
}

// The umask as another thread of the process sees it.
std::string umaskNow() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Umask:", 0) == 0) return line;
  return "";
}

// The socket file is owner-only even under a permissive umask, and the process-wide umask,
// which other threads create files under, never changes meanwhile.
TEST(RelayListen, UnixSocketModeWithoutTouchingTheUmask) {
  char dir[] = "/tmp/flx-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/relay.sock";
  const mode_t saved = ::umask(0);
  const std::string before = umaskNow();
  ASSERT_FALSE(before.empty());
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    for (int i = 0; i < 100000 && !done.load(); i++)
      if (umaskNow() != before) changed++;
  });
  for (int i = 0; i < 300; i++) {
    auto l = ListenRelay("unix:" + path);
    ASSERT_TRUE(l.ok()) << l.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0600u);
    ::unlink(path.c_str());
  }
  done = true;
  watcher.join();
  ::umask(saved);
  EXPECT_EQ(changed.load(), 0);
  ::rmdir(dir);
}

TEST(RelayStop, ContextEndClosesTheListenerOnce) {
  runtime::Logger log;
  auto b = std::make_shared<FakeBackend>();
  std::stop_source ctx;
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  Server s(log, "127.0.0.1:0", b, RelayKey("k"));
  std::latch ready(1);
  ASSERT_TRUE(s.Listen(ctx.get_token(), &ready).ok());
  ready.wait();
  std::string addr = s.Addr();
  int p = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  ctx.request_stop();
  s.Close();
  EXPECT_LT(testsupport::DialLoopback(p), 0);
  runtime::Drain();
  std::string logs = testing::internal::GetCapturedStdout();
  std::string line = "Listener for client SQL requests on " + addr + " closing";
  size_t at = logs.find(line);
  EXPECT_NE(at, std::string::npos) << logs;
  EXPECT_EQ(logs.find(line, at + 1), std::string::npos);
  EXPECT_NE(logs.find("Listening for client SQL requests on " + addr), std::string::npos);
}

TEST(RemoteClient, ExchangeFailures) {
  runtime::Logger log;
  // Nothing listens.
  int freePort = testsupport::FreeLoopbackPort(SOCK_STREAM);
  std::string addr = "127.0.0.1:" + std::to_string(freePort);
  auto none = NewRemoteSQLClient(log, addr, 5s, {COMPANY, DEVICE, "s"});
  auto err = none->GetInterfaces(COMPANY).error().message();
  EXPECT_EQ(err.rfind("Error opening TCP connection to " + addr + ". Error: ", 0), 0u) << err;
  EXPECT_NE(err.find("; Request: datastore.RemoteRequest{MethodName:\"GetInterfaces\", "
                     "CompanyID:1013, DeviceID:0, Request:interface {}(nil)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("AuthToken"), std::string::npos);
  EXPECT_EQ(
      none->GetFlxServerInfo(COMPANY, DEVICE, "http", 0)
          .error()
          .message()
          .rfind("Error sending GetFlxServerInfo request to remote SQL server: Error opening", 0),
      0u);

  // A server that accepts and never answers.
  auto ln = runtime::ReusableListener("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string mute = *runtime::LocalAddr(ln->get());
  auto slow = NewRemoteSQLClient(log, mute, 300ms, {COMPANY, DEVICE, "s"});
  err = slow->GetInterfaces(COMPANY).error().message();
  EXPECT_EQ(
      err.rfind("Error decoding response from SQL server at " + mute + ". Error: read: i/o timeout",
                0),
      0u)
      << err;
}

// Every request carries the client's secret, so the client dials only this host: an address
// that is not a loopback one is refused before a packet is sent; loopback addresses and
// "localhost" (each address it resolves to is checked) are dialed.
TEST(RemoteClient, DialsOnlyLoopbackAddresses) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (const std::string addr :
       {"192.0.2.1:20017", "10.0.0.1:20017", "[2001:db8::1]:20017", "[::ffff:192.0.2.1]:20017",
        "0.0.0.0:20017", "[::]:20017", ":20017"}) {
    auto fd = DialRelay(addr, deadline);
    ASSERT_FALSE(fd.ok()) << addr;
    EXPECT_EQ(fd.error().message().rfind(
                  "refusing to dial " + addr +
                      ": the SQL relay is reached only on loopback addresses and unix sockets (",
                  0),
              0u)
        << fd.error().message();
  }
  runtime::Logger log;
  auto off = NewRemoteSQLClient(log, "192.0.2.1:20017", 5s, {COMPANY, DEVICE, "the-secret"});
  const std::string err = off->GetInterfaces(COMPANY).error().message();
  EXPECT_EQ(
      err.rfind("Error opening TCP connection to 192.0.2.1:20017. Error: refusing to dial", 0), 0u)
      << err;
  EXPECT_EQ(err.find("the-secret"), std::string::npos);

  auto ln = runtime::ReusableListener("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string port = std::to_string(runtime::LocalPort(ln->get()));
  for (const std::string& addr : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto fd = DialRelay(addr, deadline);
    EXPECT_TRUE(fd.ok()) << addr << ": " << fd.error().message();
  }
  auto ln6 = runtime::ReusableListener("tcp", "[::1]:0");
  if (ln6.ok()) {
    auto fd = DialRelay("[::1]:" + std::to_string(runtime::LocalPort(ln6->get())), deadline);
    EXPECT_TRUE(fd.ok()) << fd.error().message();
  }
}

}  // namespace
}  // namespace flx::sqlrelay
