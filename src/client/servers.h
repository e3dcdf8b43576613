// The client's destinations and identity on the sending side: the API credentials every batch
// post carries and the list of flow-server base URLs. Both are replaced as a whole, never edited
// in place, so a batch writer or the status report reads either the old value or the new one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"

namespace flx::client {

// Two references, each possibly absent (nullptr).
struct APICreds {
  std::shared_ptr<const std::string> Email;
  std::shared_ptr<const std::string> Token;
};

class FlowServers {
 public:
  using List = std::shared_ptr<const std::vector<std::string>>;

  explicit FlowServers(runtime::Logger& log) : log_(log) {}

  // Credentials from the command line; an empty text leaves that credential absent.
  void SetAPICredentials(const std::string& email, const std::string& token)
      FLX_EXCLUDES(apiTokenMutex_);
  // The two references as they stand.
  APICreds APICredentials() const FLX_EXCLUDES(apiTokenMutex_);

  // The agent role's Connect: logs the sending protocol and installs the given list unchanged.
  // A list with an empty entry (as "a,,b" or a trailing comma gives) is refused: every post to
  // it would fail. An empty list is installed (nothing is posted).
  runtime::Error Connect(const std::vector<std::string>& servers);
  // Installs a list: "New HTTP sender connection on %s" with the comma-joined text.
  void connectHTTP(const std::vector<std::string>& servers) FLX_EXCLUDES(listMu_);

  // The current list (never null) and its comma-joined text.
  List Servers() const FLX_EXCLUDES(listMu_);
  std::string SinkAddrs() const FLX_EXCLUDES(listMu_);

 private:
  runtime::Logger& log_;
  mutable runtime::Mutex apiTokenMutex_;
  APICreds creds_ FLX_GUARDED_BY(apiTokenMutex_);
  mutable runtime::Mutex listMu_;
  List list_ FLX_GUARDED_BY(listMu_) = std::make_shared<const std::vector<std::string>>();
  std::string sinkAddrs_ FLX_GUARDED_BY(listMu_);
};

}  // namespace flx::client
