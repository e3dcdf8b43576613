// The DNS-tag client's replies: a batch of records asks a loopback DNS-tag service (found through
// a loopback finder) and the service answers with the input's bytes, as they are or as a reply
// whose entries take the request's own address pairs, so that they meet the batch. Whatever the
// reply, the client reads nothing outside it, the records keep their own entries in front and get
// the three service columns once per entry that met their pair, each text no longer than the
// reply; a reply that does not decode is a failed call, after which the client connects again.
//
// Input: byte 0 the mode (bit 0: the reply as it is; bit 1: entries take the request's pairs),
// byte 1 the number of records (1 to 16), one byte per record (its source and destination among
// 8 IPv4 or 8 IPv6 addresses, or none), then the reply.
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dnstag/dnstag.grpc.pb.h"
#include "enrich/dnstag/client.h"
#include "flow/columns.h"
#include "lsan_thread_start.h"
#include "metrics/registry.h"
#include "process_setup.h"
#include "record/batch.h"
#include "runtime/logger.h"

using namespace flx;

namespace {

constexpr uint32_t NAME = 1, TYPE = 2, PROVIDER = 3;

// What the service answers to the next call.
struct Reply {
  std::mutex mu;
  std::string bytes;
  bool raw = true, fill = false;

  std::string For(const grpc::ByteBuffer& in) {
    std::lock_guard lk(mu);
    if (raw) return bytes;
    ::dnstag::GetTagsReply r;
    if (!r.ParseFromString(bytes)) return bytes;
    if (fill) {
      ::dnstag::GetTagsRequest req;
      std::vector<grpc::Slice> slices;
      std::string reqBytes;
      if (in.Dump(&slices).ok())
        for (const grpc::Slice& s : slices)
          reqBytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      if (req.ParseFromString(reqBytes)) {
        for (int i = 0; i < r.v4tags_size() && req.v4pairs_size() > 0; i++)
          *r.mutable_v4tags(i)->mutable_addrs() = req.v4pairs(i % req.v4pairs_size());
        for (int i = 0; i < r.v6tags_size() && req.v6pairs_size() > 0; i++)
          *r.mutable_v6tags(i)->mutable_addrs() = req.v6pairs(i % req.v6pairs_size());
      }
    }
    return r.SerializeAsString();
  }
};

// The DNS-tag service: every call answered with Reply's bytes.
class RawTags final : public grpc::CallbackGenericService {
 public:
  explicit RawTags(Reply& r) : reply_(r) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(Reply& r) : reply_(r) { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
          return;
        }
        const std::string b = reply_.For(in_);
        grpc::Slice s(b);
        out_ = grpc::ByteBuffer(&s, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      Reply& reply_;
      grpc::ByteBuffer in_, out_;
    };
    return new Reactor(reply_);
  }

 private:
  Reply& reply_;
};

// The finder: names the service.
class Finder final : public ::dnstag::DnsTagFinder::Service {
 public:
  std::string target;
  grpc::Status FindDnsTag(grpc::ServerContext*, const ::dnstag::FindDnsTagRequest*,
                          ::dnstag::FindDnsTagReply* reply) override {
    reply->add_target(target);
    return grpc::Status::OK;
  }
};

std::unique_ptr<grpc::Server> serve(grpc::Service* s, grpc::CallbackGenericService* g, int* port) {
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
  if (s) b.RegisterService(s);
  if (g) b.RegisterCallbackGenericService(g);
  return b.BuildAndStart();
}

struct Setup {
  runtime::Logger log{runtime::Level::Off};
  metrics::Registry registry;
  Reply reply;
  RawTags tags{reply};
  Finder finder;
  std::unique_ptr<grpc::Server> tagServer, finderServer;
  std::shared_ptr<const flow::CustomColumn> columns = flow::NewCustomColumn(
      {{"SERVICE_NAME", NAME}, {"SERVICE_TYPE", TYPE}, {"SERVICE_PROVIDER", PROVIDER}});
  std::unique_ptr<enrich::dnstag::Client> client;

