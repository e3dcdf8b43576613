#include "tagging/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <limits>
#include <mutex>

#include "runtime/format.h"

namespace flx::tagging {

namespace {

// The runtime logs a line to standard error for every string field of a received message that
// is not valid UTF-8, before it refuses the message: outside input must not write lines of its
// own. The refusal is what the callers count.
void quietProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  });
}

}  // namespace

std::string TagServerURL(std::string_view server, uint32_t companyID, uint32_t deviceID,
                         uint32_t shardNumber, uint32_t shardCount) {
  return runtime::Sprintf("ws://%s/api/%d/company/%d/device/%d/tags?shardNum=%d&shardCount=%d",
                          server, PROTOCOL_VERSION, companyID, deviceID, shardNumber, shardCount);
}

std::string FlexColumnsURL(std::string_view server) {
  std::string url = "http://";
  url.append(server);
  url.append("/api/flex_columns");
  return url;
}

runtime::Error UnmarshalMessage(std::string_view bytes, google::protobuf::MessageLite& out) {
  quietProtobufLog();
  out.Clear();
  if (bytes.size() > MAX_MESSAGE_BYTES) {
    return runtime::Errorf("proto: message of %d bytes exceeds the limit of %d", bytes.size(),
                           MAX_MESSAGE_BYTES);
  }
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            int(bytes.size()));
  in.SetTotalBytesLimit(int(MAX_MESSAGE_BYTES));
  in.SetRecursionLimit(MAX_MESSAGE_DEPTH);
  if (!out.MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    out.Clear();
    return runtime::Error("proto: cannot parse invalid wire-format data");
  }
  return {};
}

namespace {
template <typename M>
runtime::Result<M> unmarshal(std::string_view bytes) {
  M m;
  if (runtime::Error e = UnmarshalMessage(bytes, m)) return e;
  return m;
}
}  // namespace

runtime::Result<ClientServerMessage> UnmarshalClientServerMessage(std::string_view bytes) {
  return unmarshal<ClientServerMessage>(bytes);
}
runtime::Result<FlowTag> UnmarshalFlowTag(std::string_view bytes) {
  return unmarshal<FlowTag>(bytes);
}
runtime::Result<IPMapping> UnmarshalIPMapping(std::string_view bytes) {
  return unmarshal<IPMapping>(bytes);
}
runtime::Result<FlexibleColumnMappingsResponse> UnmarshalFlexibleColumnMappingsResponse(
    std::string_view bytes) {
  return unmarshal<FlexibleColumnMappingsResponse>(bytes);
}

std::string Marshal(const google::protobuf::MessageLite& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace flx::tagging
