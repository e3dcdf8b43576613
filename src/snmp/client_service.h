// The SNMP poller as a device client starts it: the client's identity, metrics, columns, record
// queue and API credentials become the polling's host, with the upload queue (snmpChan) and its
// upload worker beside the polls.
#pragma once

#include <functional>
#include <memory>

#include "client/snmp_hook.h"

namespace flx::snmp {

struct PollHost;
struct UploadEnv;

// What a client's interface uploads need of it: its identity, -local_proxy, and its API
// credentials, read for every request.
UploadEnv ClientUploadEnv(client::Client& c, const client::ClientSettings& s, runtime::Logger& log);

// The process's service; hand it to the client in ClientEnv::snmp.
client::SnmpService& ClientSnmpService();

// Fills in what a client's polls publish beside their records (the in-house role's Kafka
// publishers and the reload of its interface tables).
using PollHostHooks = std::function<void(client::Client& c, PollHost& host)>;
// A service whose polls of each client first pass their host through `hooks`.
std::unique_ptr<client::SnmpService> NewClientSnmpService(PollHostHooks hooks);

}  // namespace flx::snmp
