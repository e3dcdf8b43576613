#include <algorithm>

#include "flow/ipfix_adaptor.h"
#include "runtime/format.h"

namespace flx::flow {

using runtime::Level;

namespace {

uint64_t templateKey(uint32_t domain, uint16_t id) { return (uint64_t(domain) << 16) | id; }

// The whole records a data set body holds for a record of these field lengths (65535: a
// variable-length field, RFC 7011 7: one length byte, or 255 and two length bytes). Each step
// moves past at least one byte or one fixed run, so the walk is linear in the body.
size_t countRecords(std::span<const uint16_t> lengths, std::span<const uint8_t> body) {
  size_t fixed = 0;
  bool variable = false;
  for (uint16_t l : lengths) {
    if (l == 65535) {
      variable = true;
    } else {
      fixed += l;
    }
  }
  if (!variable) return fixed == 0 ? 0 : body.size() / fixed;
  size_t n = 0, at = 0;
  for (;;) {
    size_t p = at;
    for (uint16_t l : lengths) {
      if (l != 65535) {
        p += l;
      } else {
        if (p >= body.size()) return n;
        size_t len = body[p++];
        if (len == 255) {
          if (p + 2 > body.size()) return n;
          len = (size_t(body[p]) << 8) | body[p + 1];
          p += 2;
        }
        p += len;
      }
      if (p > body.size()) return n;
    }
    n++;
    at = p;
  }
}

}  // namespace

template <typename F>
void IPFix::hitNamed(Counter c, std::unordered_map<uint64_t, uint32_t>& named, size_t most,
                     uint64_t key, int64_t n, F&& msg) {
  if (quiet_) return;
  bool name = false;
  auto it = named.find(key);
  if (it == named.end() && named.size() < most) it = named.emplace(key, 0).first;
  if (it != named.end() && !(it->second & (1u << c))) {
    it->second |= 1u << c;
    name = counters_[c].Logged();  // else the counter's own first line names it
  }
  counters_[c].HitN(n, msg);
  if (name && sink_) sink_(counters_[c].LineLevel(), runtime::LOG_PREFIX, msg());
}

template <typename F>
void IPFix::hitInDomain(Counter c, uint32_t domain, int64_t n, F&& msg) {
  hitNamed(c, namedDomains_, MAX_NAMED_DOMAINS, domain, n, std::forward<F>(msg));
}

void IPFix::refused(uint32_t domain, uint16_t id, std::string_view kind,
                    std::vector<uint16_t> lengths) {
  uint64_t key = templateKey(domain, id);
  if (auto it = refusedLayouts_.find(key); it != refusedLayouts_.end()) {
    it->second.lengths = std::move(lengths);  // announced again: counted once
    return;
  }
  // Full: the oldest refusal still kept makes room (entries erased since are skipped).
  while (refusedLayouts_.size() >= MAX_REFUSED_LAYOUTS && !refusedOrder_.empty()) {
    auto [oldKey, oldSeq] = refusedOrder_.front();
    refusedOrder_.pop_front();
    auto old = refusedLayouts_.find(oldKey);
    if (old != refusedLayouts_.end() && old->second.seq == oldSeq) refusedLayouts_.erase(old);
  }
  // Entries erased since they were refused leave their place in the order behind: dropped when
  // they outnumber the live ones, so the order stays within twice the table.
  if (refusedOrder_.size() >= 2 * MAX_REFUSED_LAYOUTS) {
    std::erase_if(refusedOrder_, [&](const auto& e) {
      auto live = refusedLayouts_.find(e.first);
      return live == refusedLayouts_.end() || live->second.seq != e.second;
    });
  }
  uint64_t seq = ++refusedSeq_;
  refusedLayouts_.emplace(key, RefusedLayout{std::move(lengths), seq});
  refusedOrder_.emplace_back(key, seq);
  netflow::SessionLimits limits;
  hitInDomain(TEMPLATE_REFUSED, domain, 1, [&] {
    return runtime::Sprintf(
        "%s template %d of observation domain %d refused: the template store is full (at most "
        "%d templates, %d per observation domain); the records sent for it are dropped and "
        "counted",
        kind, id, domain, limits.maxTemplates, limits.maxPerSource);
  });
}

bool IPFix::countRawSet(uint32_t domain, uint16_t id, std::span<const uint8_t> body) {
  auto it = refusedLayouts_.find(templateKey(domain, id));
  if (it == refusedLayouts_.end()) return false;
  size_t n = countRecords(it->second.lengths, body);
  if (n == 0) return true;
  hitInDomain(NO_TEMPLATE_RECORDS, domain, static_cast<int64_t>(n), [&] {
    return runtime::Sprintf(
        "dropping %d records of template %d of observation domain %d: its template was refused "
        "(the template store is full)",
        n, id, domain);
  });
  return true;
}

uint64_t IPFix::recordBytes(uint32_t domain, uint16_t id) const {
  using netflow::TemplateKind;
  std::shared_ptr<const netflow::Template> t = templates_->GetTemplate(domain, id);
  if (!t) return 0;
  auto options = [](const auto& o) { return o.scopeLayout.minSize + o.layout.minSize; };
  switch (t->Kind()) {
    case TemplateKind::IpfixTemplate:
      return static_cast<const netflow::ipfix::TemplateRecord&>(*t).layout.minSize;
    case TemplateKind::IpfixOptionsTemplate:
      return options(static_cast<const netflow::ipfix::OptionsTemplateRecord&>(*t));
    case TemplateKind::V9Template:
      return static_cast<const netflow::netflow9::TemplateRecord&>(*t).layout.minSize;
    case TemplateKind::V9OptionsTemplate:
      return options(static_cast<const netflow::netflow9::OptionsTemplateRecord&>(*t));
  }
  return 0;
}

void IPFix::countCutSet(uint32_t domain, uint16_t id, bool options, netflow::SetEnd end,
                        uint16_t rest) {
  const char* set = options ? "an options data set" : "a data set";
  if (end == netflow::SetEnd::CutRecord) {
    hit(CUT_RECORDS, [&] {
      return runtime::Sprintf(
          "dropping a cut record of template %d of observation domain %d: %s ends in %d bytes "
          "that are neither zero padding nor a whole record (a record of the template takes at "
          "least %d bytes)",
          id, domain, set, rest, recordBytes(domain, id));
    });
  } else if (end == netflow::SetEnd::FieldBudget) {
    hit(FIELD_BUDGET_SETS, [&] {
      return runtime::Sprintf(
          "dropping the last %d bytes of %s of template %d of observation domain %d: the "
          "datagram holds more than %d fields",
          rest, set, id, domain, netflow::MAX_FIELDS_PER_DATAGRAM);
    });
  }
}

void IPFix::countLosses(const netflow::Message& m) {
  auto stored = [&](uint32_t domain, uint16_t id) {
    if (templates_->GetTemplate(domain, id)) {
      refusedLayouts_.erase(templateKey(domain, id));
      return true;
    }
    return false;
  };
  auto lengthsOf = [](const auto& scope, const auto& fields) {
    std::vector<uint16_t> out;
    out.reserve(scope.size() + fields.size());
    for (const auto& f : scope) out.push_back(f.Length);
    for (const auto& f : fields) out.push_back(f.Length);
    return out;
  };
  auto scan = [&](uint32_t domain, const auto& templateSets, const auto& optionsSets,
                  const auto& dataSets, const auto& optionsDataSets, std::string_view kind,
                  const auto& noScope) {
    for (const auto& set : templateSets) {
      for (const auto& t : set.Records) {
        if (!stored(domain, t->TemplateID))
          refused(domain, t->TemplateID, kind, lengthsOf(noScope, t->Fields));
      }
    }
    for (const auto& set : optionsSets) {
      for (const auto& t : set.Records) {
        if (!stored(domain, t->TemplateID)) {
          refused(domain, t->TemplateID, std::string(kind) + " options",
                  lengthsOf(t->ScopeFields, t->Fields));
        }
      }
    }
    for (const auto& set : dataSets) {
      const uint16_t id = set.Header.ID;
      if (set.End == netflow::SetEnd::Whole) continue;
      if (set.End != netflow::SetEnd::NoTemplate) {
        countCutSet(domain, id, false, set.End, set.Rest);
        continue;
      }
      if (countRawSet(domain, id, set.Bytes) || quiet_) continue;
      noTemplateBytesPending_ += int64_t(set.Bytes.size());
      hitNamed(NO_TEMPLATE_SETS, namedTemplates_, MAX_NAMED_TEMPLATES, templateKey(domain, id), 1,
               [&] {
                 return runtime::Sprintf(
                     "dropping data sets of template %d of observation domain %d until the "
                     "template is known (this one: %d bytes): data sent before its template "
                     "cannot be read; exporters send their templates again from time to time, "
                     "so after a start of this client the first data of each template is lost",
                     id, domain, set.Bytes.size());
               });
    }
    for (const auto& set : optionsDataSets) {
      if (set.End != netflow::SetEnd::Whole)
        countCutSet(domain, set.Header.ID, true, set.End, set.Rest);
    }
  };
  if (m.kind == netflow::MessageKind::V9) {
    scan(m.v9.Header.SourceID, m.v9.TemplateFlowSets, m.v9.OptionsTemplateFlowSets,
         m.v9.DataFlowSets, m.v9.OptionsDataFlowSets, "v9",
         std::vector<netflow::netflow9::FieldSpecifier>{});
  } else {
    scan(m.ipfix.Header.ObservationDomainID, m.ipfix.TemplateSets, m.ipfix.OptionsTemplateSets,
         m.ipfix.DataSets, m.ipfix.OptionsDataSets, "ipfix",
         std::vector<netflow::ipfix::FieldSpecifier>{});
  }
  const bool v9 = m.kind == netflow::MessageKind::V9;
  if (const size_t unread = v9 ? m.v9.Unread : m.ipfix.Unread) {
    hit(UNREAD_TAILS, [&] {
      return runtime::Sprintf(
          "ipfix parser left the last %d bytes of a datagram of observation domain %d unread (%s): "
          "records in them are lost: %v",
          unread, v9 ? m.v9.Header.SourceID : m.ipfix.Header.ObservationDomainID,
          v9 ? "a malformed flowset past the header's count" : "past the message's length",
          datagramText());
    });
  }
}

}  // namespace flx::flow
