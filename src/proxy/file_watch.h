// Watching a local settings file: a task looks at the file's modification time and size every
// period and calls the owner's load when either changed since the pass before. The first pass
// only records them. The first failure to look at the file ("Could not stat %s") ends the
// watching for the life of the process; what was loaded last stays in use.
//
// The owners (the remap table and the per-device SNMP file) parse the whole file into a new
// immutable table and publish it by one atomic exchange, so readers see the old table or the new
// one, never a mixture, and a file that does not parse leaves the previous table in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/json_read.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::proxy {

// The largest settings file read; a longer one is an error (the table in use stays).
inline constexpr size_t MAX_SETTINGS_FILE = 64u << 20;

// The whole file, or the error that kept it from being read.
runtime::Result<std::string> ReadSettingsFile(const std::string& path);

// A settings file's text as one JSON object (anything else, null included, is refused); `what`
// names the file's type in error messages.
runtime::Result<api::json::Value> ParseSettingsObject(std::string_view text, std::string_view what);

// Reads each row of the array `key` of a settings object with `row` (a Reader of the row named
// `rowWhat`); a null row is skipped, a row that is not an object fails the file. The first error.
runtime::Error ReadSettingsRows(const api::json::Value& doc, std::string_view what,
                                std::string_view key, std::string_view rowWhat,
                                const std::function<void(api::json::Reader&)>& row);

struct FileWatchOptions {
  runtime::Duration interval = std::chrono::seconds(60);
  runtime::Clock* clock = &runtime::SystemClock();
};

class FileWatcher {
 public:
  // Starts the watch task at once; `load` runs on it.
  FileWatcher(runtime::Logger& log, std::string path, FileWatchOptions opts,
              std::function<void()> load);
  ~FileWatcher();  // stops the task and joins it
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Passes made so far (each after its look at the file and any load).
  uint64_t Passes() const { return passes_.load(); }
  // False once the watching has ended.
  bool Watching() const { return watching_.load(); }

 private:
  void run(std::stop_token st);

  runtime::Logger& log_;
  const std::string path_;
  const FileWatchOptions opts_;
  const std::function<void()> load_;
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> watching_{true};
  std::jthread task_;
};

// A table read from a watched file: parsed once at construction and again on every change; only
// a successful parse replaces it (by one atomic exchange). A failed read or parse is logged with
// `errorFormat` (one %v: the error); `updated` logs a table that came in.
template <typename T>
class WatchedTable {
 public:
  using Parse = std::function<runtime::Result<T>(std::string_view)>;
  using Updated = std::function<void(const T&)>;

  WatchedTable(runtime::Logger& log, std::string file, FileWatchOptions opts, Parse parse,
               std::string errorFormat, Updated updated)
      : log_(log),
        file_(std::move(file)),
        parse_(std::move(parse)),
        errorFormat_(std::move(errorFormat)),
        updated_(std::move(updated)),
        table_(std::make_shared<const T>()) {
    load();
    watch_ = std::make_unique<FileWatcher>(log_, file_, opts, [this] { load(); });
  }

  // The table in use (never null).
  std::shared_ptr<const T> Get() const { return table_.load(); }
  const FileWatcher& Watcher() const { return *watch_; }

 private:
  void load() {
    auto text = ReadSettingsFile(file_);
    runtime::Result<T> t = text.ok() ? parse_(*text) : runtime::Result<T>(text.error());
    if (!t.ok()) {
      log_.Errorf(runtime::LOG_PREFIX, errorFormat_, t.error());
      return;
    }
    auto next = std::make_shared<const T>(std::move(t.value()));
    table_.store(next);
    updated_(*next);
  }

  runtime::Logger& log_;
  const std::string file_;
  const Parse parse_;
  const std::string errorFormat_;
  const Updated updated_;
  std::atomic<std::shared_ptr<const T>> table_;
  std::unique_ptr<FileWatcher> watch_;  // last: stopped before the rest goes
};

}  // namespace flx::proxy
