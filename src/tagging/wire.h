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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A tag update (ClientCacheUpdate) read from its frame without materialising its tags: whether it
// replaces the cache, its first `cap` deletes, and the encodings of its first `cap` creates,
// views into the frame (which must outlive the view). Every create, kept or not, was checked as
// decoding the whole message checks it; those past the cap were only counted.
struct CacheUpdateView {
  bool replacesCache = false;
  std::vector<uint64_t> deletes;
  std::vector<std::string_view> creates;
  uint64_t deletesInFrame = 0, createsInFrame = 0;  // kept or not

  // Decodes create k (an error only for bytes DecodeFrame did not check).
  runtime::Error Create(size_t k, FlowTag& out) const;
  // What was kept, as a message (for those who want one; its size is the kept part's).
  ClientCacheUpdate ToMessage() const;
};

// One frame from the service, decoded as UnmarshalClientServerMessage decodes it, with the same
// limits and refusals, except that a tag update is not materialised: it comes as a view that
// keeps at most `cap` deletes and creates (so that a frame of a million tags costs its own
// bytes and what the cap keeps, not a decoded message of a million tags).
struct DecodedFrame {
  ClientServerMessage message;                 // every member but ClientCacheUpdate
  std::optional<CacheUpdateView> cacheUpdate;  // when the member is a ClientCacheUpdate
};
runtime::Result<DecodedFrame> DecodeFrame(std::string_view frame, size_t cap);
// The view points into the frame: a frame that goes at the end of the call is refused.
runtime::Result<DecodedFrame> DecodeFrame(std::string&& frame, size_t cap) = delete;

// The member a frame holds (the number of its one-of field, 0 for none) as its top-level fields
// say, without decoding any of them; nullopt when those fields are not well formed (then the
// frame does not decode). Costs a pass over the top-level fields, never an allocation.
std::optional<int> FrameMember(std::string_view frame);

// The serialized bytes of a message the client sends.
std::string Marshal(const google::protobuf::MessageLite& m);

}  // namespace flx::tagging
