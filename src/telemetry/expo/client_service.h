// The client's way to the exposition listener (ClientEnv::expo, set by the entry).
#pragma once

#include "client/expo_hook.h"

namespace flx::telemetry::expo {

client::ExpoService& ClientExpoService();

}  // namespace flx::telemetry::expo
