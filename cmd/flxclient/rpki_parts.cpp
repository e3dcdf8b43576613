#include "rpki_parts.h"

#include "prefix/rpki.h"
#include "runtime/format.h"

namespace flx::cmd {

namespace {

class ModuleRpki final : public proxy::RpkiCache {
 public:
  explicit ModuleRpki(std::unique_ptr<prefix::rpki::Cache> c) : c_(std::move(c)) {}

 private:
  std::unique_ptr<prefix::rpki::Cache> c_;
};

}  // namespace

proxy::RpkiFactory RpkiCacheFactory() {
  return [](runtime::Logger& log,
            const proxy::RpkiSettings& s) -> runtime::Result<std::unique_ptr<proxy::RpkiCache>> {
    auto allow = prefix::rtr::ParseAllowList(s.allow);
    if (!allow.ok()) return runtime::Errorf("-rpki_allow %s: %v", s.allow, allow.error());
    prefix::rpki::CacheOptions o;
    o.rtr.allow = std::move(allow.value());
    auto c = prefix::rpki::NewCache(s.source, s.localCache, s.bind, log, "[rpki] ", o);
    if (!c.ok()) return c.error();
    return std::unique_ptr<proxy::RpkiCache>(new ModuleRpki(std::move(c.value())));
  };
}

}  // namespace flx::cmd
