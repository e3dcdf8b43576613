#include "netflow/netflow9.h"

#include <algorithm>

#include "netflow/read.h"
#include "netflow/text.h"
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
  uint64_t v = 0;
  if (auto e = s.BigEndian(2, &v))
    return Errorf("netflow9 header truncated while reading version field: %v", e);
  h.Version = uint16_t(v);
  if (auto e = s.BigEndian(2, &v))
    return Errorf("netflow9 header truncated while reading count field: %v", e);
  h.Count = uint16_t(v);
  if (auto e = s.BigEndian(4, &v))
    return Errorf("netflow9 header truncated while reading sysUpTime field: %v", e);
  h.SysUpTime = uint32_t(v);
  if (auto e = s.BigEndian(4, &v))
    return Errorf("netflow9 header truncated while reading unix-secs field: %v", e);
  h.UnixSecs = uint32_t(v);
  if (auto e = s.BigEndian(4, &v))
    return Errorf("netflow9 header truncated while reading sequence-number field: %v", e);
  h.SequenceNumber = uint32_t(v);
  if (auto e = s.BigEndian(4, &v))
    return Errorf("netflow9 header truncated while reading source-id field: %v", e);
  h.SourceID = uint32_t(v);
  return {};
}

// count specifiers of 4 bytes; the count is checked against what is left before it sizes a list.
Error readSpecifiers(read::Stream& s, size_t count, FieldSpecifiers& out) {
  if (uint64_t(count) * 4 > s.Remaining()) {
    bool none = s.Remaining() == 0;
    s.Skip(s.Remaining());
    return none ? read::ErrEOF() : read::ErrUnexpectedEOF();
  }
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    uint64_t t = 0, l = 0;
    (void)s.BigEndian(2, &t);
    (void)s.BigEndian(2, &l);
    out.push_back({uint16_t(t), uint16_t(l)});
  }
  return {};
}

void compile(const FieldSpecifiers& specs, Layout& layout, const translate::ElementTable& table) {
  layout.plans.reserve(specs.size());
  for (const auto& f : specs) layout.Add(0, f.Type, f.Length, false, table);
}

bool sameSpecs(const FieldSpecifiers& a, const FieldSpecifiers& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Type == y.Type && x.Length == y.Length;
  });
}
bool sameTemplate(const TemplateRecord& a, const TemplateRecord& b) {
  return a.TemplateID == b.TemplateID && a.FieldCount == b.FieldCount &&
         sameSpecs(a.Fields, b.Fields);
}
bool sameTemplate(const OptionsTemplateRecord& a, const OptionsTemplateRecord& b) {
  return a.TemplateID == b.TemplateID && a.ScopeFieldCount == b.ScopeFieldCount &&
         a.FieldCount == b.FieldCount && sameSpecs(a.ScopeFields, b.ScopeFields) &&
         sameSpecs(a.Fields, b.Fields);
}

// A stored template that is r again (StoredSame's test).
constexpr auto SAME = [](const auto& held, const auto& r) { return sameTemplate(held, r); };

template <typename R>
void registerTemplate(uint32_t source, Session* session, std::shared_ptr<const R> t,
                      std::string_view what) {
  if (!session) return;
  if (text::DebugEnabled()) debugf("%s %s", what, String(*t));
  session->Lock();
  struct Unlocker {
    Session* s;
    ~Unlocker() { s->Unlock(); }
  } unlock{session};
  session->AddTemplate(source, std::move(t));
}

class Decoding {
 public:
  Decoding(Session* session, Packet& p, RecordVisitor* visitor, const translate::ElementTable& t)
      : session_(session), p_(p), visitor_(visitor), table_(t) {}

  Error FlowSets(std::span<const uint8_t> body);

