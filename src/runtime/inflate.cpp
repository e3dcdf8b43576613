#include "runtime/inflate.h"

#include <zlib.h>

namespace flx::runtime {

Inflated Inflate(std::string_view in, InflateFormat format, size_t max, std::string* out) {
  out->clear();
  z_stream z{};
  if (inflateInit2(&z, format == InflateFormat::Zlib ? MAX_WBITS : 16 + MAX_WBITS) != Z_OK)
    return {Inflated::NoStart, {}};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[64 << 10];
  Inflated result;
  // Each step consumes input or yields output (else it ends), and the output is capped.
  const size_t maxSteps = in.size() + max / sizeof buf + 2;
  for (size_t step = 0;; step++) {
    if (step == maxSteps) {
      result = {Inflated::Failed, {}};
      break;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    if (got > max - out->size()) {
      result = {Inflated::TooLong, {}};
      break;
    }
    out->append(buf, got);
    if (rc == Z_STREAM_END) {
      if (format == InflateFormat::GzipMembers && z.avail_in > 0) {  // another member follows
        inflateReset(&z);
        continue;
      }
      break;
    }
    if (rc == Z_OK && z.avail_in == 0 && got == 0) {
      result = {Inflated::CutShort, {}};
      break;
    }
    if (rc != Z_OK) {
      result.kind = rc == Z_DATA_ERROR  ? Inflated::Corrupt
                    : rc == Z_BUF_ERROR ? Inflated::NoProgress
                                        : Inflated::Failed;
      if (z.msg) result.message = z.msg;
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

}  // namespace flx::runtime
