// The set walker the v9 and IPFIX decoders share: template and options template sets registered
// in the session, data and options data sets decoded against the template held when the set is
// reached, the field budget and the message's stores. What differs between the versions (the
// message and set types, the specifier form, the options template header, the time base, the
// texts) comes from a version description V; see netflow9.cpp and ipfix.cpp.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "netflow/read.h"
#include "netflow/record.h"
#include "netflow/session.h"
#include "netflow/text.h"
#include "netflow/translate.h"
#include "runtime/format.h"
#include "runtime/result.h"

namespace flx::netflow::walk {

// Reads a message header field by field, each of its type's width; the first cut field fails the
// header with "<version> header truncated while reading <name> field: <cause>" and the rest are
// passed over.
struct HeaderReader {
  read::Stream& s;
  std::string_view version;
  runtime::Error err;

  template <typename T>
  HeaderReader& operator()(std::string_view name, T& out) {
    if (err) return *this;
    uint64_t v = 0;
    if (auto e = s.BigEndian(sizeof(T), &v)) {
      err = runtime::Errorf("%s header truncated while reading %s field: %v", version, name, e);
      return *this;
    }
    out = T(v);
    return *this;
  }
};

// The bytes of s unless they are all zero (padding): 0 then.
inline size_t NotPadding(std::span<const uint8_t> s) {
  return std::any_of(s.begin(), s.end(), [](uint8_t b) { return b != 0; }) ? s.size() : 0;
}

// Checks that count specifiers (4 bytes at least each) can be in what is left, before a list is
// sized by a count off the wire; when not, the rest is skipped.
inline runtime::Error SpecifierRoom(read::Stream& s, size_t count) {
  if (uint64_t(count) * 4 <= s.Remaining()) return {};
  bool none = s.Remaining() == 0;
  s.Skip(s.Remaining());
  return none ? read::ErrEOF() : read::ErrUnexpectedEOF();
}

// "a,b,c" of each specifier's text.
template <typename Specs>
std::string SpecsText(const Specs& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (i) out += ',';
    out += String(s[i]);
  }
  return out;
}

template <typename R>
std::string TemplateText(const R& r) {
  return runtime::Sprintf("id=%d fields=%d (%s)", r.TemplateID, r.FieldCount, SpecsText(r.Fields));
}

template <typename R>
std::string OptionsTemplateText(const R& r) {
  return runtime::Sprintf("id=%d fields=%d (%s) scope fields=%d (%s)", r.TemplateID, r.FieldCount,
                          SpecsText(r.Fields), r.ScopeFieldCount, SpecsText(r.ScopeFields));
}

// The stored template equal to r, compared by its description's Same (StoredSame's test).
template <typename V, typename R>
bool SameTemplate(const R& a, const R& b) {
  auto same = [](const auto& x, const auto& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), V::SameSpec);
  };
  if constexpr (requires { a.ScopeFields; }) {
    return a.TemplateID == b.TemplateID && a.ScopeFieldCount == b.ScopeFieldCount &&
           a.FieldCount == b.FieldCount && same(a.ScopeFields, b.ScopeFields) &&
           same(a.Fields, b.Fields);
  } else {
    return a.TemplateID == b.TemplateID && a.FieldCount == b.FieldCount && same(a.Fields, b.Fields);
  }
}

// Resolves each specifier's element and converter once, when the template is registered.
template <typename V, typename Specs>
void Compile(const Specs& specs, Layout& layout, const translate::ElementTable& table) {
  layout.plans.reserve(specs.size());
  for (const auto& f : specs) V::Add(layout, f, table);
}

// Empties a message for the next datagram; the stores keep their capacity.
template <typename V>
void Reset(typename V::Msg& m) {
  m.Header = {};
  V::TemplateSets(m).clear();
  V::OptionsTemplateSets(m).clear();
  V::DataSets(m).clear();
  V::OptionsDataSets(m).clear();
  m.Unread = 0;
  m.buffer_.clear();
  m.records_.clear();
  m.optionsRecords_.clear();
}

template <typename V>
class Walker {
 public:
  using Msg = typename V::Msg;
  using SetHeader = typename V::SetHeader;
  using TemplateRecord = typename V::TemplateRecord;
  using OptionsTemplateRecord = typename V::OptionsTemplateRecord;

  Walker(Session* session, Msg& m, RecordVisitor* visitor, const translate::ElementTable& t)
      : session_(session), m_(m), visitor_(visitor), table_(t) {}

  // Copies the body into the message unless it borrows the datagram, walks it with walk (the
  // version's set loop, given this walker) and points the message's records at their fields.
  template <typename Walk>
  static runtime::Error Run(std::span<const uint8_t> body, bool borrow, Session* session, Msg& m,
                            RecordVisitor* visitor, const translate::ElementTable* elements,
                            Walk walk) {
    if (!borrow) {
      m.buffer_.assign(body.begin(), body.end());
      body = m.buffer_;
    }
    Walker w(session, m, visitor, elements ? *elements : translate::Builtin());
    runtime::Error e = walk(w, body);
    w.fixup();
    return e;
  }

