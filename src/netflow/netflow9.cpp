#include "netflow/netflow9.h"

#include <algorithm>

#include "netflow/read.h"
#include "netflow/text.h"
#include "netflow/walk.h"
#include "runtime/format.h"

namespace flx::netflow::netflow9 {

using runtime::Error;
using runtime::Errorf;

namespace {

constexpr std::string_view PREFIX = "netflow9: ";

template <typename... A>
void debugf(std::string_view f, const A&... a) {
  text::Debugf(PREFIX, f, a...);
}

Error readHeader(read::Stream& s, PacketHeader& h) {
  walk::HeaderReader r{s, "netflow9", {}};
  r("version", h.Version)("count", h.Count)("sysUpTime", h.SysUpTime)("unix-secs", h.UnixSecs);
  r("sequence-number", h.SequenceNumber)("source-id", h.SourceID);
  return r.err;
}

// count specifiers of 4 bytes; the count is checked against what is left before it sizes a list.
Error readSpecifiers(read::Stream& s, size_t count, FieldSpecifiers& out) {
  if (auto e = walk::SpecifierRoom(s, count)) return e;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    uint64_t t = 0, l = 0;
    // Neither read can fail: the room for count specifiers was checked above.
    s.BigEndian(2, &t).Ignore();
    s.BigEndian(2, &l).Ignore();
    out.push_back({uint16_t(t), uint16_t(l)});
  }
  return {};
}

// What sets v9 apart for the walker.
struct V9 {
  using Msg = Packet;
  using SetHeader = FlowSetHeader;
  using TemplateRecord = netflow9::TemplateRecord;
  using OptionsTemplateRecord = netflow9::OptionsTemplateRecord;
  using TemplateSet = TemplateFlowSet;
  using OptionsTemplateSet = OptionsTemplateFlowSet;
  using DataSet = DataFlowSet;
  using OptionsDataSet = OptionsDataFlowSet;
  using DataRecord = netflow9::DataRecord;
  using OptionsDataRecord = netflow9::OptionsDataRecord;
  static constexpr uint16_t VERSION = 9;
  static constexpr TemplateKind TEMPLATE_KIND = TemplateKind::V9Template;
  static constexpr TemplateKind OPTIONS_KIND = TemplateKind::V9OptionsTemplate;
  static constexpr std::string_view PREFIX = netflow9::PREFIX;
  static constexpr std::string_view REJECTED =
      "netflow9 DataFlowSet %d with source-id %d, template-id %d, retrieved template record of "
      "type %s; rejected";

  static auto& TemplateSets(Msg& m) { return m.TemplateFlowSets; }
  static auto& OptionsTemplateSets(Msg& m) { return m.OptionsTemplateFlowSets; }
  static auto& DataSets(Msg& m) { return m.DataFlowSets; }
  static auto& OptionsDataSets(Msg& m) { return m.OptionsDataFlowSets; }
  static uint32_t Source(const PacketHeader& h) { return h.SourceID; }
  static void Stamp(RecordView& v, const PacketHeader& h) {
    v.sourceID = h.SourceID;
    v.exportTime = h.UnixSecs;
    v.sysUpTime = h.SysUpTime;
  }

  static Error ReadSpecifiers(read::Stream& s, size_t count, FieldSpecifiers& out) {
    return readSpecifiers(s, count, out);
  }
  static void Add(Layout& layout, const FieldSpecifier& f, const translate::ElementTable& table) {
    layout.Add(0, f.Type, f.Length, false, table);
  }
  static bool SameSpec(const FieldSpecifier& x, const FieldSpecifier& y) {
    return x.Type == y.Type && x.Length == y.Length;
  }
  // After the template id: the scope and option lengths in bytes, 4 a specifier.
  static Error ReadOptionsCounts(read::Stream& s, OptionsTemplateRecord& r, size_t& scope,
                                 size_t& fields) {
    uint64_t v = 0;
    s.BigEndian(2, &v).Ignore();  // cannot fail: the walker left more than 2 bytes
    uint16_t scopeLen = uint16_t(v);
    if (auto e = s.BigEndian(2, &v)) return e;
    uint16_t optLen = uint16_t(v);
    r.ScopeFieldCount = scopeLen / 4;
    r.FieldCount = optLen / 4;
    if (text::DebugEnabled()) text::RawStderr(text::HexDump(s.Rest()));
    if (uint64_t(r.ScopeFieldCount + r.FieldCount) * 4 > s.Remaining())
      return s.Remaining() == 0 ? read::ErrEOF() : read::ErrUnexpectedEOF();
    scope = r.ScopeFieldCount;
    fields = r.FieldCount;
    return {};
  }
  // Options records of v9 are always translated.
  static bool TranslateOptions(size_t, size_t) { return true; }

