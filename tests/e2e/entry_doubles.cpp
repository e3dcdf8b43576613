// A test build of flxclient: the real entry with stand-in client and proxy modes, so the
// black-box tests can drive client mode, the guardian and proxy mode before the real client
// and proxy exist. Each stand-in prints what it was asked ("double: ...") on standard output.
//
// FLX_DOUBLE picks the behaviour (read here, in this test build's main only):
//   ok              the client or proxy runs until it is closed
//   fail_new        NewClient / NewProxyFromAPI fail
//   fail_run        Run fails
//   fail_run_late   Run fails after 1 s (the client's health port is open by then)
//   signal_connect  Connect waits until the entry has put a signal in its queue (at most 10 s)
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/format.h"
#include "shipped.h"
#include "signals.h"

namespace {

using namespace flx;

std::string mode;

void say(const std::string& s) {
  std::string line = "double: " + s + "\n";
  ssize_t w = ::write(1, line.data(), line.size());
  (void)w;
}

class DoubleClient : public cmd::ClientRunner {
 public:
  runtime::Error Connect(const std::vector<std::string>& servers, const std::string& listen,
                         const std::string& host, int64_t port, bool update) override {
    say(runtime::Sprintf("connect servers=%v listen=%s host=%s port=%d update=%t", servers, listen,
                         host, port, update));
    if (mode == "signal_connect") {
      for (int i = 0; i < 1000 && cmd::SignalsDelivered() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  runtime::Error Run() override {
    if (mode == "fail_run") return runtime::Error("double run failed");
    if (mode == "fail_run_late") {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return runtime::Error("double run failed late");
    }
    std::unique_lock lk(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_; });
    return {};
  }
  void Close() override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return started_; });
    closed_ = true;
    cv_.notify_all();
    say("closed");
  }
  std::string GetStatus() override { return "GOOD\nDouble client\n"; }
  std::string HandleCmd(std::string_view line) override {
    return "double command: " + std::string(line) + "\n";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, closed_ = false;
};

class Clients : public cmd::ClientFactory {
 public:
  runtime::Result<std::unique_ptr<cmd::ClientRunner>> NewClient(const cmd::Flags& f,
                                                                const cmd::ClientOptions& o,
                                                                runtime::Logger&) override {
    say(
        runtime::Sprintf("new client type=%s servers=%v sample_rate=%d max=%d max_big=%d "
                         "api_pass=%s snmp_community=%s st_v1=%s fg=%t",
                         o.flow_type, o.servers, o.sample_rate, f.max, f.max_big, f.api_pass,
                         f.snmp_community, o.st_v1, f.fg));
    if (mode == "fail_new") return runtime::Error("double refused");
    if (o.flow_type == "snmp_check") return runtime::Error("double SNMP check failed");
    return std::unique_ptr<cmd::ClientRunner>(new DoubleClient());
  }
};

class DoubleProxy : public cmd::ProxyRunner {
 public:
  runtime::Error Run(const cmd::ProxyRunArgs& a) override {
    say(runtime::Sprintf("proxy run listen=%s http=%s", a.listen_addr, a.http));
    if (mode == "fail_run") return runtime::Error("double bind failed");
    return {};
  }
  std::string GetStatus() override { return "GOOD\nDouble proxy\n"; }
  void Bootstrap(const std::string& ids, const std::vector<cmd::ListedDevice>& devices,
                 const std::string& metrics) override {
    say(runtime::Sprintf("bootstrap ids=%s devices=%d metrics=%q", ids, devices.size(), metrics));
  }
};

class Proxies : public cmd::ProxyFactory {
 public:
  runtime::Result<std::unique_ptr<cmd::ProxyRunner>> NewProxyFromAPI(const cmd::Flags& f,
                                                                     const cmd::ProxySettings& s,
                                                                     runtime::Logger&) override {
    say(runtime::Sprintf("new proxy ip=%s snmp=%s listen=%s api_pass=%s tee=%s", s.proxy_ip,
                         s.proxy_snmp, s.listen_addr, f.api_pass, f.tee_mvproxy));
    if (mode == "fail_new") return runtime::Error("double proxy refused");
    return std::unique_ptr<cmd::ProxyRunner>(new DoubleProxy());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* m = std::getenv("FLX_DOUBLE");
  mode = m ? m : "ok";
  std::string args;
  for (int i = 0; i < argc; i++) args += (i ? " " : "") + std::string(argv[i]);
  say("argv " + args);
  static Clients clients;
  static Proxies proxies;
  cmd::EntryMain(argc, argv, clients, proxies);
}
