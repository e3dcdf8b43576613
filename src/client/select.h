// The choice of listener and adaptor by flow type, made once as the last step of building a
// client: the listener is bound first, then the adaptor is built with the client's column sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/listener.h"
#include "flow/adaptor.h"
#include "flow/columns.h"
#include "metrics/registry.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

using RecordQueue = runtime::BlockingQueue<record::Record>;

// The error of a flow type outside the table (matched exactly, case included). The error given
// starts with this text and goes on with the type given and the valid ones:
// Unknown flow type "v10": the flow types are v5|v9|ipfix|sflow|internal|mvflow|syslog|snmp_check
inline const runtime::Error ErrorUnknownFlowType{"Unknown flow type"};

// The flow types a client takes, "|" between them.
std::string FlowTypeNames();

// What the choice reads of the client.
struct ListenerAndAdaptorArgs {
  std::string fType;
  std::string host;
  int port = 0;
  DialoutQueue* dialoutPkts = nullptr;  // absent unless dial-out telemetry or active measurements
  std::string baseID;                   // the client id
  uint32_t deviceId = 0;
  std::shared_ptr<const flow::CustomColumn> customColumns;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns;
  RecordQueue* enrichFLX = nullptr;
  std::string syslogConfig;
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

struct ListenerAndAdaptor {
  std::unique_ptr<Listener> listener;          // absent for "snmp_check"
  std::unique_ptr<flow::FlowAdaptor> adaptor;  // absent for "snmp_check"
};

// The listener and adaptor of the flow type:
//   "v5", "v9", "ipfix", "sflow", "internal": UDP; "mvflow": HTTP; "syslog": syslog;
//   "snmp_check": neither, and no error; anything else: ErrorUnknownFlowType's text, the type
//   and FlowTypeNames().
// A listener that cannot bind gives its error and no adaptor is built. When the adaptor cannot
// be built its error is returned and the listener is closed again.
runtime::Result<ListenerAndAdaptor> NewListenerAndAdaptor(const ListenerAndAdaptorArgs& args,
                                                          runtime::Logger& log);

}  // namespace flx::client
