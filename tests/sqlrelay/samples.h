// The relay records of the Go peer's samples (tests/gob/peer/main.go), value for value.
#pragma once

#include <vector>

#include "sqlrelay/messages.h"

namespace flx::sqlrelay::testdata {

inline std::vector<RemoteRequest> RequestSamples() {
  std::vector<RemoteRequest> v(5);
  v[0].MethodName = "GetFlxServerInfo";
  v[0].CompanyID = 1013;
  v[0].DeviceID = 42;
  v[0].Request = GetFlxServerInfoRequest{"https", 2};
  v[0].AuthCompanyID = 1013;
  v[0].AuthDeviceID = 42;
  v[0].AuthToken = "s3cr3t";
  v[1].MethodName = "GetLeaderInfo";
  v[1].CompanyID = 1013;
  v[1].DeviceID = 42;
  v[1].Request = std::string("router-1");
  SynthInfo t;
  t.TaskId = 7;
  t.AgentId = uint64_t{1} << 40;
  t.AgentName = "agent";
  t.TaskType = "ping";
  t.TaskStatus = "A";
  t.Config = R"({"x":1})";
  t.IP = "10.0.0.1";
  t.TestId = 99;
  t.FlowFirstSeen = gob::Time::FromUnix(1700000000, 123456789);
  v[2].MethodName = "UpdateSynthTaskFlowTime";
  v[2].Request = t;
  v[3].MethodName = "GetInterfaces";
  v[3].CompanyID = -1;
  return v;
}

inline std::vector<RemoteSQLResponse> ResponseSamples() {
  std::vector<RemoteSQLResponse> v(13);
  Interface a;
  a.Addr_ = {"10.1.1.1", "255.255.255.0"};
  a.AliasAddr = {{"10.2.2.2", "255.255.0.0"}, {}};
  a.DeviceId = 42;
  a.SNMPId = 7;
  a.TopASN = {{65000, uint64_t{1} << 50}, {}};
  a.ConnectivityType = 75;
  a.NetworkBoundary = 20;
  a.SiteId = 3;
  a.VrfId = UINT64_MAX;
  a.VrfRT = "65000:1";
  Interface b;
  b.DeviceId = 43;
  v[0].Response = GetInterfacesResponse{{a, b}};

  GetLeaderInfoResponse l;
  l.GroupLeaders_ = {gob::Time::FromUnix(1700000000, 5), 1013, 42, "router-1", 43, "router-2"};
  v[1].Response = l;
  v[1].Error = RemoteError{"Error running GetLeaderInfo query: boom"};

  v[2].Response = GetVlanMapResponse{{{{1, 100}, 1001}, {{2, 0}, 0}}};

  SynthInfo s7, s8;
  s7.TaskId = 7;
  s7.AgentId = 5;
  s7.AgentName = "a";
  s8.TaskId = 8;
  s8.AgentId = 5;
  v[3].Response = GetSynthAgentInfoResponse{{{5, {{7, s7}, {8, s8}}}, {6, {}}}};

  v[4].Response = GetCustomColumnsForCompanyResponse{{{"mv_aws_x", 1}, {"c", 1u << 31}}};

  NetworkRule r;
  r.UsePrivateSubnets = true;
  r.InternalIps = "10.0.0.0/8, 192.168.0.0/16";
  r.AWSSubnets = {"1.0.0.0/8"};
  r.IBMSubnets = {"", "x"};
  v[5].Response = GetNetworkRulesResponse{{r}};

  v[6].Response =
      GetExtensibleColumnsForDeviceResponse{{{"L", "c_x", "unsigned32", 9, 65535, "m"}}};
  v[7].Response = GetCustomApplicationsResponse{{{6, 443, 0, "10.0.0.0/8", "web"}, {}}};
  v[8].Response = GetAPICredentialsResponse{"u@example.com", "tok"};
  v[9].Response = GetSampleRateFromDataStoreResponse{4294967295u};
  v[10].Response = GetFlxServerInfoResponse{{"http://a:1", "http://b:2"}};
  v[11].Error = RemoteError{};
  return v;
}

}  // namespace flx::sqlrelay::testdata
