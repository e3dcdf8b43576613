#include "client/servers.h"

#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::client {
namespace {
constexpr std::string_view PREFIX = "[FLX] ";

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}
}  // namespace

void FlowServers::SetAPICredentials(const std::string& email, const std::string& token) {
  runtime::MutexLock lk(apiTokenMutex_);
  creds_.Email = email.empty() ? nullptr : std::make_shared<const std::string>(email);
  creds_.Token = token.empty() ? nullptr : std::make_shared<const std::string>(token);
}

APICreds FlowServers::APICredentials() const {
  runtime::MutexLock lk(apiTokenMutex_);
  return creds_;
}

runtime::Error FlowServers::Connect(const std::vector<std::string>& servers) {
  for (size_t i = 0; i < servers.size(); i++) {
    if (servers[i].empty()) {
      return runtime::Errorf("invalid -servers %q: entry %d of %d is empty",
                             runtime::MaskURL(join(servers)), i + 1, servers.size());
    }
  }
  log_.Infof(PREFIX, "Running using sending protocol %s", "http");
  connectHTTP(servers);
  return {};
}

void FlowServers::connectHTTP(const std::vector<std::string>& servers) {
  auto list = std::make_shared<const std::vector<std::string>>(servers);
  std::string joined = join(servers);
  {
    runtime::MutexLock lk(listMu_);
    list_ = std::move(list);
    sinkAddrs_ = joined;
  }
  log_.Infof(PREFIX, "New HTTP sender connection on %s", runtime::MaskURL(joined));
}

FlowServers::List FlowServers::Servers() const {
  runtime::MutexLock lk(listMu_);
  return list_;
}

std::string FlowServers::SinkAddrs() const {
  runtime::MutexLock lk(listMu_);
  return sinkAddrs_;
}

}  // namespace flx::client
