#include "enrich/client_service.h"

#include "client/client.h"
#include "enrich/ipmask.h"
#include "enrich/tagger.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::enrich {

namespace {

class Service final : public client::EnrichService {
 public:
  explicit Service(EnrichTimes t) : t_(t) {}

  runtime::Result<std::unique_ptr<client::Masker>> NewMasker(const client::ClientSettings& s,
                                                             runtime::Logger& log) override {
    auto m = Masker::NewMasker(s.ipMaskFile, &log, runtime::Sprintf("%s(masker) ", "[FLX] "));
    if (!m.ok()) return m.error();
    return std::unique_ptr<client::Masker>(std::move(m.value()));
  }

  runtime::Result<std::unique_ptr<client::Tagger>> NewTagger(const client::Client& c,
                                                             const client::ClientSettings& s,
                                                             const client::Masker* masker,
                                                             runtime::Logger& log) override {
    TaggerConfig cfg;
    cfg.apiRoot = APIRootFromTagURL(s.tagURL);
    cfg.email = s.apiEmail;
    cfg.token = s.apiPassword;
    cfg.customizedResolver = s.resolvIP;
    cfg.cid = c.CompanyId();
    cfg.deviceName = c.DeviceName();
    cfg.myNetwork = s.myNetwork;
    cfg.log = &log;
    cfg.registry = c.Env().registry;
    cfg.sendEvery = t_.taggerSend;
    cfg.forgetEvery = t_.taggerForget;
    if (const auto* m = dynamic_cast<const Masker*>(masker)) {
      cfg.hidden = [m](std::span<const uint8_t> a) { return m->WouldChange(a); };
    }
    auto t = Tagger::New(std::move(cfg));
    if (!t.ok()) return t.error();
    return std::unique_ptr<client::Tagger>(std::move(t.value()));
  }

 private:
  EnrichTimes t_;
};

}  // namespace

std::unique_ptr<client::EnrichService> NewEnrichService(EnrichTimes t) {
  return std::make_unique<Service>(t);
}

std::string APIRootFromTagURL(const std::string& tagURL) {
  std::vector<std::string> f = runtime::SplitAll(tagURL, "/");
  if (f.size() > 4) return f[0] + "/" + f[1] + "/" + f[2];
  return tagURL;
}

}  // namespace flx::enrich
