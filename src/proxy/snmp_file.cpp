#include "proxy/snmp_file.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

runtime::Result<PollingTables> ParsePollingFile(std::string_view text) {
  auto doc = ParseSettingsObject(text, "PollingFile");
  if (!doc.ok()) return doc.error();
  PollingTables t;
  runtime::Error err =
      ReadSettingsRows(*doc, "PollingFile", "devices", "SNMPRow", [&](api::json::Reader& r) {
        SNMPRow row;
        r.String("snmp_comm", &row.Community);
        r.String("snmp_ip", &row.IP);
        r.Integer("device_id", &row.ID);
        r.Bool("minimize_snmp", &row.SNMPLow);
        r.String("snmp_v3", &row.V3);
        if (r.ok()) t.Values[row.ID] = std::move(row);
      });
  if (err) return err;
  err = ReadSettingsRows(*doc, "PollingFile", "devices_st", "STRow", [&](api::json::Reader& r) {
    STRow row;
    r.Integer("device_id", &row.ID);
    r.String("config", &row.Config);
    if (r.ok()) t.ValuesST[row.ID] = std::move(row);
  });
  if (err) return err;
  return t;
}

SNMPWatcher::SNMPWatcher(runtime::Logger& log, std::string file, FileWatchOptions opts)
    : tables_(log, std::move(file), opts, ParsePollingFile, "Error updating SNMP values %v",
              [&log](const PollingTables& t) {
                log.Infof(LOG_PREFIX, "Updated SNMP values with %d device(s), %d ST devices",
                          t.Values.size(), t.ValuesST.size());
              }) {}

std::pair<std::optional<SNMPRow>, std::optional<STRow>> SNMPWatcher::GetDeviceInfo(
    int64_t deviceId) const {
  std::shared_ptr<const PollingTables> t = tables_.Get();
  if (auto it = t->Values.find(deviceId); it != t->Values.end()) return {it->second, std::nullopt};
  if (auto it = t->ValuesST.find(deviceId); it != t->ValuesST.end())
    return {std::nullopt, it->second};
  return {};
}

std::shared_ptr<SNMPWatcher> NewSNMPWatcher(runtime::Logger& log, const std::string& file,
                                            FileWatchOptions opts) {
  log.Debugf(LOG_PREFIX, "Starting watch on %s", file);
  return std::make_shared<SNMPWatcher>(log, file, opts);
}

}  // namespace flx::proxy