 private:
  Error flowSet(int i, read::Stream& s);
  Error templateFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body);
  Error optionsTemplateFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body);
  void dataFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body, const TemplateRecord& t);
  void optionsDataFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body,
                          const OptionsTemplateRecord& t);
  Field* reserve(size_t n) {
    if (visitor_) {
      if (p_.fields_.size() < n) p_.fields_.resize(n);
      return p_.fields_.data();
    }
    if (p_.fields_.size() < used_ + n)
      p_.fields_.resize(std::max(used_ + n, std::min(used_ * 2, MAX_FIELDS_PER_DATAGRAM)));
    return p_.fields_.data() + used_;
  }
  RecordView view(uint16_t id, const Template* t) const {
    RecordView v;
    v.version = 9;
    v.sourceID = p_.Header.SourceID;
    v.exportTime = p_.Header.UnixSecs;
    v.sysUpTime = p_.Header.SysUpTime;
    v.templateID = id;
    v.tmpl = t;
    return v;
  }

  Session* session_;
  Packet& p_;
  RecordVisitor* visitor_;
  const translate::ElementTable& table_;
  size_t used_ = 0;     // fields in use in the message's store
  size_t decoded_ = 0;  // fields decoded in this datagram, on either path
  bool withinBudget(size_t n) {
    if (decoded_ + n > MAX_FIELDS_PER_DATAGRAM) return false;
    decoded_ += n;
    return true;
  }
};

Error Decoding::templateFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body) {
  read::Stream s(body);
  TemplateFlowSet set;
  set.Header = h;
  while (s.Remaining() > 4) {
    auto r = std::make_shared<TemplateRecord>();
    uint64_t v = 0;
    (void)s.BigEndian(2, &v);
    r->TemplateID = uint16_t(v);
    (void)s.BigEndian(2, &v);
    r->FieldCount = uint16_t(v);
    if (auto e = readSpecifiers(s, r->FieldCount, r->Fields)) return e;
    if (auto same = StoredSame(p_.Header.SourceID, session_, *r, SAME)) {
      set.Records.push_back(std::move(same));
      continue;
    }
    compile(r->Fields, r->layout, table_);
    set.Records.push_back(std::move(r));
  }
  if (text::DebugEnabled()) {
    std::string recs;
    for (const auto& r : set.Records) recs += (recs.empty() ? "" : " ") + String(*r);
    debugf("unmarshaled %d records: {{%d %d} [%s]}\n", set.Records.size(), h.ID, h.Length, recs);
  }
  for (const auto& r : set.Records)
    registerTemplate(p_.Header.SourceID, session_, r, "register template:");
  p_.TemplateFlowSets.push_back(std::move(set));
  return {};
}

Error Decoding::optionsTemplateFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body) {
  read::Stream s(body);
  OptionsTemplateFlowSet set;
  set.Header = h;
  while (s.Remaining() > 4) {
    auto r = std::make_shared<OptionsTemplateRecord>();
    uint64_t v = 0;
    (void)s.BigEndian(2, &v);
    r->TemplateID = uint16_t(v);
    (void)s.BigEndian(2, &v);
    uint16_t scopeLen = uint16_t(v);
    if (auto e = s.BigEndian(2, &v)) return e;
    uint16_t optLen = uint16_t(v);
    r->ScopeFieldCount = scopeLen / 4;
    r->FieldCount = optLen / 4;
    if (text::DebugEnabled()) text::RawStderr(text::HexDump(s.Rest()));
    if (uint64_t(r->ScopeFieldCount + r->FieldCount) * 4 > s.Remaining())
      return s.Remaining() == 0 ? read::ErrEOF() : read::ErrUnexpectedEOF();
    if (auto e = readSpecifiers(s, r->ScopeFieldCount, r->ScopeFields)) return e;
    if (auto e = readSpecifiers(s, r->FieldCount, r->Fields)) return e;
    if (auto same = StoredSame(p_.Header.SourceID, session_, *r, SAME)) {
      set.Records.push_back(std::move(same));
      continue;
    }
    compile(r->ScopeFields, r->scopeLayout, table_);
    compile(r->Fields, r->layout, table_);
    set.Records.push_back(std::move(r));
  }
  for (const auto& r : set.Records)
    registerTemplate(p_.Header.SourceID, session_, r, "register options template:");
  p_.OptionsTemplateFlowSets.push_back(std::move(set));
  return {};
}

