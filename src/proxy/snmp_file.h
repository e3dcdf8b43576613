// The per-device SNMP file (-snmp_file): per device id, the SNMP settings or the
// streaming-telemetry settings its child is started with in place of the API's. One JSON
// object:
//   {"devices":    [{"snmp_comm": "...", "snmp_ip": "...", "device_id": 77,
//                    "minimize_snmp": false, "snmp_v3": "{...}"}, ...],
//    "devices_st": [{"device_id": 78, "config": "{...}"}, ...]}
// A later row with the same "device_id" within one array replaces the earlier one. Watched like
// the remap file (file_watch.h): both tables are replaced together, and only by a file that
// parses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "proxy/file_watch.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::proxy {

// A row of the per-device SNMP file: SNMP settings, or streaming-telemetry settings.
struct SNMPRow {
  std::string Community, IP;
  int64_t ID = 0;
  bool SNMPLow = false;
  std::string V3;  // SNMP v3 settings as JSON text, or empty
};
struct STRow {
  int64_t ID = 0;
  std::string Config;  // the streaming-telemetry settings, handed on unchanged
};

// The per-device SNMP settings the children are started with, in place of the API's.
class SnmpSettings {
 public:
  virtual ~SnmpSettings() = default;
  // The device's SNMP row, else its telemetry row, else neither.
  virtual std::pair<std::optional<SNMPRow>, std::optional<STRow>> GetDeviceInfo(
      int64_t deviceId) const = 0;
};

// Both tables of one version of the file.
struct PollingTables {
  std::map<int64_t, SNMPRow> Values;
  std::map<int64_t, STRow> ValuesST;
};

// The tables of a file's text; an error when the text is not such a file.
runtime::Result<PollingTables> ParsePollingFile(std::string_view text);

class SNMPWatcher final : public SnmpSettings {
 public:
  // Loads the file once and starts watching it.
  SNMPWatcher(runtime::Logger& log, std::string file, FileWatchOptions opts);

  std::pair<std::optional<SNMPRow>, std::optional<STRow>> GetDeviceInfo(
      int64_t deviceId) const override;

  // The tables in use (never null).
  std::shared_ptr<const PollingTables> Tables() const { return tables_.Get(); }
  const FileWatcher& Watcher() const { return tables_.Watcher(); }

 private:
  WatchedTable<PollingTables> tables_;
};

// Logs "Starting watch on %s", loads the file and watches it every opts.interval (60 s).
std::shared_ptr<SNMPWatcher> NewSNMPWatcher(runtime::Logger& log, const std::string& file,
                                            FileWatchOptions opts = {});

}  // namespace flx::proxy
