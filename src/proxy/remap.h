// The remap file (-remap_file): texts by which a device is looked up (a sending address or a
// device id) mapped to the text the lookup asks the API for instead. One JSON object:
//   {"devices": [{"old": "10.0.0.9", "new": "10.1.2.3"}, ...]}
// A later row with the same "old" replaces the earlier one. The file is watched (file_watch.h)
// and a changed file that parses replaces the table as a whole; one that does not parse is
// logged and the table in use stays.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "proxy/file_watch.h"
#include "proxy/lookup.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::proxy {

struct RemapRow {
  std::string Old, New;
};

// The remap table of a file's text; an error when the text is not such a file.
runtime::Result<std::map<std::string, std::string>> ParseRemapFile(std::string_view text);

class FileRemapper final : public Remapper {
 public:
  using Table = std::map<std::string, std::string>;

  // Loads the file once and starts watching it.
  FileRemapper(runtime::Logger& log, std::string file, FileWatchOptions opts);

  // The text the table maps `text` to, or `text` itself.
  std::string GetNewVal(const std::string& text) const;
  std::string Remap(const std::string& text) const override { return GetNewVal(text); }

  // The table in use (never null).
  std::shared_ptr<const Table> Values() const { return values_.Get(); }
  const FileWatcher& Watcher() const { return values_.Watcher(); }

 private:
  WatchedTable<Table> values_;
};

// Logs "Starting remap watch on %s", loads the file and watches it every opts.interval (60 s).
std::shared_ptr<FileRemapper> NewRemapper(runtime::Logger& log, const std::string& file,
                                          FileWatchOptions opts = {});

}  // namespace flx::proxy