  runtime::Error TemplateSet(const SetHeader& h, std::span<const uint8_t> body) {
    return templateSet<typename V::TemplateSet>(h, body, V::TemplateSets(m_), "register template:");
  }
  runtime::Error OptionsTemplateSet(const SetHeader& h, std::span<const uint8_t> body) {
    return templateSet<typename V::OptionsTemplateSet>(h, body, V::OptionsTemplateSets(m_),
                                                       "register options template:");
  }

  // A data set (index: its place in the datagram): decoded against the template the session
  // holds for its id, or kept raw when there is none.
  runtime::Error DataSet(int index, const SetHeader& h, std::span<const uint8_t> body) {
    std::shared_ptr<const Template> t;
    if (!session_) {
      debugf("no session, storing %d raw bytes in data set", body.size());
    } else {
      t = session_->GetTemplate(source(), h.ID);
      if (!t) debugf("no template for id=%d, storing %d raw bytes in data set", h.ID, body.size());
    }
    if (!t) {
      typename V::DataSet raw;
      raw.Header = h;
      raw.Bytes = body;
      raw.End = SetEnd::NoTemplate;
      raw.Rest = uint16_t(body.size());
      raw.first_ = m_.records_.size();
      V::DataSets(m_).push_back(raw);
      return {};
    }
    if (t->Kind() == V::TEMPLATE_KIND) {
      dataSet(h, body, static_cast<const TemplateRecord&>(*t));
      return {};
    }
    if (t->Kind() == V::OPTIONS_KIND) {
      optionsDataSet(h, body, static_cast<const OptionsTemplateRecord&>(*t));
      return {};
    }
    return runtime::Errorf(V::REJECTED, index, source(), h.ID, t->TypeName());
  }

 private:
  template <typename... A>
  static void debugf(std::string_view f, const A&... a) {
    text::Debugf(V::PREFIX, f, a...);
  }
  uint32_t source() const { return V::Source(m_.Header); }

  template <typename R>
  void registerTemplate(std::shared_ptr<const R> t, std::string_view what) {
    if (!session_) return;
    if (text::DebugEnabled()) debugf("%s %s", what, String(*t));
    session_->Lock();
    struct Unlocker {
      Session* s;
      ~Unlocker() { s->Unlock(); }
    } unlock{session_};
    session_->AddTemplate(source(), std::move(t));
  }

  // The records of a template or options template set: each compiled unless the session holds
  // it already unchanged, then all registered; the set is listed in the message.
  template <typename Set, typename List>
  runtime::Error templateSet(const SetHeader& h, std::span<const uint8_t> body, List& sets,
                             std::string_view what) {
    using R = std::remove_const_t<typename decltype(Set::Records)::value_type::element_type>;
    constexpr bool options = requires(R r) { r.ScopeFields; };
    read::Stream s(body);
    Set set;
    set.Header = h;
    while (s.Remaining() > 4) {
      auto r = std::make_shared<R>();
      uint64_t v = 0;
      s.BigEndian(2, &v).Ignore();  // cannot fail: more than 4 bytes are left
      r->TemplateID = uint16_t(v);
      if constexpr (options) {
        size_t scope = 0, fields = 0;
        if (auto e = V::ReadOptionsCounts(s, *r, scope, fields)) return e;
        if (auto e = V::ReadSpecifiers(s, scope, r->ScopeFields)) return e;
        if (auto e = V::ReadSpecifiers(s, fields, r->Fields)) return e;
      } else {
        s.BigEndian(2, &v).Ignore();  // cannot fail: 2 of the more than 4 bytes are left
        r->FieldCount = uint16_t(v);
        if (auto e = V::ReadSpecifiers(s, r->FieldCount, r->Fields)) return e;
      }
      if (auto same = StoredSame(source(), session_, *r, SameTemplate<V, R>)) {
        set.Records.push_back(std::move(same));
        continue;
      }
      if constexpr (options) Compile<V>(r->ScopeFields, r->scopeLayout, table_);
      Compile<V>(r->Fields, r->layout, table_);
      set.Records.push_back(std::move(r));
    }
    if constexpr (!options) {
      if (text::DebugEnabled()) V::DebugTemplateSet(h, set);
    }
    for (const auto& r : set.Records) registerTemplate(r, what);
    sets.push_back(std::move(set));
    return {};
  }

  RecordView view(uint16_t id, const Template* t) const {
    RecordView v;
    v.version = V::VERSION;
    V::Stamp(v, m_.Header);
    v.templateID = id;
    v.tmpl = t;
    return v;
  }

  Field* reserve(size_t n) {
    if (visitor_) {
      if (m_.fields_.size() < n) m_.fields_.resize(n);
      return m_.fields_.data();
    }
    if (m_.fields_.size() < used_ + n)
      m_.fields_.resize(std::max(used_ + n, std::min(used_ * 2, MAX_FIELDS_PER_DATAGRAM)));
    return m_.fields_.data() + used_;
  }
  bool withinBudget(size_t n) {
    if (decoded_ + n > MAX_FIELDS_PER_DATAGRAM) return false;
    decoded_ += n;
    return true;
  }

