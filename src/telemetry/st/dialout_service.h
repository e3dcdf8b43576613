// The dial-out receivers as a device client builds them: the client's dial-out queue, stFLX,
// column set, metrics and sample rate become the receiver's settings, with an API request queue
// (snmpChan) and its upload worker of its own when the client has a tag URL, and the service's
// interface listing of the device as the interface lookup.
#pragma once

#include "client/dialout_hook.h"

namespace flx::telemetry::st {

// The process's service; hand it to the client in ClientEnv::dialout.
client::DialoutService& ClientDialoutService();

}  // namespace flx::telemetry::st
