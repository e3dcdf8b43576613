// The flow-server side of the stand-in: POST "/flx" takes a packed batch as the agent posts it,
// checks the query (run_check, sender_id, sid, in that order), the content type
// "application/flx" and the credential headers, skips the 80-byte batch header, decodes the
// batch and writes every record as one JSON line, then one line with the batch's count.
// -status=flx=CODE[:COUNT] and -delay=flx=MS[:COUNT] choose an answer or a delay;
// -retry_after=SECONDS adds "Retry-After" to the chosen error answers and marks the posts that
// come before that wait has passed ("early" in the request log); with -overrides_with_records=1
// they apply to posts holding records only. -count_only=1 only counts the records
// (GET /_standin/flx: posts and records per sender).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <string>

#include "runtime/thread_annotations.h"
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

  // The record count of a packed batch read from its header alone: the segment table, the root
  // pointer and the record list's pointer and tag, each bounds-checked. Sets `words` to the
  // message's size in words. -1: not a single-segment batch of that plain layout (decode it
  // whole); -2: a header that points outside its segment.
  static int64_t CountPacked(std::span<const uint8_t> packed, uint64_t* words);

 private:
  void handle(const httplib::Request& req, httplib::Response& res) FLX_EXCLUDES(mu_);

  Options opts_;
  std::string token_;
  Recorder& rec_;
  std::FILE* out_ = nullptr;
  bool ownOut_ = false;
  // The handlers' shared counts, and the lines of the output file.
  runtime::Mutex mu_;
  int seen_ FLX_GUARDED_BY(mu_) = 0;
  uint64_t batches_ FLX_GUARDED_BY(mu_) = 0;
  // Asked of the client by a Retry-After.
  std::chrono::steady_clock::time_point notBefore_ FLX_GUARDED_BY(mu_){};
  struct Counts {
    int64_t posts = 0, records = 0;
  };
  // Good posts and their records, per sender_id.
  std::map<std::string, Counts> bySender_ FLX_GUARDED_BY(mu_);
};

}  // namespace flx::standin
