// The in-house role's view of the service's database: the SQLClient interface and the records
// its operations return. LocalSQLClient (local_client.h) runs the operations on the database;
// RemoteSQLClient (remote_client.h) asks the relay server (server.h) to run them.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gob/gob.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace flx::sqlrelay {

struct Addr {
  std::string Address, Netmask;
  friend bool operator==(const Addr&, const Addr&) = default;
};

struct ASNStat {
  uint32_t Asn = 0;
  uint64_t Packets = 0;
  friend bool operator==(const ASNStat&, const ASNStat&) = default;
};

// One interface of a device.
struct Interface {
  Addr Addr_;  // embedded: the primary address ("" when none); travels as the field "Addr"
  std::vector<Addr> AliasAddr;
  uint32_t DeviceId = 0, SNMPId = 0;
  std::vector<ASNStat> TopASN;
  uint32_t ConnectivityType = 0, NetworkBoundary = 0, SiteId = 0;
  uint64_t VrfId = 0;
  std::string VrfRT;
  uint64_t VrfExtRT = 0;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// A company's traffic rule set (stored as JSON).
struct NetworkRule {
  bool UsePrivateSubnets = false, UsePrivateAsns = false;
  std::string InternalIps, InternalAsns;
  std::vector<std::string> AWSSubnets, GCESubnets, AzureSubnets, IBMSubnets;
  friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

struct ExtensibleColumn {
  std::string Label, ColumnName, IpfixType;
  uint32_t Enterprise = 0;
  uint16_t Field = 0;
  std::string Metadata;
  friend bool operator==(const ExtensibleColumn&, const ExtensibleColumn&) = default;
};

// One match rule of a custom application.
struct ApplicationIdent {
  uint32_t Protocol = 0, Port = 0, ASN = 0;
  std::string Addr, Value;
  friend bool operator==(const ApplicationIdent&, const ApplicationIdent&) = default;
};

// Who leads the device group of a device now and who leads it next.
struct GroupLeaders {
  gob::Time ChangeoverTime;
  uint32_t CompanyId = 0, CurrentLeaderId = 0;
  std::string CurrentLeaderName;
  uint32_t NextLeaderId = 0;
  std::string NextLeaderName;

