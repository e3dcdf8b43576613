#include "flow/sflow.h"

#include <arpa/inet.h>
#include <endian.h>

#include <cstring>

#include "flow/dscp.h"
#include "runtime/format.h"

namespace flx::flow {

using namespace sflow;  // the decoder's record kinds and flags

using runtime::Level;

namespace {

std::string dottedId(std::string_view clientId) {
  std::string s(clientId);
  for (char& c : s) {
    if (c == ':') c = '.';
  }
  return s;
}

// The flow samples the client cannot use, by SFLSampleDrop kind: meter name and what the
// once-logged line says of them. The non-IP kind has its own counter (the decoder's warning).
struct SampleDropKind {
  const char* meter;
  const char* why;
};
constexpr SampleDropKind SAMPLE_DROPS[SFL_DROP_KINDS] = {
    {"SflowNoHeaderDrops",
     "it has no sampled header (its packet only as an IPv4 or IPv6 record, or none)"},
    {"SflowShortHeaderDrops", "its sampled header ends before its link-layer or IP header does"},
    {"SflowUnsupportedHeaderDrops",
     "its sampled header is of a protocol or link layer the client does not read"},
    {nullptr, nullptr},  // SFL_DROP_NOT_IP: SflowNonIP
    {"SflowBadIPHeaderDrops", "its sampled header announces IP but holds no IPv4 or IPv6 header"},
};

// The agent address of a datagram, for its lines.
std::string agentText(const SFLAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (a.type) {
    case SFLADDRESSTYPE_IP_V4:
      return inet_ntop(AF_INET, a.address, buf, sizeof buf) ? buf : "?";
    case SFLADDRESSTYPE_IP_V6:
      return inet_ntop(AF_INET6, a.address, buf, sizeof buf) ? buf : "?";
    case SFLADDRESSTYPE_UNDEFINED:
      return "(undefined)";
    default:
      return runtime::Sprintf("(of address type %d)", a.type);
  }
}

constexpr const char* MPLS_METER_PREFIX[] = {
    "client_SflowMplsMatchesNoHeader.", "client_SflowMplsMatchesNoExtended.",
    "client_SflowMplsMatchesBoth.",     "client_SflowMplsMatchesIn.",
    "client_SflowMplsMatchesOut.",      "client_SflowMplsMatchesNeither.",
};

}  // namespace

uint64_t get_mac_address(const uint8_t* m) {
  // The six bytes big-endian, read as four and two.
  uint32_t hi;
  uint16_t lo;
  std::memcpy(&hi, m, 4);
  std::memcpy(&lo, m + 4, 2);
  return uint64_t{be32toh(hi)} << 16 | be16toh(lo);
}

uint32_t get_sflow_ipv4_address(const SFLAddress& a) {
  if (a.type != SFLADDRESSTYPE_UNDEFINED && a.type != SFLADDRESSTYPE_IP_V4) return 0;
  const uint8_t* p = a.address;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

const uint8_t* get_sflow_ipv6_address(const SFLAddress& a) {
  return a.type == SFLADDRESSTYPE_IP_V6 ? a.address : nullptr;
}

bool mplsCompare(const uint32_t* a, const uint32_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

uint32_t sflowBitfield(uint32_t entry, uint8_t low, uint8_t high) {
  if (high == 0 || high > 32) return 0;
  uint32_t v = low >= 32 ? 0 : entry & (~uint32_t{0} >> low);
  return high == 32 ? v : v >> (32 - high);
}

Sflow::Sflow(runtime::Logger& log, std::string clientId,
             std::shared_ptr<const CustomColumn> customCols,
             std::shared_ptr<const ExtensibleColumnSet> extensibleCols, SflowOptions opts)
    : clientId_(std::move(clientId)),
      customCols_(std::move(customCols)),
      extensibleCols_(std::move(extensibleCols)),
      registry_(opts.registry),
      sink_(opts.sink ? std::move(opts.sink) : LoggerSink(log)),
      mispad_("SflowMispaddedMessage", clientId_, Level::Error, &sink_, registry_),
      unknownElement_("SflowUnknownElements", clientId_, Level::Info, &sink_, registry_),
      badPacket_("SflowBadPacket", clientId_, Level::Info, &sink_, registry_),
      nonIP_("SflowNonIP", clientId_, Level::Info, &sink_, registry_),
      mplsTunnel_("SflowMplsTunnel", clientId_, Level::Info, &sink_, registry_),
      mplsVC_("SflowMplsVC", clientId_, Level::Info, &sink_, registry_),
      mplsFTN_("SflowMplsFTN", clientId_, Level::Info, &sink_, registry_),
      mplsLDPFEC_("SflowMplsLDPFEC", clientId_, Level::Info, &sink_, registry_),
      unknownCustom_("SflowUnknownCustoms", clientId_, Level::Info, &sink_, registry_),
      badPacketSamples_("SflowBadPacketSampleDrops", clientId_, Level::Warn, &sink_, registry_),
      unreadSamples_("SflowBadPacketUnreadSamples", clientId_, Level::Warn, &sink_, registry_),
      skippedSamples_("SflowSkippedSamples", clientId_, Level::Info, &sink_, registry_),
      lengthMismatch_("SflowSampleLengthMismatches", clientId_, Level::Warn, &sink_, registry_) {
  skippedSamples_.MarkLogged();  // their lines are written per sample type and agent
  lengthMismatch_.MarkLogged();
  for (uint32_t k = 0; k < SFL_DROP_KINDS; k++) {
    if (SAMPLE_DROPS[k].meter) {
      sampleDrops_[k] =
          OnceCounter(SAMPLE_DROPS[k].meter, clientId_, Level::Warn, &sink_, registry_);
    }
  }
  std::string id = dottedId(clientId_);
  for (const char* prefix : MPLS_METER_PREFIX) {
    mplsMeters_.push_back(std::make_unique<metrics::DeferredMeter>(prefix + id, registry_));
  }
  columns_.reserve(8);
}

runtime::Result<std::unique_ptr<Sflow>> NewSflow(
    runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
    std::shared_ptr<const ExtensibleColumnSet> extensibleCols, SflowOptions opts) {
  return std::make_unique<Sflow>(log, std::move(clientId), std::move(customCols),
                                 std::move(extensibleCols), std::move(opts));
}

DecodeResult Sflow::Decode(std::span<const uint8_t> datagram, ClientFlowControl*) {
  flxs_.clear();
  pending_ = false;
  DecodeResult res;
  res.ok = read(datagram);
  if (res.ok) res.records = std::move(flxs_);
  flxs_ = {};
  return res;
}

bool Sflow::DecodeInto(std::span<const uint8_t> datagram, ClientFlowControl*, RecordSink& sink) {
  pendingCount_ = 0;
  pending_ = true;
  const bool ok = read(datagram);
  pending_ = false;
  if (!ok) return false;
  for (size_t i = 0; i < pendingCount_; i++) {
    const Pending& p = samples_[i];
    record::FLX r = sink.Take();
    if (r.IsValid()) fill(r, p.sample, p.entries);
    sink.Keep();
  }
  return true;
}

bool Sflow::read(std::span<const uint8_t> datagram) {
  decodeOK_ = true;
  unread_ = 0;
  // An empty datagram is reported by the decoder as an end of stream at byte 4.
  // A bad datagram was reported through its error callback, which counted it and cleared
  // decodeOK_; the error returned names it on the line of the samples that go with it.
  const runtime::Error err = sflow_decode(datagram, *this);
  if (!decodeOK_) {
    const size_t lost = pending_ ? pendingCount_ : flxs_.size();
    if (lost > 0) {
      badPacketSamples_.HitN(int64_t(lost), [&] {
        return runtime::Sprintf(
            "Dropping %d sFlow flow samples read before their datagram failed (%v): a datagram "
            "that fails yields no records",
            lost, err);
      });
    }
    if (unread_ > 0) {
      unreadSamples_.HitN(int64_t(unread_), [&] {
        return runtime::Sprintf(
            "Dropping %d of the %d samples announced by an sFlow datagram from agent %s: it "
            "failed (%v) before they were read",
            unread_, announced_, agentText(unreadAgent_), err);
      });
    }
  }
  for (OnceCounter* c : {&mispad_, &unknownElement_, &badPacket_, &nonIP_, &mplsTunnel_, &mplsVC_,
                         &mplsFTN_, &mplsLDPFEC_, &unknownCustom_, &badPacketSamples_,
                         &unreadSamples_, &skippedSamples_, &lengthMismatch_}) {
    c->Flush();
  }
  for (OnceCounter& c : sampleDrops_) c.Flush();
  for (int i = 0; i < MPLS_METERS; i++) {
    if (mplsPending_[i] > 0) mplsMeters_[i]->Mark(mplsPending_[i]);
    mplsPending_[i] = 0;
  }
  return decodeOK_;
}

// Errors drop the whole datagram; their line is logged once in the adaptor's life and every one
// is counted, so a sender of bad datagrams cannot fill the log.
void Sflow::callback_sflow_bad_packet_IDump(std::string_view fmt, uint32_t at,
                                            std::string_view dump) {
  decodeOK_ = false;
  badPacket_.Hit([&] { return runtime::Sprintf(fmt, at) + runtime::Sprintf(": %s", dump); });
}

void Sflow::callback_sflow_bad_packet_IIIDump(std::string_view fmt, uint32_t skip, uint32_t at,
                                              uint32_t len, std::string_view dump) {
  decodeOK_ = false;
  badPacket_.Hit(
      [&] { return runtime::Sprintf(fmt, skip, at, len) + runtime::Sprintf(": %s", dump); });
}

void Sflow::callback_sflow_mispad_IIIDump(std::string_view fmt, uint32_t skip, uint32_t at,
                                          uint32_t len, std::string_view dump) {
  decodeOK_ = false;
  mispad_.Hit(
      [&] { return runtime::Sprintf(fmt, skip, at, len) + runtime::Sprintf(": %s", dump); });
}

void Sflow::callback_sflow_bad_packet_SII(std::string_view fmt, std::string_view desc,
                                          uint32_t expected, uint32_t found) {
  decodeOK_ = false;
  badPacket_.Hit([&] { return runtime::Sprintf(fmt, desc, expected, found); });
}

void Sflow::callback_sflow_bad_packet_SS(std::string_view fmt, std::string_view reason,
                                         std::string_view dump) {
  decodeOK_ = false;
  badPacket_.Hit([&] { return runtime::Sprintf(fmt, reason, dump); });
}

void Sflow::callback_sflow_bad_packet_II(std::string_view fmt, uint32_t done, uint32_t announced) {
  decodeOK_ = false;
  badPacket_.Hit([&] { return runtime::Sprintf(fmt, done, announced); });
}

void Sflow::callback_sflow_mispad_SIIDump(std::string_view fmt, std::string_view tag, uint32_t at,
                                          uint32_t index, std::string_view dump) {
  decodeOK_ = false;
  mispad_.Hit(
      [&] { return runtime::Sprintf(fmt, tag, at, index) + runtime::Sprintf(": %s", dump); });
}

void Sflow::callback_sflow_unknown_warning(std::string_view fmt, std::string_view desc,
                                           std::string_view tag, uint32_t len) {
  unknownElement_.Hit(
      [&] { return "unrecognized sflow element: " + runtime::Sprintf(fmt, desc, tag, len); });
}

void Sflow::callback_sflow_non_ip_warning(uint32_t ethType, std::string_view dump) {
  nonIP_.Hit([&] {
    return runtime::Sprintf("Received an ether frame with non-IP content, ethtype %d: %s ", ethType,
                            dump);
  });
}

void Sflow::callback_sflow_mpls_tunnel() {
  mplsTunnel_.Hit([] { return std::string("Received an extended mpls tunnel struct"); });
}
void Sflow::callback_sflow_mpls_vc() {
  mplsVC_.Hit([] { return std::string("Received an extended mpls vc struct"); });
}
void Sflow::callback_sflow_mpls_ftn() {
  mplsFTN_.Hit([] { return std::string("Received an extended mpls ftn struct"); });
}
void Sflow::callback_sflow_mpls_ldp_fec() {
  mplsLDPFEC_.Hit([] { return std::string("Received an extended mpls ldp fec struct"); });
}

// A flow sample without IP the client reads: counted by kind, the first of each kind logged.
// Non-IP Ethernet frames were counted by the decoder's warning already.
void Sflow::callback_sflow_sample_dropped(SFLSampleDrop kind, const SFSample& s) {
  if (kind >= SFL_DROP_KINDS || !SAMPLE_DROPS[kind].meter) return;
  sampleDrops_[kind].Hit([&] {
    return runtime::Sprintf(
        "Dropping sFlow flow samples: %s (sampled header of %d bytes, header protocol %d)",
        SAMPLE_DROPS[kind].why, s.headerLen, s.headerProtocol);
  });
}

bool Sflow::sourceLines::First(uint32_t sampleType, const SFLAddress& agent) {
  for (size_t i = 0; i < n_; i++) {
    const key& k = seen_[i];
    if (k.sampleType == sampleType && k.agent.type == agent.type &&
        std::memcmp(k.agent.address, agent.address, sizeof agent.address) == 0) {
      return false;
    }
  }
  if (n_ == SOURCE_LINES) return false;
  seen_[n_++] = key{sampleType, agent};
  return true;
}

bool Sflow::sourceLines::FirstOverflow() {
  if (n_ < SOURCE_LINES || overflowed_) return false;
  overflowed_ = true;
  return true;
}

template <typename F>
void Sflow::hitPerSource(OnceCounter& c, sourceLines& lines, uint32_t sampleType,
                         const SFLAddress& agent, F&& line) {
  c.Hit([] { return std::string(); });  // counted; its own line is never written
  if (lines.First(sampleType, agent)) {
    if (sink_) sink_(c.LineLevel(), runtime::LOG_PREFIX, line());
  } else if (lines.FirstOverflow()) {
    if (sink_) {
      sink_(c.LineLevel(), runtime::LOG_PREFIX,
            runtime::Sprintf("%s: more than %d sample types and agents were logged; further ones "
                             "are counted, not logged",
                             c.MeterName(), SOURCE_LINES));
    }
  }
}

// The type is not read here: the sample is stepped over and the samples around it are read.
void Sflow::callback_sflow_sample_skipped(const SFSample& s, uint32_t len,
                                          const SFLAddress& agent) {
  hitPerSource(skippedSamples_, skippedLines_, s.sampleType, agent, [&] {
    return runtime::Sprintf(
        "Skipping sFlow samples of sample-type %s from agent %s: the client does not read that "
        "type (this one: %d bytes); the samples around them are read",
        sflow_tag_text(s.sampleType), agentText(agent), len);
  });
}

// The records are kept; the next sample is read at the declared length.
void Sflow::callback_sflow_sample_length_mismatch(const SFSample& s, std::string_view desc,
                                                  uint32_t declared, uint32_t found,
                                                  const SFLAddress& agent) {
  hitPerSource(lengthMismatch_, mismatchLines_, s.sampleType, agent, [&] {
    return runtime::Sprintf(
        "sFlow %s of sample-type %s from agent %s declares %d bytes but its records end after "
        "%d: its records are kept and the next sample is read at its declared length",
        desc, sflow_tag_text(s.sampleType), agentText(agent), declared, found);
  });
}

// Counted (with the line) once the datagram's error is known.
void Sflow::callback_sflow_samples_unread(uint32_t unread, uint32_t announced,
                                          const SFLAddress& agent) {
  unread_ = unread;
  announced_ = announced;
  unreadAgent_ = agent;
}

int Sflow::callback_sflow_sample(const SFSample& s) {
  if (pending_) {
    // The elements are reused from datagram to datagram: nothing is zeroed or allocated again.
    if (pendingCount_ == samples_.size()) samples_.emplace_back();
    Pending& p = samples_[pendingCount_++];
    p.sample = s;
    entriesOf(s, p.entries);
    return 0;
  }
  record::Record r = record::NewFLX();
  setSFlowToFLX(r, s);
  flxs_.push_back(std::move(r));
  return 0;
}

void Sflow::collect(std::string_view name, uint32_t v) {
  for (auto& c : columns_) {
    if (c.first == name) {
      c.second = v;
      return;
    }
  }
  columns_.emplace_back(name, v);
}

void Sflow::collectLabel(uint16_t element, uint32_t entry) {
  if (!extensibleCols_) return;
  for (const ExtensibleColumn& col : extensibleCols_->ColumnsByField(0, element)) {
    collect(col.ColumnName, col.Bitfield ? sflowBitfield(entry, col.Low, col.High) : entry);
  }
}

void Sflow::markMpls(const SFSample& s) {
  if (s.mpls_ext_exists) {
    if (s.mpls_labels[0] != 0) {
      bool in = mplsCompare(s.mpls_labels, s.in_stack);
      bool out = mplsCompare(s.mpls_labels, s.out_stack);
      mplsPending_[in && out ? BOTH : in ? IN : out ? OUT : NEITHER]++;
    } else {
      mplsPending_[NO_HEADER]++;
    }
  } else if (s.mpls_labels[0] != 0) {
    mplsPending_[NO_EXTENDED]++;
  }
}

void Sflow::setSFlowToFLX(record::FLX& r, const SFSample& s) {
  Entries e;
  entriesOf(s, e);
  fill(r, s, e);
}

void Sflow::entriesOf(const SFSample& s, Entries& out) {
  columns_.clear();
  if (uint32_t dscp = TosToDscp(s.dcd_ipTos & 0xFF).value_or(0); dscp != 0 && s.dcd_ipTos <= 0xFF) {
    collect("dscp", dscp);
  }
  if (s.mpls_labels[0] != 0) collectLabel(70, s.mpls_labels[0]);
  if (s.mpls_labels[1] != 0) collectLabel(71, s.mpls_labels[1]);
  if (s.extended_data_tag & SASAMPLE_EXTENDED_DATA_TCP_INFO) {
    collect("RETRANSMITTED_OUT_PKTS", s.retrans);
    // Microseconds to milliseconds, rounded; in 64 bits so that times near 2^32 us do not wrap.
    collect("CLIENT_NW_LATENCY_MS", static_cast<uint32_t>((uint64_t{s.rtt} + 500) / 1000));
  }
  markMpls(s);

  // Only columns the device has get an entry: an entry with column id 0 would reach the servers
  // as garbage.
  out.count = 0;
  for (const auto& [name, v] : columns_) {
    auto [id, ok] = customCols_ ? customCols_->LookupColumn(name) : std::pair<uint32_t, bool>{};
    if (!ok) {
      unknownCustom_.Hit([&] { return runtime::Sprintf("missing custom column %s", name); });
      continue;
    }
    if (out.count < std::size(out.ids)) out.ids[out.count++] = {id, v};
  }
}

void Sflow::fill(record::FLX& r, const SFSample& s, const Entries& e) {
  r.SetProtocol(s.dcd_ipProtocol);
  r.SetTos(s.dcd_ipTos);
  r.SetTcpFlags(s.dcd_tcpFlags);
  uint32_t src = get_sflow_ipv4_address(s.ipsrc);
  r.SetIpv4SrcAddr(src);
  if (src == 0) {
    if (const uint8_t* a = get_sflow_ipv6_address(s.ipsrc)) r.SetIpv6SrcAddr({a, 16});
  }
  uint32_t dst = get_sflow_ipv4_address(s.ipdst);
  r.SetIpv4DstAddr(dst);
  if (dst == 0) {
    if (const uint8_t* a = get_sflow_ipv6_address(s.ipdst)) r.SetIpv6DstAddr({a, 16});
  }
  r.SetL4SrcPort(s.dcd_sport);
  r.SetL4DstPort(s.dcd_dport);
  r.SetInBytes(s.sampledPacketSize);
  r.SetInPkts(1);
  r.SetVlanIn(s.in_vlan);
  r.SetVlanOut(s.out_vlan);
  r.SetSampledPacketSize(s.sampledPacketSize);
  r.SetHeaderLen(uint32_t(s.headerLen));
  r.SetIpSize(s.sampledPacketSize);
  // Only an ifIndex is an interface: a drop reason or a number of interfaces posts none.
  r.SetInputPort(s.inputPortFormat == SFL_PORT_IFINDEX ? s.inputPort : 0);
  r.SetOutputPort(s.outputPortFormat == SFL_PORT_IFINDEX ? s.outputPort : 0);
  if (s.srcMask <= 32) {
    r.SetSrcRoutePrefix(src & PrefixMask4(s.srcMask));
    r.SetSrcRouteLength(uint8_t(s.srcMask));
  }
  if (s.dstMask <= 32) {
    r.SetDstRoutePrefix(dst & PrefixMask4(s.dstMask));
    r.SetDstRouteLength(uint8_t(s.dstMask));
  }
  r.SetSrcEthMac(get_mac_address(s.eth_src));
  r.SetDstEthMac(get_mac_address(s.eth_dst));
  r.SetSampleRate(s.meanSkipCount);

  record::Custom_List list = record::NewCustomList(r.Seg(), e.count);
  for (uint32_t i = 0; i < e.count; i++) {
    record::Custom c = list.At(i);
    c.SetId(e.ids[i].first);
    c.Value().SetUint32Val(e.ids[i].second);
  }
  r.SetCustom(list);
}

}  // namespace flx::flow
