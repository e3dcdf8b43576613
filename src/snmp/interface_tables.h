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
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/interfaces.h"
#include "metrics/client_metrics.h"
#include "prefix/range_table.h"
#include "prefix/string_trees.h"
#include "prefix/uint32_tree.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/random.h"
#include "runtime/result.h"
#include "runtime/shared_mutex.h"
#include "sqlrelay/types.h"

namespace flx::snmp {

using Interface = sqlrelay::Interface;
// SNMP id -> interface row of one device.
using id2interface = std::unordered_map<uint32_t, const Interface*>;

// What LookupICForIP answers.
struct ICInfo {
  uint32_t deviceId = 0, interfaceId = 0, netClass = 0, connType = 0;
};

// One published set, built whole from the rows of one load and never changed after.
//
// The lookup rules are those of the prefix trees with text tags (every interface subnet and host
// address a prefix tagged with its own text, the text standing for the last row that added it,
// an address resolved by the first tag of its most specific prefix). The set keeps their answer
// per prefix instead: a tree of row indexes, so a lookup is one walk and no text hashing; and
// for each device and next-hop ASN the candidate exits in one array, with the running packet
// sums and the exit codes of each candidate's port already resolved.
struct InterfaceTableSet {
  // The exit an address resolves to: the row's identity and codes.
  struct Exit {
    uint32_t deviceId = 0, snmpId = 0, netClass = 0, connType = 0;
    bool sameSite = false;  // the device's site is the client's device's
    bool found = false;     // false: no exit (a range no prefix holds)
    bool operator==(const Exit&) const = default;
  };
  // One candidate exit of a device for a next-hop ASN; pkts is the running sum (non-decreasing
  // over a device's candidates, the last the total).
  struct Candidate {
    uint64_t pkts = 0, vrfId = 0;
    uint32_t snmpId = 0, ueNetClass = 0, ueConnType = 0;
  };
  // A port of the client's own device.
  struct Port {
    uint32_t netClass = 0, connType = 0;
    uint64_t vrfId = 0;
    bool known = false;
  };

  std::vector<Interface> rows;
  std::vector<Exit> exits;  // one per row
  prefix::uint32_tree::TreeV4 exits4 = prefix::uint32_tree::NewTreeV4();
  prefix::uint32_tree::TreeV6 exits6 = prefix::uint32_tree::NewTreeV6();
  // The same answers as ranges, each with its row's exit in place, which the lookups search: one
  // search of a sorted array in place of a walk of the tree and a read of the row's exit.
  prefix::RangeTable<uint32_t, Exit> ranges4;
  prefix::RangeTable<prefix::Uint128, Exit> ranges6;
  // (device << 32 | ASN) -> candidates[begin, begin + count), open addressing (Fibonacci
  // hashing: the top asnBits bits of key x 2^64/phi).
  struct AsnSlot {
    uint64_t key = 0;
    uint32_t begin = 0, count = 0;  // count 0: an empty slot
  };
  std::vector<AsnSlot> asnSlots;
  uint32_t asnBits = 0;
  std::vector<Candidate> candidates;
  std::unordered_map<uint32_t, id2interface> netClass;  // device -> SNMP id -> row
  std::unordered_map<uint32_t, uint32_t> deviceSites;   // device -> site
  // The client's device's ports by SNMP id: a dense table for the ids below ownDense.size(),
  // the map for the others.
  std::vector<Port> ownDense;
  std::unordered_map<uint32_t, Port> own;
  size_t ownPorts = 0;

  // The own device's port of an SNMP id; null when it has none.
  const Port* OwnPort(uint32_t snmpId) const {
    if (snmpId < ownDense.size()) return ownDense[snmpId].known ? &ownDense[snmpId] : nullptr;
    if (own.empty()) return nullptr;
    auto it = own.find(snmpId);
    return it == own.end() ? nullptr : &it->second;
  }
  bool hasOwn = false;
  uint32_t deviceSiteId = 0;

  // The candidates of a device for an ASN; empty when it has none.
  std::span<const Candidate> CandidatesOf(uint32_t deviceId, uint32_t asn) const;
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
  void Publish(std::vector<Interface> rows) FLX_EXCLUDES(mux_);

  client::InterfaceInfo LookupInterface(uint32_t ip4, record::Bytes ip6, uint32_t nexthopASN,
                                        uint32_t inputPort, uint32_t outputPort) const override
      FLX_EXCLUDES(mux_);
  client::InterfaceVRF LookupInterfaceVRF(uint32_t inPort, uint32_t outPort) const override
      FLX_EXCLUDES(mux_);
  // True until a load has published tables (and always without an SQL client).
  bool AnswersZeros() const override;
  ICInfo LookupICForIP(uint32_t ip4, record::Bytes ip6) const FLX_EXCLUDES(mux_);

  // Calls fn under the read lock with the rows of one device by SNMP id (null when the device
  // has none or nothing is loaded).
  void WithDeviceInterfaces(uint32_t deviceId,
                            const std::function<void(const id2interface*)>& fn) const
      FLX_EXCLUDES(mux_);

  // The site of the client's device as the last load that held it said (0 before).
  uint32_t DeviceSiteId() const FLX_EXCLUDES(mux_);
  uint32_t DeviceId() const { return deviceId_; }

 private:
  const InterfaceTableSet::Exit* exitOf(const InterfaceTableSet& t, uint32_t ip4,
                                        record::Bytes ip6) const;

  runtime::Logger& log_;
  sqlrelay::SQLClient* sql_;
  int64_t companyId_;
  uint32_t deviceId_;
  metrics::ClientMetrics* metrics_;
  runtime::Random& rng_;

  mutable runtime::SharedMutex mux_;
  std::unique_ptr<const InterfaceTableSet> tables_ FLX_GUARDED_BY(mux_);  // none before a load
  std::atomic<bool> loaded_{false};
};

// Builds one set from database rows (in their order), logging what it skips; `deviceId` is the
// client's own device, `siteId` the site to keep when the rows do not hold it.
std::unique_ptr<InterfaceTableSet> BuildInterfaceTables(std::vector<Interface> rows,
                                                        uint32_t deviceId, uint32_t siteId,
                                                        runtime::Logger& log);

// The prefix texts of an address and its masks ("10.1.2.3/24", ...; the host mask appended);
// none for an address that is not global unicast. An address or mask that does not parse ends
// the list with its error (the prefixes before it stay in `out`).
runtime::Error InterfacePrefixes(const std::string& address, std::vector<std::string> masks,
                                 std::vector<std::string>* out);

}  // namespace flx::snmp
