// The SNMP tests' log capture is the shared one.
#pragma once

#include "support/log_capture.h"

namespace flx::snmptest {
using testsupport::LogCapture;
}  // namespace flx::snmptest
