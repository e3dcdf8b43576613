// The dial-in subscriber as a device client starts it (client/st_hook.h): the telemetry step of
// the client's construction over -st_v1, its shard, flow type and tag URL.
#pragma once

#include "client/st_hook.h"
#include "runtime/clock.h"
#include "telemetry/st/update.h"

namespace flx::telemetry::st {

// The subscriber's waits; the entry shortens them for black-box tests.
struct STWaits {
  runtime::Duration initialSleep = std::chrono::seconds(60);
  runtime::Duration stallTimeout = std::chrono::minutes(10);
  UpdateTiming timing;
};

// The process's service; hand it to the client in ClientEnv::st. The first call fixes the waits.
client::STService& ClientSTService(const STWaits& w = {});

}  // namespace flx::telemetry::st