  static void DebugTemplateSet(const FlowSetHeader& h, const TemplateFlowSet& set) {
    std::string recs;
    for (const auto& r : set.Records) recs += (recs.empty() ? "" : " ") + String(*r);
    debugf("unmarshaled %d records: {{%d %d} [%s]}\n", set.Records.size(), h.ID, h.Length, recs);
  }
  static void DebugDataSet(size_t n) { debugf("translating %d/%d fields\n", n, n); }
  static void DebugRecord(const Field*, size_t) {}
};

using Decoding = walk::Walker<V9>;

// One flowset: its header checked, its body handed to the walker by its id.
Error flowSet(Decoding& d, int i, read::Stream& s) {
  FlowSetHeader h;
  if (s.Remaining() < FlowSetHeader::Len) {
    debugf("failed to read flow set header: %v",
           s.Remaining() == 2 ? read::ErrEOF() : read::ErrUnexpectedEOF());
    return Errorf("netflow9 FlowSetHeader %d truncated", i);
  }
  uint64_t v = 0;
  // Neither read can fail: the header's 4 bytes were checked above.
  s.BigEndian(2, &v).Ignore();
  h.ID = uint16_t(v);
  s.BigEndian(2, &v).Ignore();
  h.Length = uint16_t(v);
  int bodyLen = int(h.Length) - 4;
  if (h.Length <= 4) {
    debugf("short read size of %d\n", bodyLen);
    return Errorf("netflow9 FlowSet %d has illegal size %d bytes", i, bodyLen);
  }
  if (s.Remaining() < size_t(bodyLen)) {
    Error e =
        Errorf("netflow9 FlowSet %d truncated; header says %d bytes, but message contains only %d",
               i, bodyLen, s.Remaining());
    debugf("%s", e.message());
    return e;
  }
  std::span<const uint8_t> body = s.Take(size_t(bodyLen));
  if (h.ID == 0) return d.TemplateSet(h, body);
  if (h.ID == 1) return d.OptionsTemplateSet(h, body);
  return d.DataSet(i, h, body);
}

// The header's Count does not bound the walk: errors within the first Count flowsets fail the
// packet, a malformed flowset beyond them ends the walk and keeps what was decoded (the bytes
// from it on are the packet's Unread, unless they are zero padding).
Error flowSets(Decoding& d, Packet& p, std::span<const uint8_t> body) {
  const PacketHeader& ph = p.Header;
  debugf("decoding %d flow sets, sequence number: %d\n", ph.Count, ph.SequenceNumber);
  read::Stream s(body);
  for (int i = 0; s.Remaining() > 0; i++) {
    const std::span<const uint8_t> rest = s.Rest();
    Error e = flowSet(d, i, s);
    if (!e) continue;
    if (i < int(ph.Count)) return e;
    p.Unread = walk::NotPadding(rest);
    break;
  }
  return {};
}

}  // namespace

void Packet::Reset() { walk::Reset<V9>(*this); }

Error Read(std::span<const uint8_t> datagram, Session* session, Packet& p, RecordVisitor* visitor,
           const translate::ElementTable* elements, bool borrow) {
  p.Reset();
  read::Stream s(datagram);
  if (auto e = readHeader(s, p.Header)) return e;
  if (p.Header.Version != 9)
    return Errorf("version %d is not a valid NetFlow packet version", p.Header.Version);
  if (s.Remaining() == 0) {
    if (p.Header.Count == 0) return {};
    return Error("netflow9 message has zero-length body");
  }
  return Decoding::Run(
      {s.Pos(), s.Remaining()}, borrow, session, p, visitor, elements,
      [&](Decoding& d, std::span<const uint8_t> body) { return flowSets(d, p, body); });
}

std::string String(const FieldSpecifier& s) {
  return runtime::Sprintf("type=%d length=%d", s.Type, s.Length);
}
std::string String(const FieldSpecifiers& s) { return walk::SpecsText(s); }
std::string String(const TemplateRecord& r) { return walk::TemplateText(r); }
std::string String(const OptionsTemplateRecord& r) { return walk::OptionsTemplateText(r); }

}  // namespace flx::netflow::netflow9
