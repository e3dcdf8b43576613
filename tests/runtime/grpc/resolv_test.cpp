#include "runtime/grpc/resolv.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_cert.h"
#include "test/echo.grpc.pb.h"

namespace flx::runtime::resolv {
namespace {

using namespace std::chrono_literals;

DialOptions within(std::chrono::milliseconds d, std::string ca = "") {
  DialOptions o;
  o.deadline = std::chrono::system_clock::now() + d;
  o.fetch_ca_file = std::move(ca);
  return o;
}

// A port on loopback that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

using testsupport::TestCert;

class EchoService final : public flx::test::Echo::Service {
 public:
  explicit EchoService(std::string name) : name_(std::move(name)) {}
  grpc::Status Say(grpc::ServerContext*, const flx::test::EchoRequest* req,
                   flx::test::EchoReply* reply) override {
    reply->set_text(req->text());
    reply->set_server(name_);
    return grpc::Status::OK;
  }

 private:
  std::string name_;
};

// An in-process gRPC server on a free loopback port.
struct EchoServer {
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  EchoServer(std::string name, std::shared_ptr<grpc::ServerCredentials> creds)
      : service(std::move(name)) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", std::move(creds), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
  }
  ~EchoServer() { server->Shutdown(std::chrono::system_clock::now() + 1s); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// An HTTP or HTTPS server on loopback answering every GET with "ok".
struct WebServer {
  std::unique_ptr<httplib::Server> svr;
  std::thread th;
  int port = 0;

  explicit WebServer(const TestCert* cert = nullptr) {
    if (cert)
      svr = std::make_unique<httplib::SSLServer>(cert->cert.c_str(), cert->key.c_str());
    else
      svr = std::make_unique<httplib::Server>();
    svr->Get("/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    port = svr->bind_to_any_port("127.0.0.1");
    th = std::thread([this] { svr->listen_after_bind(); });
    for (int i = 0; i < 500 && !svr->is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  ~WebServer() {
    svr->stop();
    th.join();
  }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/certs";
  }
};

std::string call(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = flx::test::Echo::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  flx::test::EchoRequest req;
  req.set_text("hi");
  flx::test::EchoReply reply;
  grpc::Status st = stub->Say(&ctx, req, &reply);
  return st.ok() ? reply.server() : "error: " + st.error_message();
}

TEST(StaticAddress, SplitsAtEveryCommaWithoutTrimming) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"10.0.0.1:9000,10.0.0.2:9000", {"10.0.0.1:9000", "10.0.0.2:9000"}},
      {"10.0.0.1:9000, 10.0.0.2:9000", {"10.0.0.1:9000", " 10.0.0.2:9000"}},
      {"", {""}},
      {"a:1,,", {"a:1", "", ""}},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(SplitStaticAddress(raw), want) << raw;
}

TEST(StaticAddress, BuildsOneTargetOfUsableAddresses) {
  Logger log(Level::Off);
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:1,127.0.0.2:2", "ipv4:127.0.0.1:1,127.0.0.2:2"},
      {"[::1]:5", "ipv6:[::1]:5"},
      {"127.0.0.1:1,[::1]:2", "ipv6:[::ffff:127.0.0.1]:1,[::1]:2"},
      {"localhost:7", "ipv4:127.0.0.1:7"},
      // A blank kept in front of an address makes it unusable; the others still serve.
      {"127.0.0.1:1, 127.0.0.1:2", "ipv4:127.0.0.1:1"},
      {"127.0.0.1:1,127.0.0.1,127.0.0.1:70000,:8", "ipv4:127.0.0.1:1"},
  };
  for (const auto& [raw, want] : cases) {
    auto got = StaticTarget(raw, log);
    ASSERT_TRUE(got.ok()) << raw << ": " << got.error().message();
    EXPECT_EQ(*got, want) << raw;
  }
  for (const char* raw : {"", " ", "nonsense", "1.2.3.4"}) {
    auto got = StaticTarget(raw, log);
    ASSERT_FALSE(got.ok()) << raw;
    EXPECT_EQ(got.error().message(), Sprintf("no usable address in %q", raw));
  }
}

TEST(ClientConnection, CallsAlternateBetweenTheListedServers) {
  EchoServer a("a", grpc::InsecureServerCredentials());
  EchoServer b("b", grpc::InsecureServerCredentials());
  Logger log(Level::Off);
  auto ch = GetClientConnection(a.addr() + "," + b.addr(), "", "", log, within(10s));
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  // Round-robin reports ready with the first server up; wait (bounded) until both answer.
  std::set<std::string> seen;
  for (int i = 0; i < 100 && seen.size() < 2; ++i) seen.insert(call(*ch));
  ASSERT_EQ(seen, (std::set<std::string>{"a", "b"}));
  std::string prev = call(*ch);
  for (int i = 0; i < 6; ++i) {
    std::string next = call(*ch);
    ASSERT_TRUE(next == "a" || next == "b") << next;
    EXPECT_NE(next, prev);
    prev = next;
  }
}

TEST(ClientConnection, WaitsUntilAServerAnswers) {
  Logger log(Level::Off);
  const std::string down = "127.0.0.1:" + std::to_string(closedPort());
  auto ch = GetClientConnection(down, "", "", log, within(300ms));
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().message(), "context deadline exceeded");

