// Decoding of gzip and zlib ("deflate") bodies, bounded in output: the one inflater of the tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace flx::runtime {

enum class InflateFormat {
  Gzip,         // one gzip member; what follows its end is left unread
  GzipMembers,  // gzip members one after the other, all decoded
  Zlib,         // a zlib stream (HTTP's "deflate")
};

struct Inflated {
  enum Kind {
    Ok,
    TooLong,     // the decoded bytes would pass max (out holds those up to the last whole step)
    NoStart,     // the decoder could not be set up
    Corrupt,     // the data is not a valid stream
    NoProgress,  // the input ended inside the stream: nothing more could be decoded
    CutShort,    // the input ended inside the stream, the decoder asking for more
    Failed,      // any other failure of the decoder
  };
  Kind kind = Ok;
  std::string message;  // the decoder's own text for a failure, when it gave one
};

// Decodes in into out (replaced), never holding more than max decoded bytes. Bounded: every step
// consumes input or yields output, and the steps are counted.
Inflated Inflate(std::string_view in, InflateFormat format, size_t max, std::string* out);

}  // namespace flx::runtime
