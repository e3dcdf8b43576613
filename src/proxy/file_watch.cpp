#include "proxy/file_watch.h"

#include <sys/stat.h>

#include <optional>

#include "runtime/format.h"
#include "runtime/read_file.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

runtime::Result<std::string> ReadSettingsFile(const std::string& path) {
  std::string out;
  if (runtime::Error err = runtime::ReadFile(path, &out, MAX_SETTINGS_FILE)) return err;
  return out;
}

runtime::Result<api::json::Value> ParseSettingsObject(std::string_view text,
                                                      std::string_view what) {
  auto v = api::json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object())
    return runtime::Errorf("json: cannot unmarshal %s into %s", v->type_name(), what);
  return std::move(v.value());
}

runtime::Error ReadSettingsRows(const api::json::Value& doc, std::string_view what,
                                std::string_view key, std::string_view rowWhat,
                                const std::function<void(api::json::Reader&)>& row) {
  api::json::Reader top(doc, what);
  const api::json::Value* list = top.Array(key);
  if (!top.ok()) return top.error();
  if (!list) return {};
  for (const auto& e : *list) {
    if (e.is_null()) continue;
    if (!e.is_object())
      return runtime::Errorf("json: cannot unmarshal %s into %s", e.type_name(), rowWhat);
    api::json::Reader r(e, rowWhat);
    row(r);
    if (!r.ok()) return r.error();
  }
  return {};
}

namespace {
struct FileStatus {
  int64_t sec = 0, nsec = 0, size = 0;
  bool operator==(const FileStatus&) const = default;
};
}  // namespace

FileWatcher::FileWatcher(runtime::Logger& log, std::string path, FileWatchOptions opts,
                         std::function<void()> load)
    : log_(log), path_(std::move(path)), opts_(opts), load_(std::move(load)) {
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

FileWatcher::~FileWatcher() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void FileWatcher::run(std::stop_token st) {
  std::optional<FileStatus> prev;
  while (!st.stop_requested()) {
    struct stat sb;
    if (::stat(path_.c_str(), &sb) != 0) {
      log_.Errorf(LOG_PREFIX, "Could not stat %s", path_);
      break;
    }
    FileStatus now{sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, sb.st_size};
    if (prev && !(*prev == now)) load_();
    prev = now;
    passes_.fetch_add(1);
    if (!opts_.clock->SleepFor(opts_.interval, st)) break;
  }
  watching_.store(false);
}

}  // namespace flx::proxy
