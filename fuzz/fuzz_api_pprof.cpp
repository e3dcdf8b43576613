// The profiling server beside the health port on the bytes of one connection: request lines,
// queries (the CPU profile's seconds) and headers, through the server's reading and its routes,
// in memory (no profile is taken).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/pprof_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = flx::api::AnswerPprofRequests(in);
  // Whatever was answered is an HTTP response.
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
