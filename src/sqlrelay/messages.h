// The two records of the SQL relay, one of each per connection: a RemoteRequest from the
// client, a RemoteSQLResponse back. The typed fields carry one of the registered records below
// (or a text, or nothing) together with its registered name.
//
// A request also carries the client's identity: the company and device it was launched for
// and the secret the proxy gave it for them (auth.h). The server answers only requests whose
// secret matches that identity, and only for that company and device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sqlrelay/types.h"

namespace flx::sqlrelay {

struct GetFlxServerInfoRequest {
  std::string Protocol;  // the URL scheme put in front of each server
  uint32_t Shard = 0;
  friend bool operator==(const GetFlxServerInfoRequest&, const GetFlxServerInfoRequest&) = default;
};

// What a request's typed field may hold.
using RequestValue = std::variant<std::monostate, GetFlxServerInfoRequest, SynthInfo, std::string>;

struct RemoteRequest {
  std::string MethodName;
  int64_t CompanyID = 0;
  int64_t DeviceID = 0;
  RequestValue Request;
  // Who asks: the identity the proxy launched the client for, and its secret.
  int64_t AuthCompanyID = 0;
  int64_t AuthDeviceID = 0;
  std::string AuthToken;
  friend bool operator==(const RemoteRequest&, const RemoteRequest&) = default;
};

struct RemoteError {
  std::string Error;
  const std::string& String() const { return Error; }
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

// A failure as a reply's error; no failure gives none.
inline std::optional<RemoteError> RemoteErrorFromError(const runtime::Error& err) {
  if (err.ok()) return std::nullopt;
  return RemoteError{err.message()};
}

struct GetFlxServerInfoResponse {
  std::vector<std::string> FLXServers;
  friend bool operator==(const GetFlxServerInfoResponse&,
                         const GetFlxServerInfoResponse&) = default;
};
struct GetSampleRateFromDataStoreResponse {
  uint32_t SampleRate = 0;
  friend bool operator==(const GetSampleRateFromDataStoreResponse&,
                         const GetSampleRateFromDataStoreResponse&) = default;
};
struct GetCustomColumnsForCompanyResponse {
  std::map<std::string, uint32_t> CustomColummns;  // sic: the name on the wire
  friend bool operator==(const GetCustomColumnsForCompanyResponse&,
                         const GetCustomColumnsForCompanyResponse&) = default;
};
struct GetAPICredentialsResponse {
  std::string UserEmail, APIToken;
  friend bool operator==(const GetAPICredentialsResponse&,
                         const GetAPICredentialsResponse&) = default;
};
struct GetInterfacesResponse {
  std::vector<Interface> Ifcs;
  friend bool operator==(const GetInterfacesResponse&, const GetInterfacesResponse&) = default;
};
struct GetNetworkRulesResponse {
  std::vector<NetworkRule> Rules;
  friend bool operator==(const GetNetworkRulesResponse&, const GetNetworkRulesResponse&) = default;
};
struct GetExtensibleColumnsForDeviceResponse {
  std::vector<ExtensibleColumn> Cols;
  friend bool operator==(const GetExtensibleColumnsForDeviceResponse&,
                         const GetExtensibleColumnsForDeviceResponse&) = default;
};
struct GetCustomApplicationsResponse {
  std::vector<ApplicationIdent> Aps;
  friend bool operator==(const GetCustomApplicationsResponse&,
                         const GetCustomApplicationsResponse&) = default;
};
struct GetLeaderInfoResponse {
  GroupLeaders GroupLeaders_;  // embedded; travels as the field "GroupLeaders"
  std::string FullLeaderId(runtime::TimePoint now) const { return GroupLeaders_.FullLeaderId(now); }
  std::string FullLeaderId() const { return GroupLeaders_.FullLeaderId(); }
  friend bool operator==(const GetLeaderInfoResponse&, const GetLeaderInfoResponse&) = default;
};
struct GetSynthAgentInfoResponse {
  SynthInfoMap AgentInfo;
  friend bool operator==(const GetSynthAgentInfoResponse&,
                         const GetSynthAgentInfoResponse&) = default;
};
struct GetVlanMapResponse {
  VlanMap VlanMap_;  // embedded; travels as the field "VlanMap"
  friend bool operator==(const GetVlanMapResponse&, const GetVlanMapResponse&) = default;
};

using ResponseValue =
    std::variant<std::monostate, GetFlxServerInfoResponse, GetSampleRateFromDataStoreResponse,
                 GetAPICredentialsResponse, GetInterfacesResponse, GetNetworkRulesResponse,
                 GetCustomColumnsForCompanyResponse, GetExtensibleColumnsForDeviceResponse,
                 GetCustomApplicationsResponse, GetLeaderInfoResponse, GetSynthAgentInfoResponse,
                 GetVlanMapResponse>;

struct RemoteSQLResponse {
  ResponseValue Response;
  std::optional<RemoteError> Error;
  friend bool operator==(const RemoteSQLResponse&, const RemoteSQLResponse&) = default;
};

// Builds the descriptions of every record that may travel, once per process (both ends call
// it before their first record; calling it again does nothing).
void RegisterRecordTypes();

// Limits for reading the records: a request is small, a reply may hold every interface of a
// company.
gob::Limits RequestLimits();
gob::Limits ReplyLimits();

}  // namespace flx::sqlrelay

namespace flx::gob {

// clang-format off
#define FLX_SQLRELAY_RECORD(T, ...)                                                   \
  template <> struct Codec<sqlrelay::T> : StructCodec<sqlrelay::T> {                  \
    using R = sqlrelay::T;                                                            \
    static constexpr std::string_view Name = #T, Qualified = "datastore." #T,         \
                                      Registered = "datastore." #T;                   \
    static constexpr auto Fields = std::make_tuple(__VA_ARGS__);                      \
  };
FLX_SQLRELAY_RECORD(GetFlxServerInfoRequest, Field("Protocol", &R::Protocol), Field("Shard", &R::Shard))
FLX_SQLRELAY_RECORD(RemoteRequest, Field("MethodName", &R::MethodName), Field("CompanyID", &R::CompanyID),
                    Field("DeviceID", &R::DeviceID), Field("Request", &R::Request),
                    Field("AuthCompanyID", &R::AuthCompanyID), Field("AuthDeviceID", &R::AuthDeviceID),
                    SecretField("AuthToken", &R::AuthToken))
FLX_SQLRELAY_RECORD(RemoteError, Field("Error", &R::Error))
FLX_SQLRELAY_RECORD(RemoteSQLResponse, Field("Response", &R::Response), Field("Error", &R::Error))
FLX_SQLRELAY_RECORD(GetFlxServerInfoResponse, Field("FLXServers", &R::FLXServers))
FLX_SQLRELAY_RECORD(GetSampleRateFromDataStoreResponse, Field("SampleRate", &R::SampleRate))
FLX_SQLRELAY_RECORD(GetCustomColumnsForCompanyResponse, Field("CustomColummns", &R::CustomColummns))
FLX_SQLRELAY_RECORD(GetAPICredentialsResponse, Field("UserEmail", &R::UserEmail),
                    SecretField("APIToken", &R::APIToken))
FLX_SQLRELAY_RECORD(GetInterfacesResponse, Field("Ifcs", &R::Ifcs))
FLX_SQLRELAY_RECORD(GetNetworkRulesResponse, Field("Rules", &R::Rules))
FLX_SQLRELAY_RECORD(GetExtensibleColumnsForDeviceResponse, Field("Cols", &R::Cols))
FLX_SQLRELAY_RECORD(GetCustomApplicationsResponse, Field("Aps", &R::Aps))
FLX_SQLRELAY_RECORD(GetLeaderInfoResponse, Field("GroupLeaders", &R::GroupLeaders_))
FLX_SQLRELAY_RECORD(GetSynthAgentInfoResponse, Field("AgentInfo", &R::AgentInfo))
FLX_SQLRELAY_RECORD(GetVlanMapResponse, Field("VlanMap", &R::VlanMap_))
#undef FLX_SQLRELAY_RECORD
// clang-format on

}  // namespace flx::gob
