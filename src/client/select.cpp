#include "client/select.h"

#include "client/listen/http_listen.h"
#include "client/listen/syslog_listen.h"
#include "client/listen/udp_listen.h"
#include "flow/ipfix_adaptor.h"
#include "flow/mvflow.h"
#include "flow/syslog_adaptor.h"
#include "flow/netflowv5.h"
#include "flow/noop.h"
#include "flow/sflow.h"

namespace flx::client {

namespace {

enum class listenKind { None, Udp, Http, Syslog };

listenKind listenerOf(const std::string& t) {
  if (t == "v5" || t == "v9" || t == "ipfix" || t == "sflow" || t == "internal") {
    return listenKind::Udp;
  }
  if (t == "mvflow") return listenKind::Http;
  if (t == "syslog") return listenKind::Syslog;
  return listenKind::None;
}

runtime::Result<std::unique_ptr<Listener>> newListener(listenKind kind,
                                                       const ListenerAndAdaptorArgs& a,
                                                       runtime::Logger& log) {
  switch (kind) {
    case listenKind::Udp: {
      listen::UdpListenOptions o;
      o.clientId = a.baseID;
      o.registry = a.registry;
      auto l = listen::UdpListen::NewUdpListen(a.host, a.port, a.dialoutPkts, log, std::move(o));
      if (!l.ok()) return l.error();
      return std::unique_ptr<Listener>(std::move(*l));
    }
    case listenKind::Http: {
      listen::HttpListenOptions o;
      o.clientId = a.baseID;
      o.registry = a.registry;
      auto l = listen::HttpListen::NewHttpListen(a.host, a.port, a.dialoutPkts, log, std::move(o));
      if (!l.ok()) return l.error();
      return std::unique_ptr<Listener>(std::move(*l));
    }
    case listenKind::Syslog: {
      listen::SyslogListenOptions o;
      o.clientId = a.baseID;
      o.registry = a.registry;
      auto l = listen::SyslogListen::NewSyslogListen(a.host, a.port, log, std::move(o));
      if (!l.ok()) return l.error();
      return std::unique_ptr<Listener>(std::move(*l));
    }
    case listenKind::None:
      break;
  }
  return ErrorUnknownFlowType;
}

runtime::Result<std::unique_ptr<flow::FlowAdaptor>> newAdaptor(const ListenerAndAdaptorArgs& a,
                                                               runtime::Logger& log) {
  if (a.fType == "internal") {
    return std::unique_ptr<flow::FlowAdaptor>(std::make_unique<flow::NoOp>(log, a.baseID));
  }
  if (a.fType == "v5") {
    flow::V5Options o;
    o.registry = a.registry;
    auto v = flow::NewV5(log, a.baseID, a.customColumns, std::move(o));
    if (!v.ok()) return v.error();
    return std::unique_ptr<flow::FlowAdaptor>(std::move(*v));
  }
  if (a.fType == "v9" || a.fType == "ipfix") {
    flow::IPFixOptions o;
    o.registry = a.registry;
    auto v = flow::NewIPFix(log, a.baseID, a.customColumns, a.extensibleColumns, std::move(o));
    if (!v.ok()) return v.error();
    return std::unique_ptr<flow::FlowAdaptor>(std::move(*v));
  }
  if (a.fType == "sflow") {
    flow::SflowOptions o;
    o.registry = a.registry;
    auto v = flow::NewSflow(log, a.baseID, a.customColumns, a.extensibleColumns, std::move(o));
    if (!v.ok()) return v.error();
    return std::unique_ptr<flow::FlowAdaptor>(std::move(*v));
  }
  if (a.fType == "mvflow") {
    flow::MvFlowOptions o;
    o.clientId = a.baseID;
    o.registry = a.registry;
    auto v = flow::NewMvFlow(a.enrichFLX, a.customColumns, log, std::move(o));
    if (!v.ok()) return v.error();
    return std::unique_ptr<flow::FlowAdaptor>(std::move(*v));
  }
  if (a.fType == "syslog") {
    flow::SyslogOptions o;
    o.registry = a.registry;
    auto v = flow::NewSyslog(log, a.baseID, a.deviceId, a.customColumns, a.syslogConfig,
                             std::move(o));
    if (!v.ok()) return v.error();
    return std::unique_ptr<flow::FlowAdaptor>(std::move(*v));
  }
  // The format adaptors join this table as they are written.
  return runtime::Errorf("the %s flow adaptor is not built yet", a.fType);
}

}  // namespace

runtime::Result<ListenerAndAdaptor> NewListenerAndAdaptor(const ListenerAndAdaptorArgs& args,
                                                          runtime::Logger& log) {
  if (args.fType == "snmp_check") return ListenerAndAdaptor{};
  listenKind kind = listenerOf(args.fType);
  if (kind == listenKind::None) return ErrorUnknownFlowType;
  auto l = newListener(kind, args, log);
  if (!l.ok()) return l.error();
  auto a = newAdaptor(args, log);
  if (!a.ok()) {
    (*l)->Stop();
    return a.error();
  }
  return ListenerAndAdaptor{std::move(*l), std::move(*a)};
}

}  // namespace flx::client
