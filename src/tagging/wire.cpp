#include "tagging/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <limits>
#include <mutex>

#include "runtime/format.h"
#include "runtime/protowire.h"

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

namespace {

runtime::Error tooLarge(size_t n) {
  return runtime::Errorf("proto: message of %d bytes exceeds the limit of %d", n,
                         MAX_MESSAGE_BYTES);
}
runtime::Error invalid() { return runtime::Error("proto: cannot parse invalid wire-format data"); }

// A message nested `depth` levels below the frame's top, decoded on its own: the nesting budget
// left to it is the frame's less those levels, so that it is refused exactly when it would be
// inside the frame.
runtime::Error unmarshalAt(std::string_view bytes, google::protobuf::MessageLite& out, int depth) {
  quietProtobufLog();
  out.Clear();
  if (bytes.size() > MAX_MESSAGE_BYTES) return tooLarge(bytes.size());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            int(bytes.size()));
  in.SetTotalBytesLimit(int(MAX_MESSAGE_BYTES));
  in.SetRecursionLimit(MAX_MESSAGE_DEPTH - depth);
  if (!out.MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    out.Clear();
    return invalid();
  }
  return {};
}

}  // namespace

runtime::Error UnmarshalMessage(std::string_view bytes, google::protobuf::MessageLite& out) {
  return unmarshalAt(bytes, out, 0);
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

// ---- The frame read field by field ----
//
// The frame's fields are read with the runtime's wire reader (runtime/protowire.h), which takes
// what the protobuf runtime's parser takes and refuses what it refuses, with MAX_MESSAGE_DEPTH as
// its nesting budget at the frame's top. Messages whose contents matter (the one-of members other
// than the tag update, and every create of an update) are handed to the runtime itself, one at a
// time, at the nesting they have in the frame.

namespace {

namespace wire = runtime::protowire;

// The one-of members (ClientServerMessage), and the tag update's fields (ClientCacheUpdate).
constexpr uint32_t MEMBER_FIRST = 1, MEMBER_LAST = 8, MEMBER_CACHE_UPDATE = 3;
constexpr uint32_t UPDATE_REPLACES = 1, UPDATE_DELETES = 2, UPDATE_CREATES = 3;

bool isMember(const wire::Field& f) {
  return f.type == wire::LEN && f.number >= MEMBER_FIRST && f.number <= MEMBER_LAST;
}

// The top-level fields of a frame, as FrameMember and DecodeFrame need them.
struct Skim {
  int member = 0;             // the last one-of member's field number (0: none)
  bool cacheChunk = false;    // some field holds (a part of) a tag update
  size_t afterLastChunk = 0;  // where the fields after the last such part begin
};

std::optional<Skim> skim(std::string_view frame) {
  Skim s;
  wire::Reader r(frame, MAX_MESSAGE_DEPTH);
  wire::Field f;
  while (r.Next(f)) {
    if (!isMember(f)) continue;
    s.member = int(f.number);
    if (f.number == MEMBER_CACHE_UPDATE) {
      s.cacheChunk = true;
      s.afterLastChunk = r.Pos();
    }
  }
  if (r.err() != wire::Error::None) return std::nullopt;
  return s;
}

// One part of a tag update (the payload of one of the frame's ClientCacheUpdate fields; several
// merge as their concatenation would): checked, and what the cap allows kept in `view`.
// `scratch` takes the creates past the cap, one at a time, for their check.
bool readUpdatePart(wire::Bytes part, size_t cap, CacheUpdateView& view, FlowTag& scratch) {
  const auto addDelete = [&](uint64_t id) {
    if (view.deletesInFrame++ < cap) view.deletes.push_back(id);
  };
  wire::Reader r(part, MAX_MESSAGE_DEPTH - 1);  // one level below the frame's top
  wire::Field f;
  while (r.Next(f)) {
    if (f.number == UPDATE_REPLACES && f.type == wire::VARINT) {
      view.replacesCache = f.value != 0;
    } else if (f.number == UPDATE_DELETES && f.type == wire::VARINT) {
      addDelete(f.value);
    } else if (f.number == UPDATE_DELETES && f.type == wire::LEN) {
      wire::Reader packed(f.bytes, 0);
      while (!packed.Done()) {
        uint64_t v;
        if (!packed.Varint(v)) return false;
        addDelete(v);
      }
    } else if (f.number == UPDATE_CREATES && f.type == wire::LEN) {
      // A create is a FlowTag two levels below the frame's top.
      const std::string_view tag = f.text();
      if (unmarshalAt(tag, scratch, 2)) return false;
      if (view.createsInFrame++ < cap) view.creates.push_back(tag);
    }
  }
  return r.err() == wire::Error::None;
}

}  // namespace

runtime::Error CacheUpdateView::Create(size_t k, FlowTag& out) const {
  if (k >= creates.size()) return invalid();
  return unmarshalAt(creates[k], out, 2);
}

ClientCacheUpdate CacheUpdateView::ToMessage() const {
  ClientCacheUpdate u;
  u.set_replacescache(replacesCache);
  for (uint64_t id : deletes) u.add_deletes(id);
  for (size_t k = 0; k < creates.size(); k++) {
    if (Create(k, *u.add_creates())) u.mutable_creates()->RemoveLast();
  }
  return u;
}

std::optional<int> FrameMember(std::string_view frame) {
  const std::optional<Skim> s = skim(frame);
  if (!s) return std::nullopt;
  return s->member;
}

runtime::Result<DecodedFrame> DecodeFrame(std::string_view frame, size_t cap) {
  if (frame.size() > MAX_MESSAGE_BYTES) return tooLarge(frame.size());
  const std::optional<Skim> s = skim(frame);
  if (!s) return invalid();
  DecodedFrame out;
  if (!s->cacheChunk) {
    // No tag update in it: the runtime's own decoding, whole.
    if (runtime::Error e = UnmarshalMessage(frame, out.message)) return e;
    return out;
  }
  // Every field is checked in turn; the update kept is made of the parts after the last other
  // member (a member replaces the one-of's earlier member, as it does in the runtime).
  CacheUpdateView view;
  FlowTag scratch;
  ClientServerMessage member;
  wire::Reader r(frame, MAX_MESSAGE_DEPTH);
  wire::Field f;
  for (size_t start = 0; r.Next(f); start = r.Pos()) {
    if (!isMember(f)) continue;
    if (f.number == MEMBER_CACHE_UPDATE) {
      if (!readUpdatePart(f.bytes, cap, view, scratch)) return invalid();
      continue;
    }
    if (UnmarshalMessage(frame.substr(start, r.Pos() - start), member)) return invalid();
    view = CacheUpdateView();
  }
  if (r.err() != wire::Error::None) return invalid();  // checked by the skim already
  if (s->member == int(MEMBER_CACHE_UPDATE)) {
    out.cacheUpdate = std::move(view);
    return out;
  }
  // Another member came after the last part of an update: what the runtime makes of the fields
  // after that part (the update and whatever came before it are replaced).
  if (runtime::Error e = UnmarshalMessage(frame.substr(s->afterLastChunk), out.message)) return e;
  return out;
}

std::string Marshal(const google::protobuf::MessageLite& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace flx::tagging
