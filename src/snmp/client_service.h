// The SNMP poller as a device client starts it: the client's identity, metrics, columns, record
// queue and API credentials become the polling's host, with the upload queue (snmpChan) and its
// upload worker beside the polls.
#pragma once

#include "client/snmp_hook.h"

namespace flx::snmp {

// The process's service; hand it to the client in ClientEnv::snmp.
client::SnmpService& ClientSnmpService();

}  // namespace flx::snmp
