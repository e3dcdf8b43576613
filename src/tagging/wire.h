// The tagging-service protocol on the client side: the WebSocket and HTTP addresses, and the one
// way every message from the service is decoded (the messages themselves are generated from
// proto/tagging/*.proto into this namespace: ClientServerMessage and its members, FlowTag).
//
// Everything the service sends is outside input: the decoders check the size, limit the nesting,
// never throw and never write to the log (the protobuf runtime's own log lines are discarded);
// a message that does not decode is an error value the caller counts and skips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "tagging/flow_tag.pb.h"
#include "tagging/tagging.pb.h"

namespace flx::tagging {

// The version of the tag-streaming protocol in the WebSocket address.
inline constexpr int PROTOCOL_VERSION = 5;
// The largest message accepted from the service (a replace-all update of every tag fits).
inline constexpr size_t MAX_MESSAGE_BYTES = size_t(256) << 20;
// The deepest nesting of messages accepted (the deepest legal message nests 4).
inline constexpr int MAX_MESSAGE_DEPTH = 16;

// "ws://<server>/api/5/company/<c>/device/<d>/tags?shardNum=<n>&shardCount=<m>"; the server is a
// host or host:port as configured.
std::string TagServerURL(std::string_view server, uint32_t companyID, uint32_t deviceID,
                         uint32_t shardNumber, uint32_t shardCount);
// "http://<server>/api/flex_columns": the flexible-column mapping's address.
std::string FlexColumnsURL(std::string_view server);

// The decoders of what the service sends. Error: "proto: cannot parse invalid wire-format data"
// (or "proto: message of %d bytes exceeds the limit of %d").
runtime::Result<ClientServerMessage> UnmarshalClientServerMessage(std::string_view bytes);
runtime::Result<FlowTag> UnmarshalFlowTag(std::string_view bytes);
runtime::Result<IPMapping> UnmarshalIPMapping(std::string_view bytes);
runtime::Result<FlexibleColumnMappingsResponse> UnmarshalFlexibleColumnMappingsResponse(
    std::string_view bytes);
// Any message, into `out` (cleared first); the shared path of the decoders above.
runtime::Error UnmarshalMessage(std::string_view bytes, google::protobuf::MessageLite& out);

// The serialized bytes of a message the client sends.
std::string Marshal(const google::protobuf::MessageLite& m);

}  // namespace flx::tagging
