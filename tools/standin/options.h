// Command line of the stand-in.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "runtime/result.h"

namespace flx::standin {

// A chosen answer for one endpoint: a status and/or a delay, for the first `count` requests
// (0: every request).
struct Override {
  int status = 0;  // 0: answer normally
  std::chrono::milliseconds delay{0};
  int status_count = 0;
  int delay_count = 0;
};

struct Options {
  int port = 0;              // 0: pick one
  std::string port_file;     // written with the bound port once listening
  std::string devices_file;  // {"devices": [records]} or [records]
  std::string email;         // the e-mail the API accepts
  std::string token_file;    // file holding the token the API accepts (kept off the command line)
  std::string record_file;   // every request as one JSON line
  std::string prefix;        // path prefix of the API routes, such as "/api/internal"
  std::string flows_file;    // decoded records of posted batches as JSON lines ("-": stdout)
  std::string interfaces_file;  // {"<device id>": [listed interfaces]}, read at each request
  std::map<std::string, Override> overrides;  // by endpoint: urlhash, device, devices
  // Seconds: the chosen error answers of "/flx" carry "Retry-After" with this value, and a post
  // that arrives before that wait has passed is recorded as early (0: no header).
  int retry_after = 0;
  // "/flx" only counts each batch's records, read from the batch's list header (bounds-checked;
  // other layouts are decoded whole), writes no record lines and leaves posts out of the
  // request log; GET /_standin/flx has the counts per sender. For benchmarks.
  bool count_only = false;
  // The "/flx" overrides (-status, -delay) apply to, and count, only posts whose batch holds
  // records: the empty batches an idle client posts at its dump ticks are answered as usual.
  bool overrides_with_records = false;
  // Connections kept open between requests (false: each answer closes its connection). An idle
  // kept connection costs its thread a wake-up every few milliseconds in the HTTP library, so a
  // thousand children's connections take cores; benchmarks turn it off.
  bool keep_alive = true;
  // HTTPS with this certificate and key; with a client CA, only clients holding a certificate
  // that CA signed get through the handshake.
  std::string tls_cert, tls_key, tls_client_ca;
};

// Flags: -port=N -port_file=F -devices=F -email=E -token_file=F -record=F -prefix=P
// -flows=F -interfaces=F -status=ENDPOINT=CODE[:COUNT] -delay=ENDPOINT=MS[:COUNT]
// -retry_after=SECONDS -count_only=1 -overrides_with_records=1 -keep_alive=0 -tls_cert=F -tls_key=F
// -tls_client_ca=F (one or two leading dashes).
runtime::Result<Options> ParseOptions(int argc, char** argv);

}  // namespace flx::standin
