// Writes every request the stand-in gets to a JSON-lines file, one object per request.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/thread_annotations.h"

namespace flx::standin {

class Recorder {
 public:
  explicit Recorder(const std::string& path);  // empty path: records nothing
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool ok() const { return path_.empty() || f_ != nullptr; }
  // Appends one line and flushes it, so that a test reads it as soon as the answer arrives.
  void Write(const nlohmann::ordered_json& line) FLX_EXCLUDES(mu_);

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
  runtime::Mutex mu_;  // one line written at a time
};

}  // namespace flx::standin
