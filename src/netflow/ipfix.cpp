#include "netflow/ipfix.h"

#include <algorithm>

#include "netflow/read.h"
#include "netflow/text.h"
#include "netflow/walk.h"
#include "runtime/format.h"

namespace flx::netflow::ipfix {

using runtime::Error;
using runtime::Errorf;

namespace {

constexpr std::string_view PREFIX = "ipfix: ";

template <typename... A>
void debugf(std::string_view f, const A&... a) {
  text::Debugf(PREFIX, f, a...);
}

Error readHeader(read::Stream& s, MessageHeader& h) {
  walk::HeaderReader r{s, "ipfix", {}};
  r("version", h.Version)("length", h.Length)("export-time", h.ExportTime);
  r("sequence-number", h.SequenceNumber)("observation-domain-id", h.ObservationDomainID);
  return r.err;
}

// Reads count specifiers. The count is checked against what is left first (a specifier takes at
// least 4 bytes), so a hostile count never sizes a list.
Error readSpecifiers(read::Stream& s, size_t count, FieldSpecifiers& out) {
  if (auto e = walk::SpecifierRoom(s, count)) return e;
  out.clear();
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    FieldSpecifier f;
    uint64_t v = 0;
    if (auto e = s.BigEndian(2, &v)) {
      debugf("error reading information element id %v", e);
      return e;
    }
    f.InformationElementID = uint16_t(v);
    if (auto e = s.BigEndian(2, &v)) {
      debugf("error reading length %v", e);
      return e;
    }
    f.Length = uint16_t(v);
    if (f.InformationElementID & 0x8000) {
      f.EnterpriseBitSet = true;
      f.InformationElementID &= 0x7fff;
      if (auto e = s.BigEndian(4, &v)) {
        debugf("error reading enterprise number %v", e);
        return e;
      }
      f.EnterpriseNumber = uint32_t(v);
    }
    out.push_back(f);
  }
  return {};
}

// What sets IPFIX apart for the walker.
struct Ipfix {
  using Msg = Message;
  using SetHeader = ipfix::SetHeader;
  using TemplateRecord = ipfix::TemplateRecord;
  using OptionsTemplateRecord = ipfix::OptionsTemplateRecord;
  using TemplateSet = ipfix::TemplateSet;
  using OptionsTemplateSet = ipfix::OptionsTemplateSet;
  using DataSet = ipfix::DataSet;
  using OptionsDataSet = ipfix::OptionsDataSet;
  using DataRecord = ipfix::DataRecord;
  using OptionsDataRecord = ipfix::OptionsDataRecord;
  static constexpr uint16_t VERSION = 10;
  static constexpr TemplateKind TEMPLATE_KIND = TemplateKind::IpfixTemplate;
  static constexpr TemplateKind OPTIONS_KIND = TemplateKind::IpfixOptionsTemplate;
  static constexpr std::string_view PREFIX = ipfix::PREFIX;
  static constexpr std::string_view REJECTED =
      "ipfix DataSet %d with observation-domain-id %d, template-id %d, retrieved template record "
      "of type %s; rejected";

  static auto& TemplateSets(Msg& m) { return m.TemplateSets; }
  static auto& OptionsTemplateSets(Msg& m) { return m.OptionsTemplateSets; }
  static auto& DataSets(Msg& m) { return m.DataSets; }
  static auto& OptionsDataSets(Msg& m) { return m.OptionsDataSets; }
  static uint32_t Source(const MessageHeader& h) { return h.ObservationDomainID; }
  static void Stamp(RecordView& v, const MessageHeader& h) {
    v.sourceID = h.ObservationDomainID;
    v.exportTime = h.ExportTime;
  }

  static Error ReadSpecifiers(read::Stream& s, size_t count, FieldSpecifiers& out) {
    return readSpecifiers(s, count, out);
  }
  static void Add(Layout& layout, const FieldSpecifier& f, const translate::ElementTable& table) {
    layout.Add(f.EnterpriseNumber, f.InformationElementID, f.Length, f.IsVariableLength(), table);
  }
  static bool SameSpec(const FieldSpecifier& x, const FieldSpecifier& y) {
    return x.InformationElementID == y.InformationElementID && x.Length == y.Length &&
           x.EnterpriseNumber == y.EnterpriseNumber && x.EnterpriseBitSet == y.EnterpriseBitSet;
  }
  // After the template id: the field count (scope fields included) and the scope field count.
  static Error ReadOptionsCounts(read::Stream& s, OptionsTemplateRecord& r, size_t& scope,
                                 size_t& fields) {
    uint64_t v = 0;
    s.BigEndian(2, &v).Ignore();  // cannot fail: the walker left more than 2 bytes
    r.FieldCount = uint16_t(v);
    if (auto e = s.BigEndian(2, &v)) return e;
    r.ScopeFieldCount = uint16_t(v);
    if (r.ScopeFieldCount > r.FieldCount)
      return Errorf("protocol error: scope field count %d higher than field count %d",
                    r.ScopeFieldCount, r.FieldCount);
    if (text::DebugEnabled()) text::RawStderr(text::HexDump(s.Rest()));
    scope = r.ScopeFieldCount;
    fields = size_t(r.FieldCount - r.ScopeFieldCount);
    return {};
  }
  // An options record with only scope or only non-scope fields is not translated.
  static bool TranslateOptions(size_t ns, size_t nf) { return ns > 0 && nf > 0; }

