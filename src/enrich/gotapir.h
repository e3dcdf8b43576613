// A small client of the service's internal API: authenticated JSON requests, populator batches
// (values of a custom dimension with the flow criteria that select them) encoded and cut into
// parts when too large, and the custom dimensions a user needs made sure of.
//
// Every request has a connect and a total time-out, and the API token travels only over https,
// or over plain http to a loopback host. Nothing here logs; every failure is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/request.h"
#include "runtime/result.h"

namespace flx::enrich::gotapir {

// One criterion of an upsert; every key is left out of the JSON when empty.
struct Rule {
  std::string Dir;
  std::vector<std::string> Ports;
  std::vector<uint32_t> Protocols;
  std::vector<std::string> ASNs;
  std::vector<std::string> VLanRanges;
  std::vector<std::string> LastHopASNNames;
  std::vector<std::string> NextHopASNs;
  std::vector<std::string> NextHopASNNames;
  std::vector<std::string> BGPASPaths;
  std::vector<std::string> BGPCommunities;
  uint16_t TCPFlags = 0;
  std::vector<std::string> IPAddresses;
  std::vector<std::string> MACAddresses;
  std::vector<std::string> CountryCodes;
  std::vector<std::string> SiteNames;
  std::vector<std::string> DeviceTypes;
  std::vector<std::string> InterfaceNames;
  std::vector<std::string> DeviceNames;
  std::vector<std::string> NextHopIPAddresses;
};

struct Upsert {
  std::string Val;
  std::vector<Rule> Rules;
};

struct Delete {
  std::string Val;
};

// One populator batch.
struct Req {
  bool Replace = false;
  bool Complete = false;
  int64_t TTLMinutes = 0;
  std::vector<Upsert> Upserts;
  std::vector<Delete> Deletes;
};

struct CustomDimension {
  int64_t ID = 0;
  std::string DisplayName, Name, Type;
  bool IsBulk = false, IsInternal = false;
};

// A request body of this size or more is cut into parts.
inline constexpr size_t MAX_REQ_BYTES = 3000000;

// The JSON of a request (keys in the wire order).
std::string ToJSON(const Req& req);
std::string ToJSON(const CustomDimension& d);

struct Encoded {
  std::vector<std::string> parts;  // the bodies, in the order they are to be posted
  size_t count = 0;                // the upserts they carry together
};

// The request as one body, or cut into k + 1 parts when its JSON is MAX_REQ_BYTES or longer
// (k = size / MAX_REQ_BYTES): parts 1..k carry upserts / (k + 1) upserts each and are marked
// incomplete, the last carries the rest, is marked complete and carries the request's deletes.
runtime::Result<Encoded> EncodeReq(const Req& req);

// Connection settings of every request.
struct Timeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
  size_t maxReplyBytes = 8u << 20;
};

class Client {
 public:
  Client(std::string agent, std::string email, std::string token, Timeouts t = {});

  // A request with the JSON and credential headers. An unknown method or a URL that is not
  // http(s) with a host is an error, and so is plain http to a host that is not loopback (the
  // token would travel in clear).
  runtime::Result<api::HttpRequest> NewRequest(const std::string& method, const std::string& url,
                                               std::string data) const;
  // Sends the request: the body of an answer below 300, else "http error %d: %s".
  runtime::Result<std::string> Do(const api::HttpRequest& req) const;
  // Lists the company's custom dimensions under apiHost and creates each name of `required`
  // (name -> display name) that is not listed: how many were created, and the first error
  // (which ends the calls).
  struct Ensured {
    int created = 0;
    runtime::Error err;
  };
  Ensured EnsureDimensions(const std::string& apiHost,
                           const std::map<std::string, std::string>& required) const;

  const std::string& UsrAgent() const { return agent_; }

 private:
  std::string agent_, email_, token_;
  Timeouts t_;
};

inline Client NewTapir(std::string agent, std::string email, std::string token, Timeouts t = {}) {
  return Client(std::move(agent), std::move(email), std::move(token), t);
}

// True for hosts of the loopback range (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const std::string& host);

}  // namespace flx::enrich::gotapir