void Decoding::dataFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body,
                           const TemplateRecord& t) {
  DataFlowSet set;
  set.Header = h;
  set.first_ = p_.records_.size();
  const Layout& layout = t.layout;
  const size_t n = layout.plans.size();
  const uint64_t size = layout.fixedSize;
  const uint8_t* p = body.data();
  const uint8_t* end = p + body.size();
  // Records are taken whole; a remainder shorter than a record is padding. A template whose
  // records take no bytes yields no records.
  if (size > 0) {
    RecordView v = view(h.ID, &t);
    v.layout = &layout;
    if (text::DebugEnabled()) {
      debugf("translating %d/%d fields\n", n, n);
    } else if (visitor_ && n > 0) {
      // Offered whole to the visitor, within the same field budget as record by record.
      size_t count =
          std::min<uint64_t>(uint64_t(end - p) / size, (MAX_FIELDS_PER_DATAGRAM - decoded_) / n);
      if (count > 0 && visitor_->OnRecords(v, {p, count * size}, count, size)) {
        decoded_ += count * n;
        p_.DataFlowSets.push_back(set);
        return;
      }
    }
    while (uint64_t(end - p) >= size) {
      if (!withinBudget(n)) break;
      Field* out = reserve(n);
      (void)recorddetail::DecodeRecord(layout, &p, end, out, true);
      if (visitor_) {
        v.fields = {out, n};
        visitor_->OnRecord(v);
        continue;
      }
      DataRecord r;
      r.TemplateID = h.ID;
      r.first_ = used_;
      r.count_ = n;
      used_ += n;
      p_.records_.push_back(r);
      set.count_++;
    }
  }
  p_.DataFlowSets.push_back(set);
}

void Decoding::optionsDataFlowSet(const FlowSetHeader& h, std::span<const uint8_t> body,
                                  const OptionsTemplateRecord& t) {
  OptionsDataFlowSet set;
  set.Header = h;
  set.first_ = p_.optionsRecords_.size();
  const size_t ns = t.scopeLayout.plans.size(), nf = t.layout.plans.size();
  const uint64_t size = t.scopeLayout.fixedSize + t.layout.fixedSize;
  const uint8_t* p = body.data();
  const uint8_t* end = p + body.size();
  if (size > 0) {
    while (uint64_t(end - p) >= size) {
      if (!withinBudget(ns + nf)) break;
      Field* out = reserve(ns + nf);
      (void)recorddetail::DecodeRecord(t.scopeLayout, &p, end, out, true);
      (void)recorddetail::DecodeRecord(t.layout, &p, end, out + ns, true);
      if (visitor_) {
        RecordView v = view(h.ID, &t);
        v.options = true;
        v.scopeFields = {out, ns};
        v.fields = {out + ns, nf};
        visitor_->OnRecord(v);
        continue;
      }
      OptionsDataRecord r;
      r.TemplateID = h.ID;
      r.first_ = used_;
      r.scopeCount_ = ns;
      r.fieldCount_ = nf;
      used_ += ns + nf;
      p_.optionsRecords_.push_back(r);
      set.count_++;
    }
  }
  p_.OptionsDataFlowSets.push_back(set);
}

