// The tagging-service client's dispatcher on any frame: decoded with the protocol's limits, cache
// updates handed to a cache that reads every list, answers counted as the client counts them,
// nothing thrown, nothing fatal. Beside it the frame decoder (which keeps a tag update as a view
// of at most a cap of its entries) against the protobuf runtime's decoding of the whole message:
// the same refusals, the same member, the same update's first entries and counts. And the
// connection's frame reader on the same bytes as a server's stream: fed whole and in pieces
// (their sizes taken from the bytes), the same messages, pings, close and error, nothing larger
// than what came.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tagging/request_builder.h"
#include "tagging/service_client.h"
#include "tagging/testing/canonical.h"
#include "tagging/wire.h"
#include "tagging/ws_frames.h"

using namespace flx::tagging;

namespace {

using testing::CanonicalBytes;

class ReadingCache : public TagCacheUpdater {
 public:
  void UpdateFromServerTags(const ClientCacheUpdate& u) override {
    for (const FlowTag& t : u.creates()) n += t.id() + t.tag().size();
    for (uint64_t id : u.deletes()) n += id;
  }
  void UpdateFromASNCache(const ClientASNCacheUpdate& u) override {
    for (const ASNIDList& l : u.lasthopasnids()) n += l.asnids_size();
    for (const ASNIDList& l : u.nexthopasnids()) n += l.asnids_size();
  }
  void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& u) override {
    for (const SNMPIDList& l : u.snmpids()) n += l.snmpids_size();
  }
  void UpdateFromServerTagsView(const CacheUpdateView& v) override {
    for (size_t k = 0; k < v.creates.size(); k++) {
      FlowTag t;
      if (v.Create(k, t)) __builtin_trap();  // checked by the decoder
      n += t.id() + t.tag().size();
    }
    for (uint64_t id : v.deletes) n += id;
  }
  int MaxUpdateTags() const override { return 4; }
  size_t TagCount() const override { return 0; }
  nlohmann::json Status() const override { return nlohmann::json::object(); }
  uint64_t n = 0;
};

class CountingSink : public MessageSink {
 public:
  void StatusRequest(uint64_t id) override { n += id; }
  void Answer(std::shared_ptr<TagResponseBatch> r) override {
    n += uint64_t(IPAddressCount(*r));
    ResetBatch(*r, r->batchid() + 1, 0);
    if (IPAddressCount(*r) != 0) __builtin_trap();
  }
  void Unknown() override { n++; }
  void Undecodable(const flx::runtime::Error& err) override { n += err.message().size(); }
  uint64_t n = 0;
};

void compareDecoders(std::string_view frame) {
  constexpr size_t CAP = 4;
  auto whole = UnmarshalClientServerMessage(frame);
  auto view = DecodeFrame(frame, CAP);
  if (whole.ok() != view.ok()) __builtin_trap();
  const std::optional<int> member = FrameMember(frame);
  if (!whole.ok()) return;
  if (member != int(whole->Message_case())) __builtin_trap();
  if (whole->Message_case() != ClientServerMessage::kClientCacheUpdate) {
    if (view->cacheUpdate || CanonicalBytes(view->message) != CanonicalBytes(*whole))
      __builtin_trap();
    return;
  }
  if (!view->cacheUpdate) __builtin_trap();
  const ClientCacheUpdate& u = whole->clientcacheupdate();
  const CacheUpdateView& v = *view->cacheUpdate;
  if (v.replacesCache != u.replacescache() || v.deletesInFrame != uint64_t(u.deletes_size()) ||
      v.createsInFrame != uint64_t(u.creates_size()) ||
      v.deletes.size() != std::min(CAP, size_t(u.deletes_size())) ||
      v.creates.size() != std::min(CAP, size_t(u.creates_size()))) {
    __builtin_trap();
  }
  for (size_t k = 0; k < v.deletes.size(); k++) {
    if (v.deletes[k] != u.deletes(int(k))) __builtin_trap();
  }
  for (size_t k = 0; k < v.creates.size(); k++) {
    FlowTag t;
    if (v.Create(k, t) || CanonicalBytes(t) != CanonicalBytes(u.creates(int(k)))) __builtin_trap();
  }
}
struct StreamEvents {
  std::vector<std::string> seen;  // messages, pings and the close, tagged by kind
  std::string error;
  bool closed = false;
};

StreamEvents readStream(std::string_view stream, size_t readMax, size_t step) {
  StreamEvents ev;
  WsFrameReader r(readMax, {[&](std::string&& m) {
                              if (m.size() > stream.size() || m.size() > readMax) __builtin_trap();
                              ev.seen.push_back("m" + m);
                            },
                            [&](std::string_view p) { ev.seen.push_back("p" + std::string(p)); },
                            [&](uint16_t c, std::string_view why) {
                              ev.seen.push_back("c" + std::to_string(c) + std::string(why));
                            }});
  size_t at = 0, k = 0;
  while (at < stream.size() && !r.Closed()) {
    // Pieces of 1 to 16 bytes, their sizes read from the stream itself; step 0: whole.
    const size_t n =
        step == 0 ? stream.size() : 1 + (uint8_t(stream[(k++ * step) % stream.size()]) & 15);
    const std::string_view piece = stream.substr(at, std::min(n, stream.size() - at));
    if (flx::runtime::Error err = r.Feed(piece)) {
      ev.error = err.message();
      break;
    }
    at += piece.size();
  }
  ev.closed = r.Closed();
  return ev;
}

void compareStreams(std::string_view stream) {
  for (size_t readMax : {size_t(64), size_t(1) << 20}) {
    const StreamEvents whole = readStream(stream, readMax, 0);
    for (size_t step : {size_t(1), size_t(7)}) {
      const StreamEvents pieces = readStream(stream, readMax, step);
      if (pieces.seen != whole.seen || pieces.error != whole.error ||
          pieces.closed != whole.closed) {
        __builtin_trap();
      }
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  ReadingCache cache;
  CountingSink sink;
  DispatchFrame(frame, cache, sink);
  compareDecoders(frame);
  compareStreams(frame);
  return 0;
}
