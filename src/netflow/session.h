// The template session: templates and options templates announced by NetFlow v9 and IPFIX
// exporters, kept across datagrams and keyed by (source id, template id). v9 and IPFIX share one
// key space. The store is bounded: a sender cannot grow it without limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "runtime/thread_annotations.h"

namespace flx::netflow {

enum class TemplateKind : uint8_t {
  IpfixTemplate,
  IpfixOptionsTemplate,
  V9Template,
  V9OptionsTemplate,
};

// One stored template record; the caller tells the kind by Kind() and downcasts.
class Template {
 public:
  virtual ~Template() = default;
  virtual uint16_t ID() const = 0;
  virtual TemplateKind Kind() const = 0;
  // The record's type name as the rejection errors print it ("ipfix.TemplateRecord", ...).
  std::string_view TypeName() const;
};

class Session {
 public:
  virtual ~Session() = default;
  // Stores the template under (sourceID, its ID), replacing what was there. False when the
  // store is full for a new key (the refusal is counted and the old state kept).
  virtual bool AddTemplate(uint32_t sourceID, std::shared_ptr<const Template> t) = 0;
  // The template stored under the key, or null.
  virtual std::shared_ptr<const Template> GetTemplate(uint32_t sourceID,
                                                      uint16_t templateID) const = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// The template the session holds under r's key when `same(held, r)` (a template sent again
// unchanged), else null; R is the record type of r's kind. Keeping it keeps its compiled layout,
// and what a reader built for it, valid instead of compiling both again for every copy an
// exporter sends.
template <typename R, typename Same>
std::shared_ptr<const R> StoredSame(uint32_t sourceID, const Session* session, const R& r,
                                    Same same) {
  if (!session) return nullptr;
  std::shared_ptr<const Template> t = session->GetTemplate(sourceID, r.ID());
  if (!t || t->Kind() != r.Kind()) return nullptr;
  const auto* held = static_cast<const R*>(t.get());
  if (!same(*held, r)) return nullptr;
  return std::shared_ptr<const R>(std::move(t), held);
}

struct SessionLimits {
  size_t maxTemplates = 65536;  // every source together
  size_t maxPerSource = 4096;   // one source id
};

struct SessionStats {
  size_t templates = 0;
  uint64_t refused = 0;  // new keys refused because a cap was reached
};

// The one implementation: an in-memory map with a total and a per-source cap. Only the thread
// that decodes with the session changes it, with the session's lock held (AddTemplate's callers
// take it; Clear takes it); Stats and Copy read under the lock, so a lane's copy may be made on
// another thread while the owner decodes. GetTemplate, once a set on the owner's own thread,
// reads without it: no other thread writes the store, and the lookup stays lock-free.
class BasicSession final : public Session {
 public:
  explicit BasicSession(SessionLimits limits = {});
  bool AddTemplate(uint32_t sourceID, std::shared_ptr<const Template> t) override FLX_REQUIRES(mu_);
  // Called only by the thread that writes the store (see above): the analysis cannot know that.
  std::shared_ptr<const Template> GetTemplate(uint32_t sourceID, uint16_t templateID) const override
      FLX_NO_THREAD_SAFETY_ANALYSIS;
  void Lock() override FLX_ACQUIRE(mu_) { mu_.lock(); }
  void Unlock() override FLX_RELEASE(mu_) { mu_.unlock(); }
  SessionStats Stats() const FLX_EXCLUDES(mu_);
  // Forgets every template and the refusal count, in time of the templates held (the table
  // keeps its size).
  void Clear() FLX_EXCLUDES(mu_);
  // A session of its own holding the same templates (the templates themselves are shared: they
  // never change once made) and the same counts.
  std::unique_ptr<BasicSession> Copy() const FLX_EXCLUDES(mu_);

 private:
  static uint64_t key(uint32_t s, uint16_t t) { return (uint64_t(s) << 16) | t; }
  const SessionLimits limits_;
  mutable runtime::Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const Template>> templates_ FLX_GUARDED_BY(mu_);
  std::unordered_map<uint32_t, size_t> perSource_ FLX_GUARDED_BY(mu_);
  uint64_t refused_ FLX_GUARDED_BY(mu_) = 0;
};

namespace session {
// A new empty session.
std::unique_ptr<BasicSession> New(SessionLimits limits = {});
}  // namespace session

}  // namespace flx::netflow
