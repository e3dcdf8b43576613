// The four-operation logging interface (Debugf, Infof, Warnf, Errorf, each with a prefix, a
// format and its arguments) that the metric sinks' configuration, the tag-streaming library and
// the Kafka layer write through. The process logger serves it through RuntimeLogger.
#pragma once

#include <functional>
#include <string_view>

#include "runtime/format.h"
#include "runtime/logger.h"

namespace flx::metrics {

class Logger {
 public:
  virtual ~Logger() = default;
  // One formatted line at a level; the level test belongs to the logger behind it.
  virtual void Log(runtime::Level level, std::string_view prefix, std::string_view text) = 0;
  template <typename... A>
  void Infof(std::string_view p, std::string_view f, const A&... a) {
    Log(runtime::Level::Info, p, runtime::Sprintf(f, a...));
  }
  template <typename... A>
  void Errorf(std::string_view p, std::string_view f, const A&... a) {
    Log(runtime::Level::Error, p, runtime::Sprintf(f, a...));
  }
  template <typename... A>
  void Warnf(std::string_view p, std::string_view f, const A&... a) {
    Log(runtime::Level::Warn, p, runtime::Sprintf(f, a...));
  }
  template <typename... A>
  void Debugf(std::string_view p, std::string_view f, const A&... a) {
    Log(runtime::Level::Debug, p, runtime::Sprintf(f, a...));
  }
};

// The function that writes one level's lines on a Logger (which must outlive it), as a
// runtime::LimitedLog takes it.
inline std::function<void(std::string_view prefix, std::string_view text)> LineFuncOf(
    Logger& log, runtime::Level level) {
  return [&log, level](std::string_view prefix, std::string_view text) {
    log.Log(level, prefix, text);
  };
}

// Serves Logger from a runtime::Logger (which must outlive it).
class RuntimeLogger : public Logger {
 public:
  explicit RuntimeLogger(runtime::Logger& l) : l_(l) {}
  void Log(runtime::Level level, std::string_view prefix, std::string_view text) override {
    l_.Printf(level, prefix, "%s", text);
  }

 private:
  runtime::Logger& l_;
};

}  // namespace flx::metrics
