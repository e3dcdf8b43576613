// The flow-server side of the stand-in: POST "/flx" takes a packed batch as the agent posts it,
// checks the query (run_check, sender_id, sid, in that order), the content type
// "application/flx" and the credential headers, skips the 80-byte batch header, decodes the
// batch and writes every record as one JSON line, then one line with the batch's count.
// -status=flx=CODE[:COUNT] and -delay=flx=MS[:COUNT] choose an answer or a delay;
// -retry_after=SECONDS adds "Retry-After" to the chosen error answers and marks the posts that
// come before that wait has passed ("early" in the request log).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "standin/options.h"
#include "standin/recorder.h"

namespace flx::standin {

class FlxRoutes {
 public:
  // flowsPath: the JSON-lines output ("-" for standard output, empty for none).
  FlxRoutes(const Options& opts, std::string token, Recorder& rec);
  ~FlxRoutes();
  FlxRoutes(const FlxRoutes&) = delete;
  FlxRoutes& operator=(const FlxRoutes&) = delete;

  bool ok() const { return opts_.flows_file.empty() || out_ != nullptr; }
  void Register(httplib::Server& svr);

  // The reason a request is refused, or "" when its query, type and credentials are right.
  std::string Check(const httplib::Request& req) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  Options opts_;
  std::string token_;
  Recorder& rec_;
  std::FILE* out_ = nullptr;
  bool ownOut_ = false;
  std::mutex mu_;
  int seen_ = 0;
  uint64_t batches_ = 0;
  std::chrono::steady_clock::time_point notBefore_{};  // asked of the client by a Retry-After
};

}  // namespace flx::standin
