#include "standin/recorder.h"

namespace flx::standin {

Recorder::Recorder(const std::string& path) : path_(path) {
  if (!path_.empty()) f_ = std::fopen(path_.c_str(), "a");
}

Recorder::~Recorder() {
  if (f_) std::fclose(f_);
}

void Recorder::Write(const nlohmann::ordered_json& line) {
  if (!f_) return;
  std::string s = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  s.push_back('\n');
  runtime::MutexLock g(mu_);
  std::fwrite(s.data(), 1, s.size(), f_);
  std::fflush(f_);
}

}  // namespace flx::standin
