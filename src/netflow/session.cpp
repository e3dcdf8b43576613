#include "netflow/session.h"

namespace flx::netflow {

std::string_view Template::TypeName() const {
  switch (Kind()) {
    case TemplateKind::IpfixTemplate:
      return "ipfix.TemplateRecord";
    case TemplateKind::IpfixOptionsTemplate:
      return "ipfix.OptionsTemplateRecord";
    case TemplateKind::V9Template:
      return "netflow9.TemplateRecord";
    case TemplateKind::V9OptionsTemplate:
      return "netflow9.OptionsTemplateRecord";
  }
  return "";
}

// The template map grows with the templates a device sends (a few, usually): not reserved for
// the limit, whose bucket array alone would be half a megabyte per session.
BasicSession::BasicSession(SessionLimits limits) : limits_(limits) {}

bool BasicSession::AddTemplate(uint32_t sourceID, std::shared_ptr<const Template> t) {
  if (!t) return false;
  uint64_t k = key(sourceID, t->ID());
  auto it = templates_.find(k);
  if (it != templates_.end()) {
    it->second = std::move(t);
    return true;
  }
  size_t& n = perSource_[sourceID];
  if (templates_.size() >= limits_.maxTemplates || n >= limits_.maxPerSource) {
    if (n == 0) perSource_.erase(sourceID);
    refused_++;
    return false;
  }
  n++;
  templates_.emplace(k, std::move(t));
  return true;
}

std::shared_ptr<const Template> BasicSession::GetTemplate(uint32_t sourceID,
                                                          uint16_t templateID) const {
  auto it = templates_.find(key(sourceID, templateID));
  return it == templates_.end() ? nullptr : it->second;
}

void BasicSession::Clear() {
  runtime::MutexLock lk(mu_);
  for (auto it = templates_.begin(); it != templates_.end();) it = templates_.erase(it);
  perSource_.clear();
  refused_ = 0;
}

std::unique_ptr<BasicSession> BasicSession::Copy() const {
  auto c = std::make_unique<BasicSession>(limits_);
  runtime::MutexLock lk(mu_);
  runtime::MutexLock copy(c->mu_);  // no other thread knows c yet: taken for the analysis
  c->templates_ = templates_;
  c->perSource_ = perSource_;
  c->refused_ = refused_;
  return c;
}

SessionStats BasicSession::Stats() const {
  runtime::MutexLock lk(mu_);
  return {templates_.size(), refused_};
}

namespace session {
std::unique_ptr<BasicSession> New(SessionLimits limits) {
  return std::make_unique<BasicSession>(limits);
}
}  // namespace session

}  // namespace flx::netflow
