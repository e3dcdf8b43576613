#include "proxy/remap.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

runtime::Result<std::map<std::string, std::string>> ParseRemapFile(std::string_view text) {
  auto doc = ParseSettingsObject(text, "RemapFile");
  if (!doc.ok()) return doc.error();
  std::map<std::string, std::string> table;
  runtime::Error err =
      ReadSettingsRows(*doc, "RemapFile", "devices", "RemapRow", [&](api::json::Reader& r) {
        RemapRow row;
        r.String("old", &row.Old);
        r.String("new", &row.New);
        if (r.ok()) table[row.Old] = row.New;
      });
  if (err) return err;
  return table;
}

FileRemapper::FileRemapper(runtime::Logger& log, std::string file, FileWatchOptions opts)
    : values_(log, std::move(file), opts, ParseRemapFile, "Error updating remap values %v",
              [&log](const Table& t) {
                log.Infof(LOG_PREFIX, "Updated remap values with %d device(s)", t.size());
              }) {}

std::string FileRemapper::GetNewVal(const std::string& text) const {
  std::shared_ptr<const Table> t = values_.Get();
  auto it = t->find(text);
  return it == t->end() ? text : it->second;
}

std::shared_ptr<FileRemapper> NewRemapper(runtime::Logger& log, const std::string& file,
                                          FileWatchOptions opts) {
  log.Debugf(LOG_PREFIX, "Starting remap watch on %s", file);
  return std::make_shared<FileRemapper>(log, file, opts);
}

}  // namespace flx::proxy
