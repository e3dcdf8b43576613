// A device's telemetry service for tests, in process on 127.0.0.1:0 from the project's .proto
// files: it records every subscription request and login check, answers the login as told, and
// runs a script of the test's own for each subscription (stream messages, close with a status,
// or stall until the client gives up). Plain text, TLS, or TLS that demands a client certificate.
// Certificates come from openssl at test time (TestPKI).
#pragma once

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "st/authentication.grpc.pb.h"
#include "st/telemetry.grpc.pb.h"

namespace flx::telemetry::st::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A CA, a server certificate for 127.0.0.1 (IP SAN) and a client certificate signed by it, a
// second CA that signed nothing of these, and the client's PKCS #1 RSA key; all PEM texts.
struct TestPKI {
  fs::path dir;
  std::string ca, serverCert, serverKey, clientCert, clientKey, otherCA, otherKey;
  bool ok = false;

  TestPKI() {
    char tmpl[] = "/tmp/flx_st_pki_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string d = dir.string();
    const std::string script =
        "set -e; cd " + d +
        "; exec >openssl.log 2>&1"
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj /CN=st-test-ca"
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2"
        " -subj /CN=st-other-ca"
        "; openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj /CN=device"
        "; printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext"
        "; openssl genrsa -traditional -out client.key 2048"
        "; openssl req -new -key client.key -out client.csr -subj /CN=flx-client"
        "; openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 2";
    if (std::system(("sh -c '" + escape(script) + "'").c_str()) != 0) return;
    ca = slurp(dir / "ca.pem");
    serverCert = slurp(dir / "server.pem");
    serverKey = slurp(dir / "server.key");
    clientCert = slurp(dir / "client.pem");
    clientKey = slurp(dir / "client.key");
    otherCA = slurp(dir / "other.pem");
    otherKey = slurp(dir / "other.key");
    ok = clientKey.find("BEGIN RSA PRIVATE KEY") != std::string::npos && !serverCert.empty();
  }
  ~TestPKI() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out;
  }
};

enum class Security { Plain, TLS, MutualTLS };

class TelemetryServer final : public ::telemetry::OpenConfigTelemetry::Service,
                              public authentication::Login::Service {
 public:
  // Runs one subscription (number n, from 1): write messages, then return the status to end
  // it with. `alive` turns false when the client has gone.
  using Script = std::function<grpc::Status(int n, grpc::ServerContext* ctx,
                                            grpc::ServerWriter<::telemetry::OpenConfigData>* w)>;

  struct Login {
    std::string user, password, clientId;
  };

  TelemetryServer(Security sec = Security::Plain, const TestPKI* pki = nullptr) {
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (sec != Security::Plain) {
      grpc::SslServerCredentialsOptions o(
          sec == Security::MutualTLS ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                     : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
      o.pem_root_certs = pki->ca;
      o.pem_key_cert_pairs.push_back({pki->serverKey, pki->serverCert});
      creds = grpc::SslServerCredentials(o);
    }
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterService(static_cast<::telemetry::OpenConfigTelemetry::Service*>(this));
    b.RegisterService(static_cast<authentication::Login::Service*>(this));
    server_ = b.BuildAndStart();
  }
  ~TelemetryServer() override { Shutdown(); }

  void Shutdown() {
    {
      std::lock_guard lk(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      server_.reset();
    }
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  void SetLoginResult(bool ok, grpc::Status status = grpc::Status::OK) {
    std::lock_guard lk(mu_);
    loginOK_ = ok;
    loginStatus_ = status;
  }

  int Subscriptions() {
    std::lock_guard lk(mu_);
    return int(requests_.size());
  }
  std::vector<::telemetry::SubscriptionRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<Login> Logins() {
    std::lock_guard lk(mu_);
    return logins_;
  }
  // The peer identities (certificate names) of the subscriptions, in order.
  std::vector<std::string> Peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }

  // Blocks a script until the client cancels its call, the server shuts down, or the limit.
  bool StallUntilGone(grpc::ServerContext* ctx, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(mu_);
    while (!ctx->IsCancelled() && !shutdown_ && std::chrono::steady_clock::now() < end) {
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    return ctx->IsCancelled();
  }

  grpc::Status telemetrySubscribe(grpc::ServerContext* ctx,
                                  const ::telemetry::SubscriptionRequest* req,
                                  grpc::ServerWriter<::telemetry::OpenConfigData>* w) override {
    Script s;
    int n;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(*req);
      n = int(requests_.size());
      s = script_;
      std::string peer;
      for (const auto& id : ctx->auth_context()->GetPeerIdentity())
        peer += std::string(id.data(), id.size());
      peers_.push_back(peer);
    }
    cv_.notify_all();
    grpc::Status st = s ? s(n, ctx, w) : grpc::Status::OK;
    cv_.notify_all();
    return st;
  }

  grpc::Status LoginCheck(grpc::ServerContext*, const authentication::LoginRequest* req,
                          authentication::LoginReply* rep) override {
    std::lock_guard lk(mu_);
    logins_.push_back({req->user_name(), req->password(), req->client_id()});
    cv_.notify_all();
    if (!loginStatus_.ok()) return loginStatus_;
    rep->set_result(loginOK_);
    return grpc::Status::OK;
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  Script script_;
  bool loginOK_ = true;
  grpc::Status loginStatus_ = grpc::Status::OK;
  std::vector<::telemetry::SubscriptionRequest> requests_;
  std::vector<Login> logins_;
  std::vector<std::string> peers_;
};

// Message builders.
inline ::telemetry::OpenConfigData Msg(const std::string& system,
                                       std::vector<std::pair<std::string, uint64_t>> uints,
                                       const std::string& prefix = "") {
  ::telemetry::OpenConfigData m;
  m.set_system_id(system);
  if (!prefix.empty()) {
    auto* kv = m.add_kv();
    kv->set_key("__prefix__");
    kv->set_str_value(prefix);
  }
  for (auto& [k, v] : uints) {
    auto* kv = m.add_kv();
    kv->set_key(k);
    kv->set_uint_value(v);
  }
  return m;
}

}  // namespace flx::telemetry::st::test
