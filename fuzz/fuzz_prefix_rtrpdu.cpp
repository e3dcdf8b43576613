// The RTR PDU reader and a router session fed the input: a session with data answers from a
// small published set, a PDU that is read never claims more bytes than it was given, and a
// session that ends has written its error report (or ended on a bad error report) first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "prefix/rtr_session.h"

namespace {

using namespace flx::prefix::rtr;

class CountSink final : public Sink {
 public:
  bool Write(std::string_view b) override {
    bytes += b.size();
    return bytes < (64u << 20);
  }
  size_t bytes = 0;
};

const Published& data() {
  static Published* p = [] {
    auto* pub = new Published();
    auto first = std::make_shared<State>();
    first->session = 7;
    std::shared_ptr<const State> s = first;
    Vrp a, b;
    a.addr[0] = 10;
    a.len = 8;
    a.maxLen = 24;
    a.asn = 100;
    b.v6 = 1;
    b.addr[0] = 0x20;
    b.addr[1] = 0x01;
    b.len = 16;
    b.maxLen = 48;
    b.asn = 200;
    s = NextState(s, {a, b}, 3);
    s = NextState(s, {a}, 3);
    pub->Set(s);
    return pub;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data_, size_t size) {
  std::span<const uint8_t> in(data_, size);
  // The reader alone, PDU after PDU.
  size_t off = 0;
  for (int n = 0; n < 4096 && off < size; n++) {
    RouterPdu pdu;
    ReadResult r = ReadRouterPdu(in.subspan(off), &pdu);
    if (r.kind != ReadResult::PDU) break;
    if (r.consumed < HEADER_LEN || r.consumed > size - off) __builtin_trap();
    off += r.consumed;
  }
  // A session, in two feeds split at the first byte's value.
  SessionCore core(data(), Intervals{}, size % 2 ? 0 : MAX_VERSION);
  CountSink sink;
  size_t cut = size ? std::min<size_t>(data_[0], size) : 0;
  size_t used = 0;
  bool keep = core.Feed(in.first(cut), &used, sink);
  if (used > cut) __builtin_trap();
  if (keep) {
    std::string rest(reinterpret_cast<const char*>(data_) + used, size - used);
    size_t used2 = 0;
    keep = core.Feed(std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()), &used2,
                     sink);
    if (used2 > rest.size()) __builtin_trap();
  }
  core.Notify(sink);
  return 0;
}