  // "%d:%s:%d" of the company and the current leader while now is before ChangeoverTime, of
  // the next leader from then on.
  std::string FullLeaderId(runtime::TimePoint now) const;
  std::string FullLeaderId() const { return FullLeaderId(runtime::SystemClock().Now()); }
  friend bool operator==(const GroupLeaders&, const GroupLeaders&) = default;
};

// One synthetic-test task of an agent.
struct SynthInfo {
  uint64_t TaskId = 0, AgentId = 0;
  std::string AgentName, TaskType, TaskStatus, Config, IP;
  uint64_t TestId = 0;
  std::optional<gob::Time> FlowFirstSeen;
  friend bool operator==(const SynthInfo&, const SynthInfo&) = default;
};

// Agent id -> task id -> task.
using SynthInfoMap = std::map<uint64_t, std::map<uint64_t, SynthInfo>>;

struct PhysicalInterfaceVlan {
  uint32_t PhysicalSnmpId = 0, VlanId = 0;
  friend auto operator<=>(const PhysicalInterfaceVlan&, const PhysicalInterfaceVlan&) = default;
};

// {physical SNMP index, VLAN id} -> SNMP index of the VLAN's interface.
using VlanMap = std::map<PhysicalInterfaceVlan, uint32_t>;

// Column name -> column id: a company's custom columns.
using CustomColumnIds = std::map<std::string, uint32_t>;

// The database operations of the in-house role, each as X(result, name, (parameters)), in one
// list for the interface and for every class that implements it all (FLX_SQLCLIENT_OVERRIDES).
// GetLeaderInfo always gives a usable record in *leaders, also with a failure (the device as its
// own leader, or what was read before the failure).
// clang-format off
#define FLX_SQLCLIENT_OPERATIONS(X)                                                               \
  X(runtime::Result<Credentials>, GetAPICredentials, (int64_t companyID))                         \
  X(runtime::Result<std::vector<std::string>>, GetFlxServerInfo,                                  \
    (int64_t companyID, int64_t deviceID, const std::string& protocol, uint32_t shard))           \
  X(runtime::Result<std::vector<ApplicationIdent>>, GetCustomApplications, (int64_t companyID))   \
  X(runtime::Result<CustomColumnIds>, GetCustomColumnsForCompany,                                 \
    (int64_t companyID, int64_t deviceID))                                                        \
  X(runtime::Result<std::vector<ExtensibleColumn>>, GetExtensibleColumnsForDevice,                \
    (int64_t deviceID))                                                                           \
  X(runtime::Result<std::vector<Interface>>, GetInterfaces, (int64_t companyID))                  \
  X(runtime::Error, GetLeaderInfo,                                                                \
    (uint32_t companyId, uint32_t deviceId, const std::string& deviceName, GroupLeaders* leaders)) \
  X(runtime::Result<std::vector<NetworkRule>>, GetNetworkRules, (int64_t companyID))              \
  X(runtime::Result<uint32_t>, GetSampleRateFromDataStore, (int64_t companyID, int64_t deviceID)) \
  X(runtime::Result<SynthInfoMap>, GetSynthAgentInfo, (uint32_t deviceId))                        \
  X(runtime::Result<VlanMap>, GetVlanMap, (int64_t companyId, uint32_t deviceId))                 \
  X(runtime::Error, UpdateSynthTaskFlowTime, (const SynthInfo& task))
#define FLX_SQLCLIENT_PURE_(Result, Name, Params) virtual Result Name Params = 0;
#define FLX_SQLCLIENT_OVERRIDE_(Result, Name, Params) Result Name Params override;
// clang-format on
// Declares every SQLClient operation, in the body of a class that implements them all:
// "FLX_SQLCLIENT_OVERRIDES;".
#define FLX_SQLCLIENT_OVERRIDES \
  FLX_SQLCLIENT_OPERATIONS(FLX_SQLCLIENT_OVERRIDE_) static_assert(true, "")

// The database operations of the in-house role. Implementations allow concurrent calls.
class SQLClient {
 public:
  virtual ~SQLClient() = default;

  struct Credentials {
    std::string UserEmail, APIToken;
  };

