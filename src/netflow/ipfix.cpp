#include "netflow/ipfix.h"

#include <algorithm>

#include "netflow/read.h"
#include "netflow/text.h"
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
  uint64_t v = 0;
  if (auto e = s.BigEndian(2, &v))
    return Errorf("ipfix header truncated while reading version field: %v", e);
  h.Version = uint16_t(v);
  if (auto e = s.BigEndian(2, &v))
    return Errorf("ipfix header truncated while reading length field: %v", e);
  h.Length = uint16_t(v);
  if (auto e = s.BigEndian(4, &v))
    return Errorf("ipfix header truncated while reading export-time field: %v", e);
  h.ExportTime = uint32_t(v);
  if (auto e = s.BigEndian(4, &v))
    return Errorf("ipfix header truncated while reading sequence-number field: %v", e);
  h.SequenceNumber = uint32_t(v);
  if (auto e = s.BigEndian(4, &v))
    return Errorf("ipfix header truncated while reading observation-domain-id field: %v", e);
  h.ObservationDomainID = uint32_t(v);
  return {};
}

// Reads count specifiers. The count is checked against what is left first (a specifier takes at
// least 4 bytes), so a hostile count never sizes a list.
Error readSpecifiers(read::Stream& s, size_t count, FieldSpecifiers& out) {
  if (uint64_t(count) * 4 > s.Remaining()) {
    bool none = s.Remaining() == 0;
    s.Skip(s.Remaining());
    return none ? read::ErrEOF() : read::ErrUnexpectedEOF();
  }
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

void compile(const FieldSpecifiers& specs, Layout& layout, const translate::ElementTable& table) {
  layout.plans.reserve(specs.size());
  for (const auto& f : specs)
    layout.Add(f.EnterpriseNumber, f.InformationElementID, f.Length, f.IsVariableLength(), table);
}

bool sameSpecs(const FieldSpecifiers& a, const FieldSpecifiers& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.InformationElementID == y.InformationElementID && x.Length == y.Length &&
           x.EnterpriseNumber == y.EnterpriseNumber && x.EnterpriseBitSet == y.EnterpriseBitSet;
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
void registerTemplate(uint32_t odid, Session* session, std::shared_ptr<const R> t,
                      std::string_view what) {
  if (!session) return;
  if (text::DebugEnabled()) debugf("%s %s", what, String(*t));
  session->Lock();
  struct Unlocker {
    Session* s;
    ~Unlocker() { s->Unlock(); }
  } unlock{session};
  session->AddTemplate(odid, std::move(t));
}

class Decoding {
 public:
  Decoding(Session* session, Message& m, RecordVisitor* visitor, const translate::ElementTable& t)
      : session_(session), m_(m), visitor_(visitor), table_(t) {}

  Error Sets(std::span<const uint8_t> body);

 private:
  Error templateSet(const SetHeader& h, std::span<const uint8_t> body);
  Error optionsTemplateSet(const SetHeader& h, std::span<const uint8_t> body);
  void dataSet(const SetHeader& h, std::span<const uint8_t> body, const TemplateRecord& t);
  void optionsDataSet(const SetHeader& h, std::span<const uint8_t> body,
                      const OptionsTemplateRecord& t);
  Field* reserve(size_t n) {
    if (visitor_) {
      if (m_.fields_.size() < n) m_.fields_.resize(n);
      return m_.fields_.data();
    }
    if (m_.fields_.size() < used_ + n)
      m_.fields_.resize(std::max(used_ + n, std::min(used_ * 2, MAX_FIELDS_PER_DATAGRAM)));
    return m_.fields_.data() + used_;
  }

  Session* session_;
  Message& m_;
  RecordVisitor* visitor_;
  const translate::ElementTable& table_;
  size_t used_ = 0;     // fields in use in the message's store
  size_t decoded_ = 0;  // fields decoded in this datagram, on either path
  bool withinBudget(size_t n) {
    if (decoded_ + n > MAX_FIELDS_PER_DATAGRAM) return false;
    decoded_ += n;
    return true;
  }  // fields in use in m_.fields_
};

Error Decoding::templateSet(const SetHeader& h, std::span<const uint8_t> body) {
  read::Stream s(body);
  TemplateSet set;
  set.Header = h;
  while (s.Remaining() > 4) {
    auto r = std::make_shared<TemplateRecord>();
    uint64_t v = 0;
    (void)s.BigEndian(2, &v);
    r->TemplateID = uint16_t(v);
    (void)s.BigEndian(2, &v);
    r->FieldCount = uint16_t(v);
    if (auto e = readSpecifiers(s, r->FieldCount, r->Fields)) return e;
    if (auto same = StoredSame(m_.Header.ObservationDomainID, session_, *r, SAME)) {
      set.Records.push_back(std::move(same));
      continue;
    }
    compile(r->Fields, r->layout, table_);
    set.Records.push_back(std::move(r));
  }
  for (const auto& r : set.Records)
    registerTemplate(m_.Header.ObservationDomainID, session_, r, "register template:");
  m_.TemplateSets.push_back(std::move(set));
  return {};
}

Error Decoding::optionsTemplateSet(const SetHeader& h, std::span<const uint8_t> body) {
  read::Stream s(body);
  OptionsTemplateSet set;
  set.Header = h;
  while (s.Remaining() > 4) {
    auto r = std::make_shared<OptionsTemplateRecord>();
    uint64_t v = 0;
    (void)s.BigEndian(2, &v);
    r->TemplateID = uint16_t(v);
    (void)s.BigEndian(2, &v);
    r->FieldCount = uint16_t(v);
    if (auto e = s.BigEndian(2, &v)) return e;
    r->ScopeFieldCount = uint16_t(v);
    if (r->ScopeFieldCount > r->FieldCount)
      return Errorf("protocol error: scope field count %d higher than field count %d",
                    r->ScopeFieldCount, r->FieldCount);
    if (text::DebugEnabled()) text::RawStderr(text::HexDump(s.Rest()));
    if (auto e = readSpecifiers(s, r->ScopeFieldCount, r->ScopeFields)) return e;
    if (auto e = readSpecifiers(s, size_t(r->FieldCount - r->ScopeFieldCount), r->Fields)) return e;
    if (auto same = StoredSame(m_.Header.ObservationDomainID, session_, *r, SAME)) {
      set.Records.push_back(std::move(same));
      continue;
    }
    compile(r->ScopeFields, r->scopeLayout, table_);
    compile(r->Fields, r->layout, table_);
    set.Records.push_back(std::move(r));
  }
  for (const auto& r : set.Records)
    registerTemplate(m_.Header.ObservationDomainID, session_, r, "register options template:");
  m_.OptionsTemplateSets.push_back(std::move(set));
  return {};
}

void Decoding::dataSet(const SetHeader& h, std::span<const uint8_t> body, const TemplateRecord& t) {
  DataSet set;
  set.Header = h;
  set.first_ = m_.records_.size();
  const Layout& layout = t.layout;
  const size_t n = layout.plans.size();
  const uint8_t* p = body.data();
  const uint8_t* end = p + body.size();
  // A template whose records take no bytes yields no records.
  if (layout.minSize > 0) {
    RecordView view;
    if (visitor_) {
      view.version = 10;
      view.sourceID = m_.Header.ObservationDomainID;
      view.exportTime = m_.Header.ExportTime;
      view.templateID = h.ID;
      view.tmpl = &t;
      view.layout = &layout;
      if (!layout.variable && n > 0 && !text::DebugEnabled()) {
        // Offered whole to the visitor, within the same field budget as record by record.
        size_t count = std::min<uint64_t>(uint64_t(end - p) / layout.fixedSize,
                                          (MAX_FIELDS_PER_DATAGRAM - decoded_) / n);
        if (count > 0 &&
            visitor_->OnRecords(view, {p, count * layout.fixedSize}, count, layout.fixedSize)) {
          decoded_ += count * n;
          m_.DataSets.push_back(set);
          return;
        }
      }
    }
    // Bytes too few for a whole record are padding.
    while (uint64_t(end - p) >= layout.minSize) {
      if (!withinBudget(n)) break;
      Field* out = reserve(n);
      if (recorddetail::DecodeRecord(layout, &p, end, out, true) != recorddetail::Fit::Ok) break;
      if (text::DebugEnabled()) {
        debugf("translating %d/%d fields", n, n);
        for (size_t i = 0; i < n; i++) {
          if (out[i].entry)
            debugf("translated {%d, %d} to %s, %v", out[i].enterprise, out[i].id, out[i].Name(),
                   translate::ValueString(out[i].value));
          else
            debugf("no translator element for {%d, %d}", out[i].enterprise, out[i].id);
        }
      }
      if (visitor_) {
        view.fields = {out, n};
        visitor_->OnRecord(view);
        continue;
      }
      DataRecord r;
      r.TemplateID = h.ID;
      r.first_ = used_;
      r.count_ = n;
      used_ += n;
      m_.records_.push_back(r);
      set.count_++;
    }
  }
  m_.DataSets.push_back(set);
}

void Decoding::optionsDataSet(const SetHeader& h, std::span<const uint8_t> body,
                              const OptionsTemplateRecord& t) {
  OptionsDataSet set;
  set.Header = h;
  set.first_ = m_.optionsRecords_.size();
  const size_t ns = t.scopeLayout.plans.size(), nf = t.layout.plans.size();
  const uint64_t minSize = t.scopeLayout.minSize + t.layout.minSize;
  const bool translate = ns > 0 && nf > 0;
  const uint8_t* p = body.data();
  const uint8_t* end = p + body.size();
  if (minSize > 0) {
    while (uint64_t(end - p) >= minSize) {
      if (!withinBudget(ns + nf)) break;
      Field* out = reserve(ns + nf);
      if (recorddetail::DecodeRecord(t.scopeLayout, &p, end, out, translate) !=
              recorddetail::Fit::Ok ||
          recorddetail::DecodeRecord(t.layout, &p, end, out + ns, translate) !=
              recorddetail::Fit::Ok)
        break;
      if (visitor_) {
        RecordView view;
        view.version = 10;
        view.sourceID = m_.Header.ObservationDomainID;
        view.exportTime = m_.Header.ExportTime;
        view.templateID = h.ID;
        view.options = true;
        view.tmpl = &t;
        view.scopeFields = {out, ns};
        view.fields = {out + ns, nf};
        visitor_->OnRecord(view);
        continue;
      }
      OptionsDataRecord r;
      r.TemplateID = h.ID;
      r.first_ = used_;
      r.scopeCount_ = ns;
      r.fieldCount_ = nf;
      used_ += ns + nf;
      m_.optionsRecords_.push_back(r);
      set.count_++;
    }
  }
  m_.OptionsDataSets.push_back(set);
}

Error Decoding::Sets(std::span<const uint8_t> bytes) {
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
      if (auto e = templateSet(h, body)) return e;
      continue;
    }
    if (h.ID == 3) {
      if (auto e = optionsTemplateSet(h, body)) return e;
      continue;
    }
    if (h.ID < 256) {
      debugf("received reserved set id %d", h.ID);
      continue;
    }
    std::shared_ptr<const Template> t;
    if (!session_) {
      debugf("no session, storing %d raw bytes in data set", bodyLen);
    } else {
      t = session_->GetTemplate(m_.Header.ObservationDomainID, h.ID);
      if (!t) debugf("no template for id=%d, storing %d raw bytes in data set", h.ID, bodyLen);
    }
    if (!t) {
      DataSet raw;
      raw.Header = h;
      raw.Bytes = body;
      raw.first_ = m_.records_.size();
      m_.DataSets.push_back(raw);
      continue;
    }
    switch (t->Kind()) {
      case TemplateKind::IpfixTemplate:
        dataSet(h, body, static_cast<const TemplateRecord&>(*t));
        break;
      case TemplateKind::IpfixOptionsTemplate:
        optionsDataSet(h, body, static_cast<const OptionsTemplateRecord&>(*t));
        break;
      default:
        return Errorf(
            "ipfix DataSet %d with observation-domain-id %d, template-id %d, retrieved template "
            "record of type %s; rejected",
            index, m_.Header.ObservationDomainID, h.ID, t->TypeName());
    }
  }
  return {};
}

void fixup(Message& m) {
  const Field* f = m.fields_.data();
  for (auto& r : m.records_) r.Fields = {f + r.first_, r.count_};
  for (auto& set : m.DataSets) {
    set.Records = {m.records_.data() + set.first_, set.count_};
  }
  for (auto& set : m.OptionsDataSets) {
    set.Records = {m.optionsRecords_.data() + set.first_, set.count_};
  }
  for (auto& r : m.optionsRecords_) {
    r.ScopeFields = {f + r.first_, r.scopeCount_};
    r.Fields = {f + r.first_ + r.scopeCount_, r.fieldCount_};
  }
}

}  // namespace

void Message::Reset() {
  Header = {};
  TemplateSets.clear();
  OptionsTemplateSets.clear();
  DataSets.clear();
  OptionsDataSets.clear();
  buffer_.clear();
  records_.clear();
  optionsRecords_.clear();
}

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
  std::span<const uint8_t> body(s.Pos(), want);
  if (!borrow) {
    m.buffer_.assign(body.begin(), body.end());
    body = m.buffer_;
  }
  Decoding d(session, m, visitor, elements ? *elements : translate::Builtin());
  Error e = d.Sets(body);
  fixup(m);
  return e;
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

}  // namespace flx::netflow::ipfix
