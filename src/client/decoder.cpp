#include "client/decoder.h"

#include <chrono>
#include <map>
#include <utility>

#include "client/columns.h"

namespace flx::client {

namespace {
const int64_t processStart = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
constexpr std::string_view PREFIX = "[FLX] ";

// The record's custom list grown by one zeroed element in place, when the list is the last thing
// in the record's segment (as the adaptors leave it): the element is allocated right after it and
// the list's tag and pointer count it. An empty list otherwise (nothing changed).
record::Custom_List growInPlace(record::FLX& rec) {
  record::Custom_List old = rec.Custom();
  const record::wire::Object& o = old.Object();
  record::Segment* seg = rec.Seg();
  const uint32_t n = old.Len();
  if (n == 0 || seg == nullptr || o.seg != seg || o.elemSize != record::wire::COMPOSITE ||
      o.dataBytes != record::CUSTOM_DATA_WORDS * 8u || o.ptrCount != record::CUSTOM_POINTERS ||
      o.off < 8 || uint64_t{o.off} + uint64_t{n} * o.strideBytes != seg->sizeBytes()) {
    return {};
  }
  const uint32_t at = seg->Allocate(o.strideBytes / 8);
  if (at == record::Segment::NO_SPACE) return {};
  if (at != o.off + n * o.strideBytes) {  // not contiguous after all: give the room back
    seg->Truncate(at / 8);
    return {};
  }
  record::wire::Store64(seg, o.off - 8,
                        (uint64_t{n + 1} << 2) | (uint64_t{record::CUSTOM_DATA_WORDS} << 32) |
                            (uint64_t{record::CUSTOM_POINTERS} << 48));
  record::wire::Object grown = o;
  grown.count = n + 1;
  record::Custom_List list(grown);
  rec.SetCustom(list);
  return list;
}
}  // namespace

int64_t ProcessStartTime() { return processStart; }

FlowDecoder::FlowDecoder(DecoderArgs a, runtime::Logger& log)
    : geo_(a.geo),
      bgp_(a.bgp),
      bgp6_(a.bgp6),
      extensibleCols_(std::move(a.extensibleCols)),
      customColumns_(std::move(a.customColumns)),
      ifcResolver_(a.ifcResolver),
      deviceId_(a.deviceId),
      sampleRate_(a.sampleRate),
      maxSampleRate_(a.isMvflow ? MAX_SAMPLE_RATE_MVFLOW : MAX_SAMPLE_RATE),
      vlanMap_(a.vlanMap) {
  metrics::LogFunc fn = a.logFn ? a.logFn : metrics::LogFuncOf(log, runtime::Level::Error);
  sampleRateOverflows_ =
      metrics::NewLogOnce("client_", "SampleRateOverflows", a.clientID, fn, a.registry);
  missingMemberId_ = metrics::NewLogOnce("client_", "MissingMemberId", a.clientID, fn, a.registry);
  memberIdCol_ = customColumns_ ? customColumns_->LookupColumn(COL_MEMBER_ID)
                                : std::pair<uint32_t, bool>{0, false};
  if (customColumns_) {
    const std::pair<std::string_view, IfcValue> names[] = {
        {COL_ULT_EXIT_DEVICE_ID, IfcValue::UltExitDevice},
        {COL_ULT_EXIT_PORT, IfcValue::UltExitPort},
        {COL_SRC_NETWORK_BNDRY, IfcValue::SrcBoundary},
        {COL_DST_NETWORK_BNDRY, IfcValue::DstBoundary},
        {COL_ULT_EXIT_NETWORK_BNDRY, IfcValue::UltExitBoundary},
        {COL_SRC_CONNECT_TYPE, IfcValue::SrcConnect},
        {COL_DST_CONNECT_TYPE, IfcValue::DstConnect},
        {COL_ULT_EXIT_CONNECT_TYPE, IfcValue::UltExitConnect},
        {COL_FLOW_FLAGS, IfcValue::Flags},
        {COL_INPUT_VRF, IfcValue::InputVrf},
        {COL_OUTPUT_VRF, IfcValue::OutputVrf},
        {COL_MEMBER_ID, IfcValue::MemberId}};
    std::map<std::string_view, std::pair<IfcValue, uint32_t>> known;  // by name, as Customs
    for (const auto& [name, v] : names) {
      auto [id, ok] = customColumns_->LookupColumn(name);
      if (ok) known.emplace(name, std::pair{v, id});
    }
    for (const auto& [name, e] : known) ifcColumns_.push_back(e);
  }
}

void FlowDecoder::appendIfcColumns(record::FLX& rec, const InterfaceInfo& ifc) const {
  record::Custom_List old = rec.Custom();
  const uint32_t n = old.Len();
  record::Custom_List list =
      record::NewCustomList(rec.Seg(), n + static_cast<uint32_t>(ifcColumns_.size()));
  for (uint32_t i = 0; i < n; i++) list.Set(i, old.At(i));
  uint32_t k = n;
  for (const auto& [what, id] : ifcColumns_) {
    record::Custom c = list.At(k++);
    c.SetId(id);
    record::CustomValue v = c.Value();
    switch (what) {
      case IfcValue::UltExitDevice:
        v.SetUint32Val(ifc.deviceId);
        break;
      case IfcValue::UltExitPort:
        v.SetUint32Val(ifc.snmpId);
        break;
      case IfcValue::SrcBoundary:
        v.SetUint32Val(ifc.srcNetClass);
        break;
      case IfcValue::DstBoundary:
        v.SetUint32Val(ifc.dstNetClass);
        break;
      case IfcValue::UltExitBoundary:
        v.SetUint32Val(ifc.ueNetClass);
        break;
      case IfcValue::SrcConnect:
        v.SetUint32Val(ifc.srcConnType);
        break;
      case IfcValue::DstConnect:
        v.SetUint32Val(ifc.dstConnType);
        break;
      case IfcValue::UltExitConnect:
        v.SetUint32Val(ifc.ueConnType);
        break;
      case IfcValue::Flags:
        v.SetUint32Val(ifc.flags);
        break;
      case IfcValue::InputVrf:
        v.SetUint64Val(ifc.inVrfId);
        break;
      case IfcValue::OutputVrf:
        v.SetUint64Val(ifc.outVrfId);
        break;
      case IfcValue::MemberId:
        v.SetUint32Val(deviceId_);
        break;
    }
  }
  rec.SetCustom(list);
}

std::unique_ptr<FlowDecoder> NewDecoder(DecoderArgs args, runtime::Logger& log) {
  return std::make_unique<FlowDecoder>(std::move(args), log);
}

runtime::Error FlowDecoder::Decode(record::FLX& rec) const {
  DecodeTally tally;
  runtime::Error err = Decode(rec, tally);
  Flush(tally);
  return err;
}

runtime::Error FlowDecoder::Decode(record::FLX& rec, DecodeTally& tally) const {
  if (!fixSampleRate(rec)) return ErrorBadRate;
  rec.SetSrcAs(0);
  rec.SetDstAs(0);
  setBGP(rec);
  setGeo(rec);
  setCustomColumns(rec, tally);
  verifyFlow(rec);
  return {};
}

void FlowDecoder::Flush(DecodeTally& tally) const {
  if (tally.missingMemberId > 0) missingMemberId_->Meter().Mark(tally.missingMemberId);
  tally = {};
}

bool FlowDecoder::fixSampleRate(record::FLX& rec) const {
  if (rec.SampleRate() == 0) rec.SetSampleRate(sampleRate_);
  if (rec.SampleRate() > maxSampleRate_) {
    sampleRateOverflows_->LogOncef(
        PREFIX, "received flow with invalid sample rate %d; configured rate is %d",
        rec.SampleRate(), sampleRate_);
    return false;
  }
  return true;
}

void FlowDecoder::setBGP(record::FLX& rec) const {
  const flow::CustomColumn* cols = customColumns_.get();
  if (bgp_ && (rec.Ipv4SrcAddr() != 0 || rec.Ipv4DstAddr() != 0)) {
    InterfaceVRF vrf;
    if (ifcResolver_ && !ifcResolver_->AnswersZeros())
      vrf = ifcResolver_->LookupInterfaceVRF(rec.InputPort(), rec.OutputPort());
    bgp_->SetFlowBGPFields(rec, cols, rec.Ipv4SrcAddr(), rec.Ipv4DstAddr(), vrf.inVrf, vrf.outVrf);
  }
  if (bgp6_ && (!rec.Ipv6SrcAddr().empty() || !rec.Ipv6DstAddr().empty())) {
    bgp6_->SetFlowBGP6Fields(rec, cols, rec.Ipv6SrcAddr(), rec.Ipv6DstAddr());
  }
}

namespace {
runtime::Result<NodeGeo> lookupGeo(const GeoTrees& geo, uint32_t ip4, record::Bytes ip6) {
  if (ip4 != 0) {
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    mapped[12] = static_cast<uint8_t>(ip4 >> 24);
    mapped[13] = static_cast<uint8_t>(ip4 >> 16);
    mapped[14] = static_cast<uint8_t>(ip4 >> 8);
    mapped[15] = static_cast<uint8_t>(ip4);
    return geo.SearchBestFromHostGeo(record::Bytes(mapped, 16));
  }
  return geo.SearchBestFromHostGeo(ip6);
}
}  // namespace

void FlowDecoder::setGeo(record::FLX& rec) const {
  if (!geo_) {
    if (rec.SrcGeo() == 0) rec.SetSrcGeo(DEFAULT_GEO_PACKED);
    if (rec.DstGeo() == 0) rec.SetDstGeo(DEFAULT_GEO_PACKED);
    return;
  }
  if (rec.SrcGeo() == 0 || rec.SrcGeo() == DEFAULT_GEO_PACKED) {
    auto r = lookupGeo(*geo_, rec.Ipv4SrcAddr(), rec.Ipv6SrcAddr());
    if (r.ok()) {
      rec.SetSrcGeo(r.value().country);
      rec.SetSrcGeoRegion(r.value().region);
      rec.SetSrcGeoCity(r.value().city);
    } else {
      rec.SetSrcGeo(DEFAULT_GEO_PACKED);
    }
  }
  if (rec.DstGeo() == 0 || rec.DstGeo() == DEFAULT_GEO_PACKED) {
    auto r = lookupGeo(*geo_, rec.Ipv4DstAddr(), rec.Ipv6DstAddr());
    if (r.ok()) {
      rec.SetDstGeo(r.value().country);
      rec.SetDstGeoRegion(r.value().region);
      rec.SetDstGeoCity(r.value().city);
    } else {
      rec.SetDstGeo(DEFAULT_GEO_PACKED);
    }
  }
}

void FlowDecoder::setCustomColumns(record::FLX& rec, DecodeTally& tally) const {
  InterfaceInfo ifc;
  if (ifcResolver_ && !ifcResolver_->AnswersZeros()) {
    ifc = ifcResolver_->LookupInterface(rec.Ipv4DstNextHop(), rec.Ipv6DstNextHop(),
                                        rec.DstNextHopAs(), rec.InputPort(), rec.OutputPort());
  }
  const bool ifcCols = ifc.okUE || ifc.okIC;
  const bool vlan = vlanMap_ && vlanMap_->Size() > 0;

  if (!memberIdCol_.second) {
    if (missingMemberId_->Logged()) {
      tally.missingMemberId++;  // what LogOncef does once it has logged, marked at Flush
    } else {
      missingMemberId_->LogOncef(PREFIX, "member_id not found in custom column lookup for %d",
                                 deviceId_);
    }
  }

  if (!ifcCols && !vlan) {
    // The common case: at most the member id, appended without a name map.
    if (!memberIdCol_.second) return;
    record::Custom_List old = rec.Custom();
    const uint32_t n = old.Len();
    record::Custom_List list = growInPlace(rec);
    if (list.Len() != n + 1) {
      // Copied into a new list; the old one stays behind, unreferenced.
      list = record::NewCustomList(rec.Seg(), n + 1);
      if (list.Len() != n + 1) return;  // a record too short to hold a list
      for (uint32_t i = 0; i < n; i++) list.Set(i, old.At(i));
    }
    record::Custom c = list.At(n);
    c.SetId(memberIdCol_.first);
    c.Value().SetUint32Val(deviceId_);
    rec.SetCustom(list);
    return;
  }

  if (!vlan) {
    // The interface lookup's columns alone: the ids resolved at construction, in name order.
    appendIfcColumns(rec, ifc);
    return;
  }

  Customs customs;
  if (ifcCols) {
    customs.Add(std::string(COL_ULT_EXIT_DEVICE_ID), ifc.deviceId);
    customs.Add(std::string(COL_ULT_EXIT_PORT), ifc.snmpId);
    customs.Add(std::string(COL_SRC_NETWORK_BNDRY), ifc.srcNetClass);
    customs.Add(std::string(COL_DST_NETWORK_BNDRY), ifc.dstNetClass);
    customs.Add(std::string(COL_ULT_EXIT_NETWORK_BNDRY), ifc.ueNetClass);
    customs.Add(std::string(COL_SRC_CONNECT_TYPE), ifc.srcConnType);
    customs.Add(std::string(COL_DST_CONNECT_TYPE), ifc.dstConnType);
    customs.Add(std::string(COL_ULT_EXIT_CONNECT_TYPE), ifc.ueConnType);
    customs.Add(std::string(COL_FLOW_FLAGS), ifc.flags);
    customs.Add(std::string(COL_INPUT_VRF), ifc.inVrfId);
    customs.Add(std::string(COL_OUTPUT_VRF), ifc.outVrfId);
  }
  if (memberIdCol_.second) customs.Add(std::string(COL_MEMBER_ID), deviceId_);

  if (vlan && extensibleCols_) {
    const auto& inCols = extensibleCols_->ColumnsByField(57000, 70);
    if (inCols.size() == 1) {
      uint32_t count = 0;
      if (auto id = vlanMap_->Lookup(rec.InputPort(), rec.VlanIn())) {
        customs.Add(inCols[0].ColumnName, rec.InputPort());
        rec.SetInputPort(*id);
        count = 1;
      }
      const auto& outCols = extensibleCols_->ColumnsByField(57000, 71);
      if (outCols.size() == 1) {
        if (auto id = vlanMap_->Lookup(rec.OutputPort(), rec.VlanOut())) {
          customs.Add(outCols[0].ColumnName, rec.OutputPort());
          rec.SetOutputPort(*id);
          count++;
        }
      }
      const auto& countCols = extensibleCols_->ColumnsByField(57000, 72);
      if (countCols.size() == 1) customs.Add(countCols[0].ColumnName, count);
    }
  }
  if (customs.Size() > 0) customs.Set(customColumns_.get(), rec);
}

void FlowDecoder::verifyFlow(record::FLX& rec) const {
  if (rec.Timestamp() == 0) rec.SetTimestamp(processStart);
  rec.SetDeviceId(deviceId_);
  if (rec.SampledPacketSize() == 0) {
    uint64_t pkts = rec.InPkts();
    if (pkts == 0) pkts = 1;
    rec.SetSampledPacketSize(static_cast<uint32_t>(rec.InBytes() / pkts));
  }
}

}  // namespace flx::client
