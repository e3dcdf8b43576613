// The pieces of the metrics subsystem that serve the tag-streaming library (the tagging client):
// its sink family's configuration, the logger that counts its warnings and errors, and the
// once-per-process start of its sinks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/logger.h"
#include "metrics/registry.h"
#include "metrics/sinks.h"
#include "runtime/thread_annotations.h"

namespace flx::metrics {

// The metric-name prefix of the tagging client's metrics.
inline constexpr std::string_view TAG_LIBRARY_PREFIX = "flx.quillbrook.client";

// SetConf of the tag-streaming library's family: the grammar, periods and messages of the
// process's SetConf, reporting TagLibraryRegistry() (unless env names another registry) with
// the family's naming (Family::TagLibrary).
std::shared_ptr<Sink> TagLibrarySetConf(std::string_view conf, Logger& l,
                                        std::string_view log_prefix, std::string_view tsdb_prefix,
                                        const std::vector<std::string>& tags,
                                        const std::vector<std::string>& extra,
                                        const std::string* apiEmail, const std::string* apiPassword,
                                        SetConfEnv env = {});

// Forwards every line to the wrapped logger and counts each warning and each error through its
// hook, after the line, whether or not the wrapped logger's level lets the line through.
class MetricsLogger : public Logger {
 public:
  MetricsLogger(Logger& log, std::function<void()> tsdbWarnFunc,
                std::function<void()> tsdbErrorFunc)
      : log_(log), warn_(std::move(tsdbWarnFunc)), error_(std::move(tsdbErrorFunc)) {}
  void Log(runtime::Level level, std::string_view prefix, std::string_view text) override;

 private:
  Logger& log_;
  const std::function<void()> warn_, error_;
};

// Starts the tag-streaming library's sinks once: the first Register's values (setting, company
// and device) hold for the life of the object; later calls change nothing. Concurrent first
// callers wait until the sinks are configured.
class SinkConfiguration {
 public:
  explicit SinkConfiguration(SetConfEnv env = {}) : env_(std::move(env)) {}
  void Register(Logger& l, std::string_view log_prefix, std::string_view metrics,
                uint32_t companyId, uint32_t deviceId);
  // The sink started by the first Register (null when it started none).
  std::shared_ptr<Sink> Started() FLX_EXCLUDES(mu_);

 private:
  SetConfEnv env_;
  std::once_flag once_;
  runtime::Mutex mu_;
  std::shared_ptr<Sink> sink_ FLX_GUARDED_BY(mu_);
};

// The process's SinkConfiguration: the tagging client calls this each time it builds its
// service client.
void RegisterConfig(Logger& l, std::string_view log_prefix, std::string_view metrics,
                    uint32_t companyId, uint32_t deviceId);

}  // namespace flx::metrics