  FLX_SQLCLIENT_OPERATIONS(FLX_SQLCLIENT_PURE_)
};

}  // namespace flx::sqlrelay

namespace flx::gob {

// clang-format off
template <> struct Codec<sqlrelay::Addr> : StructCodec<sqlrelay::Addr> {
  using T = sqlrelay::Addr;
  static constexpr std::string_view Name = "Addr", Qualified = "datastore.Addr";
  static constexpr auto Fields = std::make_tuple(Field("Address", &T::Address), Field("Netmask", &T::Netmask));
};
template <> struct Codec<sqlrelay::ASNStat> : StructCodec<sqlrelay::ASNStat> {
  using T = sqlrelay::ASNStat;
  static constexpr std::string_view Name = "ASNStat", Qualified = "datastore.ASNStat";
  static constexpr auto Fields = std::make_tuple(Field("Asn", &T::Asn), Field("Packets", &T::Packets));
};
template <> struct Codec<sqlrelay::Interface> : StructCodec<sqlrelay::Interface> {
  using T = sqlrelay::Interface;
  static constexpr std::string_view Name = "Interface", Qualified = "datastore.Interface";
  static constexpr auto Fields = std::make_tuple(
      Field("Addr", &T::Addr_), Field("AliasAddr", &T::AliasAddr), Field("DeviceId", &T::DeviceId),
      Field("SNMPId", &T::SNMPId), Field("TopASN", &T::TopASN),
      Field("ConnectivityType", &T::ConnectivityType), Field("NetworkBoundary", &T::NetworkBoundary),
      Field("SiteId", &T::SiteId), Field("VrfId", &T::VrfId), Field("VrfRT", &T::VrfRT),
      Field("VrfExtRT", &T::VrfExtRT));
};
template <> struct Codec<sqlrelay::NetworkRule> : StructCodec<sqlrelay::NetworkRule> {
  using T = sqlrelay::NetworkRule;
  static constexpr std::string_view Name = "NetworkRule", Qualified = "datastore.NetworkRule";
  static constexpr auto Fields = std::make_tuple(
      Field("UsePrivateSubnets", &T::UsePrivateSubnets), Field("UsePrivateAsns", &T::UsePrivateAsns),
      Field("InternalIps", &T::InternalIps), Field("InternalAsns", &T::InternalAsns),
      Field("AWSSubnets", &T::AWSSubnets), Field("GCESubnets", &T::GCESubnets),
      Field("AzureSubnets", &T::AzureSubnets), Field("IBMSubnets", &T::IBMSubnets));
};
template <> struct Codec<sqlrelay::ExtensibleColumn> : StructCodec<sqlrelay::ExtensibleColumn> {
  using T = sqlrelay::ExtensibleColumn;
  static constexpr std::string_view Name = "ExtensibleColumn", Qualified = "datastore.ExtensibleColumn";
  static constexpr auto Fields = std::make_tuple(
      Field("Label", &T::Label), Field("ColumnName", &T::ColumnName), Field("IpfixType", &T::IpfixType),
      Field("Enterprise", &T::Enterprise), Field("Field", &T::Field), Field("Metadata", &T::Metadata));
};
template <> struct Codec<sqlrelay::ApplicationIdent> : StructCodec<sqlrelay::ApplicationIdent> {
  using T = sqlrelay::ApplicationIdent;
  static constexpr std::string_view Name = "ApplicationIdent", Qualified = "datastore.ApplicationIdent";
  static constexpr auto Fields = std::make_tuple(
      Field("Protocol", &T::Protocol), Field("Port", &T::Port), Field("ASN", &T::ASN),
      Field("Addr", &T::Addr), Field("Value", &T::Value));
};
template <> struct Codec<sqlrelay::GroupLeaders> : StructCodec<sqlrelay::GroupLeaders> {
  using T = sqlrelay::GroupLeaders;
  static constexpr std::string_view Name = "GroupLeaders", Qualified = "datastore.GroupLeaders";
  static constexpr auto Fields = std::make_tuple(
      Field("ChangeoverTime", &T::ChangeoverTime), Field("CompanyId", &T::CompanyId),
      Field("CurrentLeaderId", &T::CurrentLeaderId), Field("CurrentLeaderName", &T::CurrentLeaderName),
      Field("NextLeaderId", &T::NextLeaderId), Field("NextLeaderName", &T::NextLeaderName));
};
template <> struct Codec<sqlrelay::SynthInfo> : StructCodec<sqlrelay::SynthInfo> {
  using T = sqlrelay::SynthInfo;
  static constexpr std::string_view Name = "SynthInfo", Qualified = "datastore.SynthInfo",
                                    Registered = "datastore.SynthInfo";
  static constexpr auto Fields = std::make_tuple(
      Field("TaskId", &T::TaskId), Field("AgentId", &T::AgentId), Field("AgentName", &T::AgentName),
      Field("TaskType", &T::TaskType), Field("TaskStatus", &T::TaskStatus), Field("Config", &T::Config),
      Field("IP", &T::IP), Field("TestId", &T::TestId), Field("FlowFirstSeen", &T::FlowFirstSeen));
};
template <> struct Codec<sqlrelay::PhysicalInterfaceVlan> : StructCodec<sqlrelay::PhysicalInterfaceVlan> {
  using T = sqlrelay::PhysicalInterfaceVlan;
  static constexpr std::string_view Name = "PhysicalInterfaceVlan", Qualified = "datastore.PhysicalInterfaceVlan";
  static constexpr auto Fields = std::make_tuple(Field("PhysicalSnmpId", &T::PhysicalSnmpId), Field("VlanId", &T::VlanId));
};
// clang-format on

}  // namespace flx::gob

namespace flx::sqlrelay {

// Go-verb printing of the records (%v, %+v, %#v) through the runtime formatter.
template <class T>
  requires gob::HasStructCodec<T>
void GoFormat(std::string& out, const T& v, const runtime::FmtSpec& spec) {
  gob::FormatValue(out, v, spec);
}

}  // namespace flx::sqlrelay
