#include "tagging/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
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
// The readers below take what the protobuf runtime's parser takes and refuse what it refuses
// (protobuf 3.21's parse_context.h): a tag of at most 5 bytes (bits past 32 dropped), a varint
// of at most 10, a length of at most 5 whose fifth byte is below 8; a field that runs past the
// end of the message holding it; field number 0; wire types 6 and 7; an end-group tag, or tag 0,
// that ends a message before its length (or the frame before its end); a group whose end tag is
// not its own; nesting deeper than MAX_MESSAGE_DEPTH. Messages whose contents matter (the one-of
// members other than the tag update, and every create of an update) are handed to the runtime
// itself, one at a time, at the nesting they have in the frame.

namespace {

constexpr int WIRE_VARINT = 0, WIRE_FIXED64 = 1, WIRE_LENGTH = 2, WIRE_GROUP_START = 3,
              WIRE_GROUP_END = 4, WIRE_FIXED32 = 5;
// The one-of members (ClientServerMessage), and the tag update's fields (ClientCacheUpdate).
constexpr uint32_t MEMBER_FIRST = 1, MEMBER_LAST = 8, MEMBER_CACHE_UPDATE = 3;
constexpr uint32_t UPDATE_REPLACES = 1, UPDATE_DELETES = 2, UPDATE_CREATES = 3;

class Cursor {
 public:
  explicit Cursor(std::string_view b)
      : p_(reinterpret_cast<const uint8_t*>(b.data())), end_(p_ + b.size()) {}
  bool Done() const { return p_ == end_; }
  const char* Pos() const { return reinterpret_cast<const char*>(p_); }

  bool Tag(uint32_t& out) {
    uint32_t v = 0;
    for (int i = 0; i < 5; i++) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      v |= uint32_t(b & 0x7f) << (7 * i);  // the fifth byte's top bits fall off, as they do there
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return false;
  }
  bool Varint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; i++) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return false;
  }
  // A length and the bytes it covers.
  bool Length(std::string_view& out) {
    uint64_t v = 0;
    for (int i = 0;; i++) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      if (i == 4 && b >= 8) return false;  // 2 GiB or more
      v |= uint64_t(b & 0x7f) << (7 * i);
      if (b < 0x80) break;
      if (i == 4) return false;
    }
    if (v > uint64_t(INT_MAX) || v > uint64_t(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), size_t(v));
    p_ += v;
    return true;
  }
  bool Skip(size_t n) {
    if (n > size_t(end_ - p_)) return false;
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Skips the field whose tag was just read (neither 0 nor an end group) in a message with
// `depth` levels of nesting left; an unknown field, as the runtime skips one.
bool skipField(Cursor& c, uint32_t tag, int depth) {
  if ((tag >> 3) == 0) return false;
  switch (tag & 7) {
    case WIRE_VARINT: {
      uint64_t v;
      return c.Varint(v);
    }
    case WIRE_FIXED64:
      return c.Skip(8);
    case WIRE_LENGTH: {
      std::string_view v;
      return c.Length(v);
    }
    case WIRE_GROUP_START: {
      if (--depth < 0) return false;
      for (;;) {
        uint32_t t;
        if (!c.Tag(t)) return false;
        if (t == 0 || (t & 7) == WIRE_GROUP_END) return t == tag + 1;  // its own end tag
        if (!skipField(c, t, depth)) return false;
      }
    }
    case WIRE_FIXED32:
      return c.Skip(4);
    default:
      return false;
  }
}

// The top-level fields of a frame, as FrameMember and DecodeFrame need them.
struct Skim {
  int member = 0;             // the last one-of member's field number (0: none)
  bool cacheChunk = false;    // some field holds (a part of) a tag update
  size_t afterLastChunk = 0;  // where the fields after the last such part begin
};

std::optional<Skim> skim(std::string_view frame) {
  Skim s;
  Cursor c(frame);
  while (!c.Done()) {
    uint32_t tag;
    if (!c.Tag(tag) || tag == 0 || (tag & 7) == WIRE_GROUP_END) return std::nullopt;
    const uint32_t number = tag >> 3;
    if ((tag & 7) == WIRE_LENGTH && number >= MEMBER_FIRST && number <= MEMBER_LAST) {
      std::string_view payload;
      if (!c.Length(payload)) return std::nullopt;
      s.member = int(number);
      if (number == MEMBER_CACHE_UPDATE) {
        s.cacheChunk = true;
        s.afterLastChunk = size_t(c.Pos() - frame.data());
      }
      continue;
    }
    if (!skipField(c, tag, MAX_MESSAGE_DEPTH)) return std::nullopt;
  }
  return s;
}

// One part of a tag update (the payload of one of the frame's ClientCacheUpdate fields; several
// merge as their concatenation would): checked, and what the cap allows kept in `view`.
// `scratch` takes the creates past the cap, one at a time, for their check.
bool readUpdatePart(std::string_view part, size_t cap, CacheUpdateView& view, FlowTag& scratch) {
  const int depth = MAX_MESSAGE_DEPTH - 1;  // left inside the update
  const auto addDelete = [&](uint64_t id) {
    if (view.deletesInFrame++ < cap) view.deletes.push_back(id);
  };
  Cursor c(part);
  while (!c.Done()) {
    uint32_t tag;
    if (!c.Tag(tag) || tag == 0 || (tag & 7) == WIRE_GROUP_END) return false;
    const uint32_t number = tag >> 3, wire = tag & 7;
    if (number == UPDATE_REPLACES && wire == WIRE_VARINT) {
      uint64_t v;
      if (!c.Varint(v)) return false;
      view.replacesCache = v != 0;
    } else if (number == UPDATE_DELETES && wire == WIRE_VARINT) {
      uint64_t v;
      if (!c.Varint(v)) return false;
      addDelete(v);
    } else if (number == UPDATE_DELETES && wire == WIRE_LENGTH) {
      std::string_view packed;
      if (!c.Length(packed)) return false;
      Cursor p(packed);
      while (!p.Done()) {
        uint64_t v;
        if (!p.Varint(v)) return false;
        addDelete(v);
      }
    } else if (number == UPDATE_CREATES && wire == WIRE_LENGTH) {
      // A create is a FlowTag two levels below the frame's top.
      std::string_view tag;
      if (!c.Length(tag) || unmarshalAt(tag, scratch, 2)) return false;
      if (view.createsInFrame++ < cap) view.creates.push_back(tag);
    } else if (!skipField(c, tag, depth)) {
      return false;
    }
  }
  return true;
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
  Cursor c(frame);
  while (!c.Done()) {
    const char* start = c.Pos();
    uint32_t tag;
    if (!c.Tag(tag)) return invalid();
    const uint32_t number = tag >> 3;
    if ((tag & 7) == WIRE_LENGTH && number >= MEMBER_FIRST && number <= MEMBER_LAST) {
      std::string_view payload;
      if (!c.Length(payload)) return invalid();
      if (number == MEMBER_CACHE_UPDATE) {
        if (!readUpdatePart(payload, cap, view, scratch)) return invalid();
        continue;
      }
      if (UnmarshalMessage(std::string_view(start, size_t(c.Pos() - start)), member)) {
        return invalid();
      }
      view = CacheUpdateView();
      continue;
    }
    if (!skipField(c, tag, MAX_MESSAGE_DEPTH)) return invalid();  // checked by the skim already
  }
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
