// Reading what landed in Kafka with peers that share none of our producer code: kcat reads a
// partition of the mock cluster from its start to its end (offset, key and value of each
// message), and protoc decodes a value against our .proto files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace flx::kafka::testing {

// True when the program is on the PATH.
inline bool Have(const char* program) {
  return testsupport::RunForOutput({"sh", "-c", std::string("command -v ") + program}, "")
      .has_value();
}

// One message as kcat printed it.
struct Landed {
  int64_t offset = 0;
  std::optional<std::string> key;
  std::string value;
};

// Every message of one partition, read by kcat from the start to the end.
inline std::vector<Landed> ReadWithKcat(const std::vector<std::string>& brokers,
                                        std::string_view topic, int32_t partition) {
  std::string list;
  for (const auto& b : brokers) list += (list.empty() ? "" : ",") + b;
  // A text line with the lengths, then key and value as they are.
  auto out = testsupport::RunForOutput(
      {"kcat", "-b", list, "-C", "-t", std::string(topic), "-p", std::to_string(partition), "-o",
       "beginning", "-e", "-q", "-f", "%o %K %S\n%k%s\n"},
      "");
  std::vector<Landed> got;
  if (!out) return got;
  size_t at = 0;
  const std::string& s = *out;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) break;
    std::istringstream head(s.substr(at, nl - at));
    Landed m;
    int64_t klen = 0, vlen = 0;
    head >> m.offset >> klen >> vlen;
    at = nl + 1;
    if (klen >= 0) {
      m.key = s.substr(at, size_t(klen));
      at += size_t(klen);
    }
    m.value = s.substr(at, size_t(std::max<int64_t>(vlen, 0)));
    at += size_t(std::max<int64_t>(vlen, 0));
    at += 1;  // the line feed after the value
    got.push_back(std::move(m));
  }
  return got;
}

// protoc --decode of one value (the type's file under proto/); "<protoc failed>" on failure.
inline std::string Decode(const std::string& type, const std::string& proto,
                          const std::string& value) {
  auto out = testsupport::RunForOutput(
      {"protoc", "--decode=" + type, "-I", std::string(FLX_SOURCE_DIR) + "/proto", proto}, value);
  return out.value_or("<protoc failed>");
}

}  // namespace flx::kafka::testing