  // How a set ended, from where its decoding stopped (p) and why.
  template <typename Set>
  static void endSet(Set& set, bool overBudget, const uint8_t* p, const uint8_t* end) {
    const std::span<const uint8_t> rest(p, end);
    set.Rest = uint16_t(overBudget ? rest.size() : NotPadding(rest));
    if (set.Rest > 0) set.End = overBudget ? SetEnd::FieldBudget : SetEnd::CutRecord;
  }

  void dataSet(const SetHeader& h, std::span<const uint8_t> body, const TemplateRecord& t) {
    typename V::DataSet set;
    set.Header = h;
    set.first_ = m_.records_.size();
    const Layout& layout = t.layout;
    const size_t n = layout.plans.size();
    const uint8_t* p = body.data();
    const uint8_t* end = p + body.size();
    bool overBudget = false;
    // A template whose records take no bytes yields no records.
    if (layout.minSize > 0) {
      RecordView v = view(h.ID, &t);
      v.layout = &layout;
      const bool debug = text::DebugEnabled();
      if (debug) V::DebugDataSet(n);
      if (visitor_ && !layout.variable && n > 0 && !debug) {
        // Offered whole to the visitor, within the same field budget as record by record.
        size_t count = std::min<uint64_t>(uint64_t(end - p) / layout.fixedSize,
                                          (MAX_FIELDS_PER_DATAGRAM - decoded_) / n);
        if (count > 0 &&
            visitor_->OnRecords(v, {p, count * layout.fixedSize}, count, layout.fixedSize)) {
          decoded_ += count * n;
          p += count * layout.fixedSize;  // what is left ends the set below
        }
      }
      // Records are taken whole: bytes too few for a record are padding when they are zero.
      while (uint64_t(end - p) >= layout.minSize) {
        if (!withinBudget(n)) {
          overBudget = true;
          break;
        }
        Field* out = reserve(n);
        // A record that does not fit leaves p at its start.
        if (recorddetail::DecodeRecord(layout, &p, end, out, true) != recorddetail::Fit::Ok) break;
        if (debug) V::DebugRecord(out, n);
        if (visitor_) {
          v.fields = {out, n};
          visitor_->OnRecord(v);
          continue;
        }
        typename V::DataRecord r;
        r.TemplateID = h.ID;
        r.first_ = used_;
        r.count_ = n;
        used_ += n;
        m_.records_.push_back(r);
        set.count_++;
      }
      endSet(set, overBudget, p, end);
    }
    V::DataSets(m_).push_back(set);
  }

  void optionsDataSet(const SetHeader& h, std::span<const uint8_t> body,
                      const OptionsTemplateRecord& t) {
    typename V::OptionsDataSet set;
    set.Header = h;
    set.first_ = m_.optionsRecords_.size();
    const size_t ns = t.scopeLayout.plans.size(), nf = t.layout.plans.size();
    const uint64_t minSize = t.scopeLayout.minSize + t.layout.minSize;
    const bool translate = V::TranslateOptions(ns, nf);
    const uint8_t* p = body.data();
    const uint8_t* end = p + body.size();
    bool overBudget = false;
    if (minSize > 0) {
      while (uint64_t(end - p) >= minSize) {
        if (!withinBudget(ns + nf)) {
          overBudget = true;
          break;
        }
        Field* out = reserve(ns + nf);
        const uint8_t* at = p;
        if (recorddetail::DecodeRecord(t.scopeLayout, &p, end, out, translate) !=
                recorddetail::Fit::Ok ||
            recorddetail::DecodeRecord(t.layout, &p, end, out + ns, translate) !=
                recorddetail::Fit::Ok) {
          p = at;
          break;
        }
        if (visitor_) {
          RecordView v = view(h.ID, &t);
          v.options = true;
          v.scopeFields = {out, ns};
          v.fields = {out + ns, nf};
          visitor_->OnRecord(v);
          continue;
        }
        typename V::OptionsDataRecord r;
        r.TemplateID = h.ID;
        r.first_ = used_;
        r.scopeCount_ = ns;
        r.fieldCount_ = nf;
        used_ += ns + nf;
        m_.optionsRecords_.push_back(r);
        set.count_++;
      }
      endSet(set, overBudget, p, end);
    }
    V::OptionsDataSets(m_).push_back(set);
  }

  void fixup() {
    const Field* f = m_.fields_.data();
    for (auto& r : m_.records_) r.Fields = {f + r.first_, r.count_};
    for (auto& r : m_.optionsRecords_) {
      r.ScopeFields = {f + r.first_, r.scopeCount_};
      r.Fields = {f + r.first_ + r.scopeCount_, r.fieldCount_};
    }
    for (auto& s : V::DataSets(m_)) s.Records = {m_.records_.data() + s.first_, s.count_};
    for (auto& s : V::OptionsDataSets(m_))
      s.Records = {m_.optionsRecords_.data() + s.first_, s.count_};
  }

  Session* session_;
  Msg& m_;
  RecordVisitor* visitor_;
  const translate::ElementTable& table_;
  size_t used_ = 0;     // fields in use in the message's store
  size_t decoded_ = 0;  // fields decoded in this datagram, on either path
};

}  // namespace flx::netflow::walk
