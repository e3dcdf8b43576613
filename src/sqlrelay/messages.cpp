#include "sqlrelay/messages.h"

#include <mutex>

namespace flx::sqlrelay {

std::string GroupLeaders::FullLeaderId(runtime::TimePoint now) const {
  if (gob::Time::FromTimePoint(now) < ChangeoverTime) {
    return runtime::Sprintf("%d:%s:%d", CompanyId, CurrentLeaderName, CurrentLeaderId);
  }
  return runtime::Sprintf("%d:%s:%d", CompanyId, NextLeaderName, NextLeaderId);
}

void RegisterRecordTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)gob::Codec<GetFlxServerInfoRequest>::Info();
    (void)gob::Codec<GetFlxServerInfoResponse>::Info();
    (void)gob::Codec<RemoteError>::Info();
    (void)gob::Codec<GetSampleRateFromDataStoreResponse>::Info();
    (void)gob::Codec<GetAPICredentialsResponse>::Info();
    (void)gob::Codec<GetInterfacesResponse>::Info();
    (void)gob::Codec<GetNetworkRulesResponse>::Info();
    (void)gob::Codec<GetCustomColumnsForCompanyResponse>::Info();
    (void)gob::Codec<GetExtensibleColumnsForDeviceResponse>::Info();
    (void)gob::Codec<GetCustomApplicationsResponse>::Info();
    (void)gob::Codec<GetLeaderInfoResponse>::Info();
    (void)gob::Codec<GetSynthAgentInfoResponse>::Info();
    (void)gob::Codec<SynthInfo>::Info();
    (void)gob::Codec<GetVlanMapResponse>::Info();
    (void)gob::Codec<RemoteRequest>::Info();
    (void)gob::Codec<RemoteSQLResponse>::Info();
  });
}

gob::Limits RequestLimits() {
  gob::Limits l;
  l.maxMessage = 1 << 20;
  l.maxStream = 2 << 20;
  l.maxDecoded = 4 << 20;
  l.maxDepth = 16;
  l.maxTypes = 64;
  return l;
}

gob::Limits ReplyLimits() {
  gob::Limits l;
  l.maxMessage = 64 << 20;
  l.maxStream = 65 << 20;
  l.maxDecoded = size_t{512} << 20;
  l.maxDepth = 16;
  l.maxTypes = 64;
  return l;
}

}  // namespace flx::sqlrelay
