#include "sqlrelay/remote_client.h"

#include "gob/gob.h"
#include "runtime/format.h"
#include "sqlrelay/net.h"

namespace flx::sqlrelay {
namespace {

std::string syntax(const RemoteRequest& r) { return gob::Sprint(r, gob::Print::Syntax); }
std::string syntax(const RemoteSQLResponse& r) { return gob::Sprint(r, gob::Print::Syntax); }

// The reply's record of the expected type, or the operation's failure: the reply's error
// (through errFmt) first, then a record of another type (through typeFmt).
template <class R>
runtime::Result<R> expect(const runtime::Result<RemoteSQLResponse>& reply, std::string_view errFmt,
                          std::string_view typeFmt) {
  if (!reply.ok()) return reply.error();
  if (reply->Error) return runtime::Errorf(errFmt, reply->Error->Error);
  if (const R* r = std::get_if<R>(&reply->Response)) return *r;
  return runtime::Errorf(typeFmt, syntax(*reply));
}

RemoteRequest request(std::string method, int64_t company, int64_t device,
                      RequestValue value = {}) {
  RemoteRequest r;
  r.MethodName = std::move(method);
  r.CompanyID = company;
  r.DeviceID = device;
  r.Request = std::move(value);
  return r;
}

}  // namespace

RemoteSQLClient::RemoteSQLClient(std::string serverAddressPort, runtime::Duration requestTimeout,
                                 RemoteIdentity identity)
    : serverAddressPort_(std::move(serverAddressPort)),
      requestTimeout_(requestTimeout),
      identity_(std::move(identity)) {}

std::unique_ptr<RemoteSQLClient> NewRemoteSQLClient(runtime::Logger& log,
                                                    std::string serverAddressPort,
                                                    runtime::Duration requestTimeout,
                                                    RemoteIdentity identity) {
  RegisterRecordTypes();
  log.Infof(runtime::LOG_PREFIX, "Proxying SQL requests through proxy at %s", serverAddressPort);
  return std::make_unique<RemoteSQLClient>(std::move(serverAddressPort), requestTimeout,
                                           std::move(identity));
}

runtime::Result<RemoteSQLResponse> RemoteSQLClient::sendRequest(RemoteRequest req) const {
  req.AuthCompanyID = identity_.companyId;
  req.AuthDeviceID = identity_.deviceId;
  req.AuthToken = identity_.secret;
  const auto timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(requestTimeout_);
  auto conn = DialRelay(serverAddressPort_, std::chrono::steady_clock::now() + timeout);
  if (!conn.ok()) {
    return runtime::Errorf("Error opening TCP connection to %s. Error: %s; Request: %s",
                           serverAddressPort_, conn.error(), syntax(req));
  }
  const gob::Deadline deadline = std::chrono::steady_clock::now() + timeout;
  gob::Encoder enc;
  std::string out;
  runtime::Error err = enc.Encode(req, &out);
  if (err.ok()) err = gob::WriteAll(conn->get(), out, deadline);
  if (err) {
    return runtime::Errorf("Error encoding payload to SQL server at %s. Error: %s; Request: %s",
                           serverAddressPort_, err, syntax(req));
  }
  gob::FdSource src(conn->get(), deadline);
  gob::Decoder dec(src, ReplyLimits());
  RemoteSQLResponse reply;
  if (auto e = dec.Decode(&reply)) {
    return runtime::Errorf("Error decoding response from SQL server at %s. Error: %s; Request: %s",
                           serverAddressPort_, e, syntax(req));
  }
  return reply;
}

runtime::Result<std::vector<std::string>> RemoteSQLClient::GetFlxServerInfo(
    int64_t companyID, int64_t deviceID, const std::string& protocol, uint32_t shard) {
  auto reply = sendRequest(
      request("GetFlxServerInfo", companyID, deviceID, GetFlxServerInfoRequest{protocol, shard}));
  if (!reply.ok()) {
    return runtime::Errorf("Error sending GetFlxServerInfo request to remote SQL server: %s",
                           reply.error());
  }
  auto r = expect<GetFlxServerInfoResponse>(
      reply, "Error querying remote server for GetFlxServerInfo: %s",
      "Could not type assert GetFlxServerInfo response to GetFlxServerInfoResponse. Response: %s");
  if (!r.ok()) return r.error();
  return std::move(r->FLXServers);
}

runtime::Result<uint32_t> RemoteSQLClient::GetSampleRateFromDataStore(int64_t companyID,
                                                                      int64_t deviceID) {
  auto reply = sendRequest(request("GetSampleRateFromDataStore", companyID, deviceID));
  if (!reply.ok()) {
    return runtime::Errorf(
        "Error sending GetSampleRateFromDataStore request to remote SQL server: %s", reply.error());
  }
  auto r = expect<GetSampleRateFromDataStoreResponse>(
      reply, "Error querying remote server for GetSampleRateFromDataStore: %s",
      "Error asserting response type for GetSampleRateFromDataStore to "
      "GetSampleRateFromDataStoreResponse: %s");
  if (!r.ok()) return r.error();
  return r->SampleRate;
}

runtime::Result<std::map<std::string, uint32_t>> RemoteSQLClient::GetCustomColumnsForCompany(
    int64_t companyID, int64_t deviceID) {
  auto r = expect<GetCustomColumnsForCompanyResponse>(
      sendRequest(request("GetCustomColumnsForCompany", companyID, deviceID)),
      "Error querying remote server for GetCustomColumnsForCompany: %s",
      "Error asserting response type for GetCustomColumnsForCompany to "
      "GetCustomColumnsForCompanyResponse: %s");
  if (!r.ok()) return r.error();
  return std::move(r->CustomColummns);
}

runtime::Result<SQLClient::Credentials> RemoteSQLClient::GetAPICredentials(int64_t companyID) {
  auto r =
      expect<GetAPICredentialsResponse>(sendRequest(request("GetAPICredentials", companyID, 0)),
                                        "Error querying remote server for GetAPICredentials: %s",
                                        "Error asserting response type for GetAPICredentials - "
                                        "expected GetAPICredentialsResponse: %s");
  if (!r.ok()) return r.error();
  return Credentials{std::move(r->UserEmail), std::move(r->APIToken)};
}

runtime::Result<std::vector<Interface>> RemoteSQLClient::GetInterfaces(int64_t companyID) {
  auto r = expect<GetInterfacesResponse>(sendRequest(request("GetInterfaces", companyID, 0)), "%s",
                                         "Unknown response: %s");
  if (!r.ok()) return r.error();
  return std::move(r->Ifcs);
}

runtime::Result<std::vector<NetworkRule>> RemoteSQLClient::GetNetworkRules(int64_t companyID) {
  auto r = expect<GetNetworkRulesResponse>(sendRequest(request("GetNetworkRules", companyID, 0)),
                                           "%s", "Unknown response: %s");
  if (!r.ok()) return r.error();
  return std::move(r->Rules);
}

runtime::Result<std::vector<ExtensibleColumn>> RemoteSQLClient::GetExtensibleColumnsForDevice(
    int64_t deviceID) {
  auto r = expect<GetExtensibleColumnsForDeviceResponse>(
      sendRequest(request("GetExtensibleColumns", 0, deviceID)), "%s", "Unknown response: %s");
  if (!r.ok()) return r.error();
  return std::move(r->Cols);
}

runtime::Result<std::vector<ApplicationIdent>> RemoteSQLClient::GetCustomApplications(
    int64_t companyID) {
  auto r = expect<GetCustomApplicationsResponse>(
      sendRequest(request("GetCustomApplications", companyID, 0)), "%s", "Unknown response: %s");
  if (!r.ok()) return r.error();
  return std::move(r->Aps);
}

runtime::Error RemoteSQLClient::GetLeaderInfo(uint32_t companyId, uint32_t deviceId,
                                              const std::string& deviceName,
                                              GroupLeaders* leaders) {
  *leaders = GroupLeaders{};
  auto r = expect<GetLeaderInfoResponse>(
      sendRequest(request("GetLeaderInfo", companyId, deviceId, deviceName)),
      "Error querying remote server for GetLeaderInfo: %s",
      "Error asserting response type for GetLeaderInfo to GetLeaderInfoResponse: %s");
  if (!r.ok()) return r.error();
  *leaders = r->GroupLeaders_;
  return {};
}

runtime::Result<SynthInfoMap> RemoteSQLClient::GetSynthAgentInfo(uint32_t deviceId) {
  auto r = expect<GetSynthAgentInfoResponse>(
      sendRequest(request("GetSynthAgentInfo", 0, deviceId)),
      "Error querying remote server for GetSynthAgentInfo: %s",
      "Error asserting response type for GetSynthAgentInfo to GetSynthAgentInfoResponse: %s");
  if (!r.ok()) return r.error();
  return std::move(r->AgentInfo);
}

runtime::Error RemoteSQLClient::UpdateSynthTaskFlowTime(const SynthInfo& task) {
  auto reply = sendRequest(request("UpdateSynthTaskFlowTime", 0, 0, task));
  if (!reply.ok()) return reply.error();
  if (reply->Error) {
    return runtime::Errorf("Error querying remote server for UpdateSynthTaskFlowTime: %s",
                           reply->Error->Error);
  }
  return {};
}

runtime::Result<VlanMap> RemoteSQLClient::GetVlanMap(int64_t companyId, uint32_t deviceId) {
  auto r = expect<GetVlanMapResponse>(
      sendRequest(request("GetVlanMap", companyId, deviceId)),
      "Error querying remote server for GetVlanMap: %s",
      "Error asserting response type for GetVlanMap to GetVlanMapResponse: %s");
  if (!r.ok()) return r.error();
  return std::move(r->VlanMap_);
}

}  // namespace flx::sqlrelay
