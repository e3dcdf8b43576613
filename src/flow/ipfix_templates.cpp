#include "flow/ipfix_adaptor.h"
#include "runtime/format.h"

namespace flx::flow {

using runtime::Level;

// Templates come again and again unchanged, and the decoder then hands over the very record it
// holds (the same shared object): only a record not seen last time under its key has its text
// formatted and compared.
void IPFix::trackTemplates(const netflow::Message& m) {
  if (m.kind == netflow::MessageKind::V9) {
    uint32_t domain = m.v9.Header.SourceID;
    for (const auto& set : m.v9.TemplateFlowSets) {
      for (const auto& t : set.Records) {
        if (templateUnchanged(domain, t->TemplateID, t)) continue;
        std::string text;
        for (const auto& f : t->Fields) runtime::Appendf(text, "%d (%d), ", f.Type, f.Length);
        addTemplate(domain, t->TemplateID, "v9", t, std::move(text));
      }
    }
    for (const auto& set : m.v9.OptionsTemplateFlowSets) {
      for (const auto& t : set.Records) {
        if (templateUnchanged(domain, t->TemplateID, t)) continue;
        std::string text = "options scope: ";
        for (const auto& f : t->ScopeFields) runtime::Appendf(text, "%d (%d), ", f.Type, f.Length);
        text += "data: ";
        for (const auto& f : t->Fields) runtime::Appendf(text, "%d (%d), ", f.Type, f.Length);
        addTemplate(domain, t->TemplateID, "v9 options", t, std::move(text));
      }
    }
    return;
  }
  uint32_t domain = m.ipfix.Header.ObservationDomainID;
  auto spec = [](std::string& text, const netflow::ipfix::FieldSpecifier& f) {
    runtime::Appendf(text, "%d:%d (%d), ", f.EnterpriseBitSet ? f.EnterpriseNumber : 0u,
                     f.InformationElementID, f.Length);
  };
  for (const auto& set : m.ipfix.TemplateSets) {
    for (const auto& t : set.Records) {
      if (templateUnchanged(domain, t->TemplateID, t)) continue;
      std::string text;
      for (const auto& f : t->Fields) spec(text, f);
      addTemplate(domain, t->TemplateID, "ipfix", t, std::move(text));
    }
  }
  for (const auto& set : m.ipfix.OptionsTemplateSets) {
    for (const auto& t : set.Records) {
      if (templateUnchanged(domain, t->TemplateID, t)) continue;
      std::string text = "options scope: ";
      for (const auto& f : t->ScopeFields) spec(text, f);
      text += "data: ";
      for (const auto& f : t->Fields) spec(text, f);
      addTemplate(domain, t->TemplateID, "ipfix options", t, std::move(text));
    }
  }
}

bool IPFix::templateUnchanged(uint32_t domain, uint16_t id,
                              const std::shared_ptr<const void>& record) const {
  auto dit = templateTracker_.find(domain);
  if (dit == templateTracker_.end()) return false;
  auto it = dit->second.find(id);
  if (it == dit->second.end()) return false;
  // The same object: the tracker's weak reference keeps its control block, so no other record
  // can share it.
  const std::weak_ptr<const void>& seen = it->second.record;
  return !seen.owner_before(record) && !record.owner_before(seen);
}

void IPFix::addTemplate(uint32_t domain, uint16_t id, std::string_view kind,
                        const std::shared_ptr<const void>& record, std::string text) {
  auto dit = templateTracker_.find(domain);
  if (dit == templateTracker_.end()) {
    if (trackedTemplates_ >= MAX_TRACKED_TEMPLATES) return;
    dit = templateTracker_.emplace(domain, std::unordered_map<uint16_t, TrackedTemplate>{}).first;
  }
  auto& inner = dit->second;
  auto it = inner.find(id);
  std::string_view prev =
      it == inner.end() ? std::string_view() : std::string_view(it->second.text);
  if (prev == text) {
    if (it != inner.end()) it->second.record = record;
    return;
  }
  if (it == inner.end() && trackedTemplates_ >= MAX_TRACKED_TEMPLATES) return;
  // An exporter that keeps changing its templates would otherwise write a line per datagram.
  if (templateLines_ < MAX_TEMPLATE_LINES) {
    templateLines_++;
    if (sink_ && !quiet_) {
      if (!prev.empty()) {
        sink_(Level::Warn, runtime::LOG_PREFIX,
              runtime::Sprintf(
                  "received modified %s template for observation domain id %d, template id %d:  %s",
                  kind, domain, id, text));
      } else {
        sink_(Level::Info, runtime::LOG_PREFIX,
              runtime::Sprintf(
                  "received new %s template for observation domain id %d, template id %d:  %s",
                  kind, domain, id, text));
      }
    }
  } else {
    hit(TEMPLATE_LINES_DROPPED, [] {
      return runtime::Sprintf("more than %d template lines written; further ones are counted only",
                              MAX_TEMPLATE_LINES);
    });
  }
  if (it == inner.end()) {
    inner.emplace(id, TrackedTemplate{record, std::move(text)});
    trackedTemplates_++;
  } else {
    it->second = TrackedTemplate{record, std::move(text)};
  }
}

}  // namespace flx::flow
