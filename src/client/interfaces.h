// What the client uses of the services other modules build: the interface lookups of the
// decoder, the record and batch taps of the in-house publishers, the geo trees, the BGP tables,
// the VLAN map, the address masker, the reverse-DNS tagger and the per-minute flow unifier. Each
// is a small abstract class whose real implementation lives in its own module; the agent role
// holds none of them (null pointers), and the client's own interface lookups answer zeros there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flow/columns.h"
#include "record/flx.h"
#include "runtime/result.h"

namespace flx::client {

// The answer of an interface lookup.
struct InterfaceInfo {
  uint32_t deviceId = 0, snmpId = 0;
  uint32_t srcNetClass = 0, dstNetClass = 0, ueNetClass = 0;
  uint32_t srcConnType = 0, dstConnType = 0, ueConnType = 0;
  uint32_t flags = 0;
  uint64_t inVrfId = 0, outVrfId = 0;
  bool okUE = false, okIC = false;
};

struct InterfaceVRF {
  uint64_t inVrf = 0, outVrf = 0;
  bool ok = false;  // ignored by the decoder
};

class InterfaceResolver {
 public:
  virtual ~InterfaceResolver() = default;
  virtual InterfaceInfo LookupInterface(uint32_t ip4, record::Bytes ip6, uint32_t nexthopASN,
                                        uint32_t inputPort, uint32_t outputPort) const = 0;
  virtual InterfaceVRF LookupInterfaceVRF(uint32_t inPort, uint32_t outPort) const = 0;
  // True when every lookup answers zeros whatever it is asked (no interface tables): the
  // enrichment rules then skip the lookups.
  virtual bool AnswersZeros() const { return false; }
};

// Sees every record the feeder hands to the packer, before the packer rescales it (the in-house
// role's top next-hop ASN tracker). Both calls come from the feeding thread alone. Observe must
// stay cheap, since the feeder is the reader: it keeps what it needs and hands it on in runs;
// the feeder calls Flush once it has taken what was waiting (before it sleeps), so that nothing
// observed waits for the next run.
class RecordTap {
 public:
  virtual ~RecordTap() = default;
  virtual void Observe(const record::FLX& rec) = 0;
  virtual void Flush() = 0;
};

// Sees the records of each batch decoded from a post before they go on (the in-house role's
// device-health publisher, for the flow type mvflow). Called on the reader's thread; it may send
// synchronously.
class BatchTap {
 public:
  virtual ~BatchTap() = default;
  virtual void Batch(std::span<const record::FLX> records) = 0;
};

// One geo location.
struct NodeGeo {
  uint16_t country = 0;  // two letters packed as first x 256 + second
  uint16_t region = 0;
  uint32_t city = 0;
};

class GeoTrees {
 public:
  virtual ~GeoTrees() = default;
  // The best entry for a 4- or 16-byte address; an error ("No result") when there is none.
  virtual runtime::Result<NodeGeo> SearchBestFromHostGeo(record::Bytes addr) const = 0;
};

// One route table fed from the BGP proxy.
class BGPTable {
 public:
  virtual ~BGPTable() = default;
  virtual void SetFlowBGPFields(record::FLX& rec, const flow::CustomColumn* columns, uint32_t src,
                                uint32_t dst, uint64_t srcExtRD, uint64_t dstExtRD) = 0;
  virtual void SetFlowBGP6Fields(record::FLX& rec, const flow::CustomColumn* columns,
                                 record::Bytes src, record::Bytes dst) = 0;
  virtual void UpdateMeter() = 0;
  virtual std::string ShowRoute(std::string_view rd, std::span<const uint8_t> addr) = 0;
  // Ends the feed reader.
  virtual void Shutdown() = 0;
  // The custom column in which the table writes the RPKI state of routes (0: none).
  virtual void SetRouteRPKIColumnID(uint32_t id) = 0;
};

// The device's VLAN map: (physical SNMP id, VLAN id) to the SNMP id of the VLAN interface.
class VlanMap {
 public:
  virtual ~VlanMap() = default;
  virtual size_t Size() const = 0;
  virtual std::optional<uint32_t> Lookup(uint32_t physicalSnmpId, uint32_t vlanId) const = 0;
};

// Address masking of a batch (agent role, -mask_file): the batch writer's last step before
// packing. Called from several batch writers at once.
class Masker {
 public:
  virtual ~Masker() = default;
  virtual void Mask(record::FLX_List batch) = 0;
};

// The reverse-DNS tagger (agent role, -dns): offers a batch's addresses to its lookups, before
// masking; never waits. Called from several batch writers at once.
class Tagger {
 public:
  virtual ~Tagger() = default;
  virtual void Set(record::FLX_List batch) = 0;
};

// The batch enrichers of the in-house role, called by the batch writers on every closed batch
// (before its sample rates are rescaled), several writers at once, in this order: DNS tags,
// tags, the cloud inspector. Each may wait (DNS tags up to 800 ms, tags up to about 1.7 s), so
// no batch is ever enriched on the reader.
//
// DNS service tags (the DNS-tag client): appends its columns to the records it can place.
class DnsTagger {
 public:
  virtual ~DnsTagger() = default;
  virtual void TagFlows(record::FLX_List batch) = 0;
  virtual void Close() = 0;
};

// The tag-streaming client: appends the company's tags to the records of a batch.
class BatchEnricher {
 public:
  virtual ~BatchEnricher() = default;
  // Starts the client's connection task.
  virtual void Start() = 0;
  virtual void FetchTags(record::FLX_List batch) = 0;
  virtual void Close() = 0;
};

// The cloud-topology sampler: reads the batches of the full stream (not the unifier's).
class FlowInspector {
 public:
  virtual ~FlowInspector() = default;
  virtual void InspectFlows(record::FLX_List batch, double resampleRateAdj) = 0;
  virtual void Close() = 0;
};

// The packer's batch writer: rescales, packs and posts the records (copied; the records
// themselves are left as they are), multiplying every sample rate by resampleRateAdj. isFull
// marks a batch of the full stream, false for a unifier's window.
using WriteFlowsFunc =
    std::function<void(std::span<record::Record> col, double resampleRateAdj, bool isFull)>;

// One window of the per-minute flow unifier (in-house role). The packer's feeding thread offers
// it every record (Add copies it at once; the caller's record is left as it is) and every
// discarded-flows message, then Close ends the window. The unifier's own task writes the window
// once through the batch writer it was given, with isFull false; Wait returns after that.
class FlowUnifier {
 public:
  virtual ~FlowUnifier() = default;
  // May wait while the unifier's queue is full. Not after Close.
  virtual void Add(const record::FLX& rec) = 0;
  virtual void Discard(uint64_t discarded, uint64_t total) = 0;
  virtual void Close() = 0;
  virtual void Wait() = 0;
};

}  // namespace flx::client
