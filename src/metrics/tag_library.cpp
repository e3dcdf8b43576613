#include "metrics/tag_library.h"

#include "runtime/format.h"

namespace flx::metrics {

std::shared_ptr<Sink> TagLibrarySetConf(std::string_view conf, Logger& l,
                                        std::string_view log_prefix, std::string_view tsdb_prefix,
                                        const std::vector<std::string>& tags,
                                        const std::vector<std::string>& extra,
                                        const std::string* apiEmail, const std::string* apiPassword,
                                        SetConfEnv env) {
  env.family = Family::TagLibrary;
  return SetConf(conf, l, log_prefix, tsdb_prefix, tags, extra, apiEmail, apiPassword, env);
}

void MetricsLogger::Log(runtime::Level level, std::string_view prefix, std::string_view text) {
  log_.Log(level, prefix, text);
  if (level == runtime::Level::Warn) warn_();
  if (level == runtime::Level::Error) error_();
}

void SinkConfiguration::Register(Logger& l, std::string_view log_prefix, std::string_view metrics,
                                 uint32_t companyId, uint32_t deviceId) {
  std::call_once(once_, [&] {
    std::vector<std::string> tags = {runtime::Sprintf("cid=%d", companyId),
                                     runtime::Sprintf("did=%d", deviceId)};
    auto sink = TagLibrarySetConf(metrics, l, log_prefix, TAG_LIBRARY_PREFIX, tags, {}, nullptr,
                                  nullptr, env_);
    runtime::MutexLock lk(mu_);
    sink_ = std::move(sink);
  });
}

std::shared_ptr<Sink> SinkConfiguration::Started() {
  runtime::MutexLock lk(mu_);
  return sink_;
}

void RegisterConfig(Logger& l, std::string_view log_prefix, std::string_view metrics,
                    uint32_t companyId, uint32_t deviceId) {
  static SinkConfiguration* process = new SinkConfiguration();  // lives for the process
  process->Register(l, log_prefix, metrics, companyId, deviceId);
}

}  // namespace flx::metrics