  static void DebugTemplateSet(const SetHeader&, const TemplateSet&) {}
  static void DebugDataSet(size_t) {}
  static void DebugRecord(const Field* out, size_t n) {
    debugf("translating %d/%d fields", n, n);
    for (size_t i = 0; i < n; i++) {
      if (out[i].entry)
        debugf("translated {%d, %d} to %s, %v", out[i].enterprise, out[i].id, out[i].Name(),
               translate::ValueString(out[i].value));
      else
        debugf("no translator element for {%d, %d}", out[i].enterprise, out[i].id);
    }
  }
};

using Decoding = walk::Walker<Ipfix>;

Error sets(Decoding& d, std::span<const uint8_t> bytes) {
  read::Stream s(bytes);
  for (int index = 0; s.Remaining() > 0; index++) {
    SetHeader h;
    uint64_t v = 0;
    if (auto e = s.BigEndian(2, &v)) return e;
    h.ID = uint16_t(v);
    if (auto e = s.BigEndian(2, &v)) return e;
    h.Length = uint16_t(v);
    if (text::DebugEnabled()) debugf("set header: %s", String(h));
    int bodyLen = int(h.Length) - 4;
    if (h.Length <= 4) {
      debugf("short read size of %d", bodyLen);
      return Errorf("ipfix Set %d has illegal size %d bytes", index, bodyLen);
    }
    if (s.Remaining() == 0) return read::ErrEOF();
    if (s.Remaining() < size_t(bodyLen)) {
      debugf("ipfix Set %d of %d bytes truncated at %d bytes", index, bodyLen, s.Remaining());
      return read::ErrUnexpectedEOF();
    }
    std::span<const uint8_t> body = s.Take(size_t(bodyLen));
    debugf("received set of %d bytes", bodyLen);
    if (h.ID <= 1) {
      debugf("received legacy set id %d", h.ID);
      return Error("protocol error: received invalid set id");
    }
    if (h.ID == 2) {
      if (auto e = d.TemplateSet(h, body)) return e;
      continue;
    }
    if (h.ID == 3) {
      if (auto e = d.OptionsTemplateSet(h, body)) return e;
      continue;
    }
    if (h.ID < 256) {
      debugf("received reserved set id %d", h.ID);
      continue;
    }
    if (auto e = d.DataSet(index, h, body)) return e;
  }
  return {};
}

}  // namespace

void Message::Reset() { walk::Reset<Ipfix>(*this); }

Error Read(std::span<const uint8_t> datagram, Session* session, Message& m, RecordVisitor* visitor,
           const translate::ElementTable* elements, bool borrow) {
  m.Reset();
  read::Stream s(datagram);
  if (auto e = readHeader(s, m.Header)) return e;
  if (m.Header.Length < MessageHeader::Len) return Error("short buffer");
  if (m.Header.Version != 10)
    return Errorf("version %d is not a valid IPFIX message version", m.Header.Version);
  if (m.Header.Length == MessageHeader::Len)
    return Errorf("ipfix message has illegal size %d bytes", m.Header.Length);
  size_t want = m.Header.Length - MessageHeader::Len;
  if (s.Remaining() < want)
    return Errorf("ipfix message truncated; header says %d bytes, but message contains only %d: %v",
                  want, s.Remaining(),
                  s.Remaining() == 0 ? read::ErrEOF() : read::ErrUnexpectedEOF());
  m.Unread = walk::NotPadding(s.Rest().subspan(want));
  return Decoding::Run({s.Pos(), want}, borrow, session, m, visitor, elements, sets);
}

std::string String(const MessageHeader& h) {
  return runtime::Sprintf("version=%d, length=%d, time=%s, seq=%d, odid=%d", h.Version, h.Length,
                          text::GoTime(h.ExportTime, 0), h.SequenceNumber, h.ObservationDomainID);
}

std::string String(const SetHeader& h) {
  const char* f = h.ID <= 1    ? "id=%d (legacy, invalid) length=%d"
                  : h.ID == 2  ? "id=%d (template set) length=%d"
                  : h.ID == 3  ? "id=%d (options template set) length=%d"
                  : h.ID < 256 ? "id=%d (reserved future use) length=%d"
                               : "id=%d (data set) length=%d";
  return runtime::Sprintf(f, h.ID, h.Length);
}

std::string String(const FieldSpecifier& s) {
  if (s.EnterpriseBitSet)
    return runtime::Sprintf("id=%d length=%d enterprise=%d", s.InformationElementID, s.Length,
                            s.EnterpriseNumber);
  return runtime::Sprintf("id=%d length=%d", s.InformationElementID, s.Length);
}

std::string String(const FieldSpecifiers& s) { return walk::SpecsText(s); }
std::string String(const TemplateRecord& r) { return walk::TemplateText(r); }
std::string String(const OptionsTemplateRecord& r) { return walk::OptionsTemplateText(r); }

}  // namespace flx::netflow::ipfix