Error Decoding::flowSet(int i, read::Stream& s) {
  FlowSetHeader h;
  if (s.Remaining() < FlowSetHeader::Len) {
    debugf("failed to read flow set header: %v",
           s.Remaining() == 2 ? read::ErrEOF() : read::ErrUnexpectedEOF());
    return Errorf("netflow9 FlowSetHeader %d truncated", i);
  }
  uint64_t v = 0;
  (void)s.BigEndian(2, &v);
  h.ID = uint16_t(v);
  (void)s.BigEndian(2, &v);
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
  if (h.ID == 0) return templateFlowSet(h, body);
  if (h.ID == 1) return optionsTemplateFlowSet(h, body);
  std::shared_ptr<const Template> t;
  if (!session_) {
    debugf("no session, storing %d raw bytes in data set\n", bodyLen);
  } else {
    t = session_->GetTemplate(p_.Header.SourceID, h.ID);
    if (!t) debugf("no template for id=%d, storing %d raw bytes in data set\n", h.ID, bodyLen);
  }
  if (!t) {
    DataFlowSet raw;
    raw.Header = h;
    raw.Bytes = body;
    raw.first_ = p_.records_.size();
    p_.DataFlowSets.push_back(raw);
    return {};
  }
  switch (t->Kind()) {
    case TemplateKind::V9Template:
      dataFlowSet(h, body, static_cast<const TemplateRecord&>(*t));
      return {};
    case TemplateKind::V9OptionsTemplate:
      optionsDataFlowSet(h, body, static_cast<const OptionsTemplateRecord&>(*t));
      return {};
    default:
      return Errorf(
          "netflow9 DataFlowSet %d with source-id %d, template-id %d, retrieved template record "
          "of type %s; rejected",
          i, p_.Header.SourceID, h.ID, t->TypeName());
  }
}

Error Decoding::FlowSets(std::span<const uint8_t> body) {
  debugf("decoding %d flow sets, sequence number: %d\n", p_.Header.Count, p_.Header.SequenceNumber);
  read::Stream s(body);
  for (int i = 0; s.Remaining() > 0; i++) {
    Error e = flowSet(i, s);
    if (!e) continue;
    if (i < int(p_.Header.Count)) return e;
    break;  // beyond what the header announced: keep what was decoded
  }
  return {};
}

void fixup(Packet& p) {
  const Field* f = p.fields_.data();
  for (auto& r : p.records_) r.Fields = {f + r.first_, r.count_};
  for (auto& r : p.optionsRecords_) {
    r.ScopeFields = {f + r.first_, r.scopeCount_};
    r.Fields = {f + r.first_ + r.scopeCount_, r.fieldCount_};
  }
  for (auto& s : p.DataFlowSets) s.Records = {p.records_.data() + s.first_, s.count_};
  for (auto& s : p.OptionsDataFlowSets) s.Records = {p.optionsRecords_.data() + s.first_, s.count_};
}

}  // namespace

void Packet::Reset() {
  Header = {};
  TemplateFlowSets.clear();
  OptionsTemplateFlowSets.clear();
  DataFlowSets.clear();
  OptionsDataFlowSets.clear();
  buffer_.clear();
  records_.clear();
  optionsRecords_.clear();
}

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
  std::span<const uint8_t> body(s.Pos(), s.Remaining());
  if (!borrow) {
    p.buffer_.assign(body.begin(), body.end());
    body = p.buffer_;
  }
  Decoding d(session, p, visitor, elements ? *elements : translate::Builtin());
  Error e = d.FlowSets(body);
  fixup(p);
  return e;
}

std::string String(const FieldSpecifier& s) {
  return runtime::Sprintf("type=%d length=%d", s.Type, s.Length);
}

std::string String(const FieldSpecifiers& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (i) out += ',';
    out += String(s[i]);
  }
  return out;
}

std::string String(const TemplateRecord& r) {
  return runtime::Sprintf("id=%d fields=%d (%s)", r.TemplateID, r.FieldCount, String(r.Fields));
}

std::string String(const OptionsTemplateRecord& r) {
  return runtime::Sprintf("id=%d fields=%d (%s) scope fields=%d (%s)", r.TemplateID, r.FieldCount,
                          String(r.Fields), r.ScopeFieldCount, String(r.ScopeFields));
}

}  // namespace flx::netflow::netflow9
