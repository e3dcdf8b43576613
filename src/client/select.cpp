#include "client/select.h"

#include "client/listen/http_listen.h"
#include "client/listen/syslog_listen.h"
#include "client/listen/udp_listen.h"
#include "flow/ipfix_adaptor.h"
#include "flow/mvflow.h"
#include "flow/netflowv5.h"
#include "flow/noop.h"
#include "flow/sflow.h"
#include "flow/syslog_adaptor.h"

namespace flx::client {

namespace {

using AdaptorResult = runtime::Result<std::unique_ptr<flow::FlowAdaptor>>;

template <typename T>
AdaptorResult adaptorOf(runtime::Result<std::unique_ptr<T>> v) {
  if (!v.ok()) return v.error();
  return std::unique_ptr<flow::FlowAdaptor>(std::move(*v));
}

template <typename T>
runtime::Result<std::unique_ptr<Listener>> listenerOf(runtime::Result<std::unique_ptr<T>> l) {
  if (!l.ok()) return l.error();
  return std::unique_ptr<Listener>(std::move(*l));
}

// The options every listener takes from the client.
template <typename Options>
Options listenOptions(const ListenerAndAdaptorArgs& a) {
  Options o;
  o.clientId = a.baseID;
  o.registry = a.registry;
  return o;
}

runtime::Result<std::unique_ptr<Listener>> udpListener(const ListenerAndAdaptorArgs& a,
                                                       runtime::Logger& log) {
  return listenerOf(listen::UdpListen::NewUdpListen(a.host, a.port, a.dialoutPkts, log,
                                                    listenOptions<listen::UdpListenOptions>(a)));
}

runtime::Result<std::unique_ptr<Listener>> httpListener(const ListenerAndAdaptorArgs& a,
                                                        runtime::Logger& log) {
  return listenerOf(listen::HttpListen::NewHttpListen(a.host, a.port, a.dialoutPkts, log,
                                                      listenOptions<listen::HttpListenOptions>(a)));
}

runtime::Result<std::unique_ptr<Listener>> syslogListener(const ListenerAndAdaptorArgs& a,
                                                          runtime::Logger& log) {
  return listenerOf(listen::SyslogListen::NewSyslogListen(
      a.host, a.port, log, listenOptions<listen::SyslogListenOptions>(a)));
}

AdaptorResult noopAdaptor(const ListenerAndAdaptorArgs& a, runtime::Logger& log) {
  return std::unique_ptr<flow::FlowAdaptor>(std::make_unique<flow::NoOp>(log, a.baseID));
}

AdaptorResult v5Adaptor(const ListenerAndAdaptorArgs& a, runtime::Logger& log) {
  flow::V5Options o;
  o.registry = a.registry;
  return adaptorOf(flow::NewV5(log, a.baseID, a.customColumns, std::move(o)));
}

AdaptorResult ipfixAdaptor(const ListenerAndAdaptorArgs& a, runtime::Logger& log) {
  flow::IPFixOptions o;
  o.registry = a.registry;
  return adaptorOf(
      flow::NewIPFix(log, a.baseID, a.customColumns, a.extensibleColumns, std::move(o)));
}

AdaptorResult sflowAdaptor(const ListenerAndAdaptorArgs& a, runtime::Logger& log) {
  flow::SflowOptions o;
  o.registry = a.registry;
  return adaptorOf(
      flow::NewSflow(log, a.baseID, a.customColumns, a.extensibleColumns, std::move(o)));
}

AdaptorResult mvflowAdaptor(const ListenerAndAdaptorArgs& a, runtime::Logger& log) {
  flow::MvFlowOptions o;
  o.clientId = a.baseID;
  o.registry = a.registry;
  return adaptorOf(flow::NewMvFlow(a.enrichFLX, a.customColumns, log, std::move(o)));
}

AdaptorResult syslogAdaptor(const ListenerAndAdaptorArgs& a, runtime::Logger& log) {
  flow::SyslogOptions o;
  o.registry = a.registry;
  return adaptorOf(
      flow::NewSyslog(log, a.baseID, a.deviceId, a.customColumns, a.syslogConfig, std::move(o)));
}

// The flow-type table: each type's listener and adaptor.
struct FlowType {
  std::string_view name;
  runtime::Result<std::unique_ptr<Listener>> (*listener)(const ListenerAndAdaptorArgs&,
                                                         runtime::Logger&);
  AdaptorResult (*adaptor)(const ListenerAndAdaptorArgs&, runtime::Logger&);
};

constexpr FlowType FLOW_TYPES[] = {
    {"v5", udpListener, v5Adaptor},
    {"v9", udpListener, ipfixAdaptor},
    {"ipfix", udpListener, ipfixAdaptor},
    {"sflow", udpListener, sflowAdaptor},
    {"internal", udpListener, noopAdaptor},
    {"mvflow", httpListener, mvflowAdaptor},
    {"syslog", syslogListener, syslogAdaptor},
};

constexpr std::string_view SNMP_CHECK = "snmp_check";

}  // namespace

std::string FlowTypeNames() {
  std::string out;
  for (const FlowType& t : FLOW_TYPES) out.append(t.name).append("|");
  out.append(SNMP_CHECK);
  return out;
}

runtime::Result<ListenerAndAdaptor> NewListenerAndAdaptor(const ListenerAndAdaptorArgs& args,
                                                          runtime::Logger& log) {
  if (args.fType == SNMP_CHECK) return ListenerAndAdaptor{};
  const FlowType* type = nullptr;
  for (const FlowType& t : FLOW_TYPES) {
    if (t.name == args.fType) type = &t;
  }
  if (type == nullptr)
    return runtime::Errorf("%s %q: the flow types are %s", ErrorUnknownFlowType.message(),
                           args.fType, FlowTypeNames());
  auto l = type->listener(args, log);
  if (!l.ok()) return l.error();
  auto a = type->adaptor(args, log);
  if (!a.ok()) {
    (*l)->Stop();
    return a.error();
  }
  return ListenerAndAdaptor{std::move(*l), std::move(*a)};
}

}  // namespace flx::client
