// The interface lookup tables of an in-house client: every interface of the company's devices
// as the service's database knows it (addresses, SNMP ids, network boundary and connectivity
// codes, VRF, site, the next-hop ASNs each interface carried most), and the three questions the
// client answers from them:
//
//   LookupInterface     per flow record (the decoder): the ultimate exit, the network classes,
//                       connectivity types and VRFs of the ports, the flow flags
//   LookupInterfaceVRF  the VRFs of the input and output ports (the BGP step)
//   LookupICForIP       device, interface, network class and connectivity type of an address
//                       (the active measurements)
//
// One object per client, owned by it (several clients can live in one process). loadCidrs
// builds a fresh set of tables from the SQL client's GetInterfaces without the lock and
// publishes it whole under the write lock; lookups hold the read lock for their whole run, so a
// reader sees either the old set or the new one. A failed load keeps the last set. Without an SQL
// client (the agent role) nothing is ever loaded and every lookup answers zeros.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/interfaces.h"
#include "metrics/client_metrics.h"
#include "prefix/string_trees.h"
#include "proxy/sqlrelay/types.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/random.h"
#include "runtime/result.h"

namespace flx::snmp {

using Interface = sqlrelay::Interface;
// SNMP id -> interface row of one device.
using id2interface = std::unordered_map<uint32_t, const Interface*>;

// The interfaces that carried one next-hop ASN of one device: pkts[i] is the running sum of the
// packet counts of entries 0..i (non-decreasing; the last is the total).
struct pkts2Interface {
  std::vector<const Interface*> interfaces;
  std::vector<uint64_t> pkts;
};

// What LookupICForIP answers.
struct ICInfo {
  uint32_t deviceId = 0, interfaceId = 0, netClass = 0, connType = 0;
};

// One published set. The rows are owned here; every other table points into them.
struct InterfaceTableSet {
  std::vector<Interface> rows;
  prefix::StringTrees cidrs{nullptr};
  std::unordered_map<std::string, const Interface*> ifcs;  // prefix text -> row
  std::unordered_map<uint32_t, id2interface> netClass;     // device -> SNMP id -> row
  std::unordered_map<uint64_t, pkts2Interface> dstASNs;    // device << 32 | ASN
  std::unordered_map<uint32_t, uint32_t> deviceSites;      // device -> site
  const id2interface* own = nullptr;                       // netClass of the client's device
};

class InterfaceTables final : public client::InterfaceResolver {
 public:
  // `sql` (may be null: the agent role) must outlive the tables; `metrics` (may be null) gets
  // the row count of each load in InterfacesSeen.
  InterfaceTables(runtime::Logger& log, sqlrelay::SQLClient* sql, int64_t companyId,
                  uint32_t deviceId, metrics::ClientMetrics* metrics = nullptr,
                  runtime::Random& rng = runtime::ProcessRandom());
  InterfaceTables(const InterfaceTables&) = delete;
  InterfaceTables& operator=(const InterfaceTables&) = delete;

  // Rebuilds every table from the database and publishes them; the error of GetInterfaces
  // (logged "Error loading ifcs %v"), and then the old tables stay. Without an SQL client: no
  // error and no change.
  runtime::Error loadCidrs();
  // Builds and publishes the tables of these rows (what loadCidrs does after its query).
  void Publish(std::vector<Interface> rows);

  client::InterfaceInfo LookupInterface(uint32_t ip4, record::Bytes ip6, uint32_t nexthopASN,
                                        uint32_t inputPort, uint32_t outputPort) const override;
  client::InterfaceVRF LookupInterfaceVRF(uint32_t inPort, uint32_t outPort) const override;
  // True until a load has published tables (and always without an SQL client).
  bool AnswersZeros() const override;
  ICInfo LookupICForIP(uint32_t ip4, record::Bytes ip6) const;

  // Calls fn under the read lock with the rows of one device by SNMP id (null when the device
  // has none or nothing is loaded).
  void WithDeviceInterfaces(uint32_t deviceId,
                            const std::function<void(const id2interface*)>& fn) const;

  // The site of the client's device as the last load that held it said (0 before).
  uint32_t DeviceSiteId() const;
  uint32_t DeviceId() const { return deviceId_; }

 private:
  const Interface* exitRow(const InterfaceTableSet& t, uint32_t ip4, record::Bytes ip6) const;

  runtime::Logger& log_;
  sqlrelay::SQLClient* sql_;
  int64_t companyId_;
  uint32_t deviceId_;
  metrics::ClientMetrics* metrics_;
  runtime::Random& rng_;

  mutable std::shared_mutex mux_;
  std::unique_ptr<const InterfaceTableSet> tables_;  // none before the first load
  uint32_t deviceSiteId_ = 0;
  std::atomic<bool> loaded_{false};
};

// Builds one set from database rows (in their order), logging what it skips; `deviceId` is the
// client's own device.
std::unique_ptr<InterfaceTableSet> BuildInterfaceTables(std::vector<Interface> rows,
                                                        uint32_t deviceId, runtime::Logger& log);

// The prefix texts of an address and its masks ("10.1.2.3/24", ...; the host mask appended);
// none for an address that is not global unicast. An address or mask that does not parse ends
// the list with its error (the prefixes before it stay in `out`).
runtime::Error InterfacePrefixes(const std::string& address, std::vector<std::string> masks,
                                 std::vector<std::string>* out);

}  // namespace flx::snmp
