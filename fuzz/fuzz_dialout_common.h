// A receiver of each dial-out format for the fuzz targets: a full column set, an interface
// listing, and a record queue that each run drains. Logging stays below the log's level.
#pragma once

#include <memory>

#include "telemetry/st/dialout.h"

namespace flx::telemetry::st::fuzz {

struct Rig {
  metrics::Registry reg;
  std::shared_ptr<metrics::ClientMetrics> met = metrics::NewClientMetrics("1:fuzz:2", &reg);
  runtime::Logger log{runtime::Level::Panic};
  client::DialoutQueue raw{16};
  RecordQueue flx{1u << 20};

  DialoutSettings Settings() {
    DialoutSettings s;
    s.rawChan = &raw;
    s.flxChan = &flx;
    flow::ColumnMap m{{"APP_PROTOCOL", 1}, {"INT00", 100}, {"INT01", 101}};
    for (int i = 0; i <= 9; i++) m["INT64_0" + std::to_string(i)] = uint32_t(200 + i);
    s.customCols = flow::NewCustomColumn(m);
    s.interfaceLookupFunc = []() -> runtime::Result<snmp::DeviceData> {
      snmp::DeviceData d;
      d.InterfaceData.emplace();
      d.SetInterfaceName("GigabitEthernet0/0/0/1", 11);
      d.SetInterfaceName("A", 12);
      return d;
    };
    s.metrics = met.get();
    s.log = &log;
    s.clientId = "1:fuzz:2";
    s.registry = &reg;
    s.sampleRate = 3;
    return s;
  }
  size_t Drain() {
    size_t n = 0;
    while (flx.TryPop()) n++;
    return n;
  }
};

}  // namespace flx::telemetry::st::fuzz