  // One server of two is enough.
  EchoServer up("up", grpc::InsecureServerCredentials());
  auto ch2 = GetClientConnection(down + "," + up.addr(), "", "", log, within(10s));
  ASSERT_TRUE(ch2.ok()) << ch2.error().message();
  EXPECT_EQ(call(*ch2), "up");
}

class TlsConnection : public testing::Test {
 protected:
  std::shared_ptr<grpc::ServerCredentials> serverCreds() {
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({cert_.key_pem, cert_.cert_pem});
    return grpc::SslServerCredentials(o);
  }
  TestCert cert_;
  Logger log_{Level::Off};
};

TEST_F(TlsConnection, CertificateUrlOverPlainHttpIsRefusedBeforeDialling) {
  WebServer web;
  // The address would make a dial wait; the refusal comes first.
  const std::string down = "127.0.0.1:" + std::to_string(closedPort());
  auto ch = GetClientConnection(down, web.url("http"), "", log_, within(10s));
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().message(), "No TLS found");
}

TEST_F(TlsConnection, UntrustedCertificateUrlFailsInTheFetch) {
  WebServer web(&cert_);
  const std::string url = web.url("https");
  auto ch = GetClientConnection("127.0.0.1:1", url, "", log_, within(10s));
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << ch.error().message();

  auto fetch =
      FetchServerCertificates("http://127.0.0.1:" + std::to_string(closedPort()) + "/", within(5s));
  ASSERT_FALSE(fetch.ok());
  EXPECT_EQ(fetch.error().message().rfind("Get \"http://127.0.0.1:", 0), 0u);
}

TEST_F(TlsConnection, ServerCertificatesFromTheUrlBecomeTheTrustedRoots) {
  WebServer web(&cert_);
  auto pem = FetchServerCertificates(web.url("https"), within(10s, cert_.cert));
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(*pem, cert_.cert_pem);

  EchoServer secure("secure", serverCreds());
  auto ch = GetClientConnection(secure.addr(), web.url("https"), "", log_, within(10s, cert_.cert));
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  EXPECT_EQ(call(*ch), "secure");
}

TEST_F(TlsConnection, PemFileRoots) {
  EchoServer secure("secure", serverCreds());
  auto ch = GetClientConnection(secure.addr(), "", cert_.cert, log_, within(10s));
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  EXPECT_EQ(call(*ch), "secure");

  // Without the roots the handshake never succeeds.
  auto plain = GetClientConnection(secure.addr(), "", "", log_, within(300ms));
  EXPECT_FALSE(plain.ok());

  auto missing = GetClientConnection(secure.addr(), "", cert_.dir + "/none.pem", log_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + cert_.dir + "/none.pem: no such file or directory");

  const std::string junk = cert_.dir + "/junk.pem";
  std::ofstream(junk) << "not a certificate\n";
  auto bad = GetClientConnection(secure.addr(), "", junk, log_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "credentials: failed to append certificates");
}

}  // namespace
}  // namespace flx::runtime::resolv