  Setup() {
    int tagPort = 0, finderPort = 0;
    tagServer = serve(nullptr, &tags, &tagPort);
    finder.target = "127.0.0.1:" + std::to_string(tagPort);
    finderServer = serve(&finder, nullptr, &finderPort);
    if (!tagServer || !finderServer || tagPort == 0 || finderPort == 0) abort();
    enrich::dnstag::Options o;
    o.registry = &registry;
    o.connectTimeout = std::chrono::seconds(2);
    o.findDeadline = std::chrono::milliseconds(500);
    o.getTagsDeadline = std::chrono::milliseconds(2000);
    o.backoffMin = std::chrono::milliseconds(1);
    o.backoffMax = std::chrono::milliseconds(5);
    o.maxReplyBytes = 1 << 20;
    auto c = enrich::dnstag::NewClient(log, "127.0.0.1:" + std::to_string(finderPort), 1013, 42,
                                       columns.get(), o);
    if (!c.ok() || !*c) abort();
    client = std::move(c).value();
  }
  void Stop() {
    client->Close();
    finderServer->Shutdown(std::chrono::system_clock::now());
    tagServer->Shutdown(std::chrono::system_clock::now());
  }
  // Waits (boundedly) for the client to be connected again after a failed call.
  bool connected() {
    for (int i = 0; i < 2000 && !client->Connected(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return client->Connected();
  }
};

void setAddr(record::FLX& r, bool src, unsigned pick) {
  const unsigned i = pick & 7;
  if (pick & 8) {
    uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
    b[15] = uint8_t(i + 1);
    (src ? r.SetIpv6SrcAddr(record::Bytes(b, 16)) : r.SetIpv6DstAddr(record::Bytes(b, 16)));
  } else {
    const uint32_t a = 0x0A000001 + i;
    (src ? r.SetIpv4SrcAddr(a) : r.SetIpv4DstAddr(a));
  }
}

}  // namespace

// Every failed call is a reconnect (two connections, some 8 000 allocations of gRPC's), and the
// sanitizer records the stack of each allocation and free in a store that is never emptied.
// Unwound by frame pointers through the system's gRPC, abseil and protobuf libraries (built
// without them), nearly every such stack is new, partly junk: 30 frames each grew the store by
// about 57 KB an input, without end. Two frames keep it at about a thousand stacks. To read a
// report's full allocation and free stacks, run its input again with
// ASAN_OPTIONS=malloc_context_size=30:fast_unwind_on_malloc=0.
extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Setup& s = *fuzz::ProcessSetup<Setup>();
  const size_t n = size_t(data[1] % 16) + 1;
  if (size < 2 + n) return 0;
  const std::string reply(reinterpret_cast<const char*>(data) + 2 + n, size - 2 - n);
  {
    std::lock_guard lk(s.reply.mu);
    s.reply.bytes = reply;
    s.reply.raw = data[0] & 1;
    s.reply.fill = data[0] & 2;
  }
  if (!s.connected()) return 0;

  static record::BatchWriter w(1 << 16);
  w.Begin(uint32_t(n));
  for (size_t i = 0; i < n; i++) {
    record::FLX r = w.Next();
    const uint8_t b = data[2 + i];
    if (b & 0x80) continue;  // no addresses
    setAddr(r, true, b & 0x0F);
    setAddr(r, false, ((b >> 4) & 0x07) | (b & 0x08));
    if (b & 0x40) enrich::dnstag::addCustom(r, 77, "own");
  }
  s.client->TagFlows(w.Records());

  // Each entry that met a record's pair gave it the three columns, in order; their texts are
  // the entry's, read from the input's reply (the request's pairs change only addresses).
  const record::FLX_List recs = w.Records();
  for (uint32_t i = 0; i < recs.Len(); i++) {
    const record::Custom_List l = recs.At(i).Custom();
    const bool own = !(data[2 + i] & 0x80) && (data[2 + i] & 0x40);
    if (own && (l.Len() == 0 || l.At(0).Id() != 77 || l.At(0).Value().StrVal() != "own")) abort();
    const uint32_t first = own ? 1 : 0;
    if ((l.Len() - first) % 3 != 0 || (l.Len() - first) / 3 > reply.size()) abort();
    for (uint32_t k = first; k < l.Len(); k++) {
      const record::Custom c = l.At(k);
      const uint32_t want[] = {NAME, TYPE, PROVIDER};
      if (c.Id() != want[(k - first) % 3]) abort();
      if (c.Value().StrValBytes().size() > reply.size()) abort();
    }
  }
  return 0;
}
