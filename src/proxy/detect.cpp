#include "proxy/detect.h"

#include <vector>

#include "control/control.h"
#include "record/batch.h"
#include "runtime/format.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

// Log lines show at most this much of a packet.
constexpr size_t SHOWN_BYTES = 128;

uint16_t be16(std::span<const uint8_t> p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
uint32_t be32(std::span<const uint8_t> p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// The packet as Go prints a byte slice ("[1 2 3]"), cut at SHOWN_BYTES.
std::string shown(std::span<const uint8_t> p) {
  std::string s = "[";
  size_t n = std::min(p.size(), SHOWN_BYTES);
  for (size_t i = 0; i < n; i++) {
    if (i) s += ' ';
    runtime::Appendf(s, "%d", p[i]);
  }
  if (p.size() > n) s += " ...";
  s += ']';
  return s;
}

class NullCounter final : public FlowCounter {
 public:
  FlowCount CountFlows(std::span<const uint8_t>) override { return {0, SAMPLE}; }
};

class ProtobufCounter final : public FlowCounter {
 public:
  FlowCount CountFlows(std::span<const uint8_t>) override { return {1, SAMPLE}; }
};

class V5Counter final : public FlowCounter {
 public:
  FlowCount CountFlows(std::span<const uint8_t> p) override {
    if (p.size() < 4 || be16(p, 0) != 5) return {0, INVALID};
    uint16_t n = be16(p, 2);
    if (n < 1 || n > 30) return {0, INVALID};
    return {n, SAMPLE};
  }
};

class SFlowCounter final : public FlowCounter {
 public:
  SFlowCounter(runtime::Logger& log, const std::string& id, metrics::Registry* reg)
      : badCount_(metrics::NewLogOnce("proxy_", "SflowCountTooHigh", id,
                                      metrics::LogFuncOf(log, runtime::Level::Error), reg)) {}
  ~SFlowCounter() override { badCount_->Unregister(); }
  FlowCount CountFlows(std::span<const uint8_t> p) override {
    if (p.size() < 8 || be32(p, 0) != 5) return {0, INVALID};
    uint32_t at = be32(p, 4);
    size_t off;
    if (at == 1)
      off = 24;
    else if (at == 2)
      off = 36;
    else
      return {0, INVALID};
    if (p.size() < off + 4) return {0, INVALID};
    uint32_t n = be32(p, off);
    if (n > MAX_SFLOW_SAMPLES) {
      badCount_->LogOncef(LOG_PREFIX, "sflow flow-counter received a packet with count %d: %v", n,
                          shown(p));
      return {0, INVALID};
    }
    return {n, SAMPLE};
  }

 private:
  std::shared_ptr<metrics::LogOnce> badCount_;
};

class MvflowCounter final : public FlowCounter {
 public:
  FlowCount CountFlows(std::span<const uint8_t> p) override {
    if (p.empty()) return {0, INVALID};
    if ((p.front() == '{' && p.back() == '}') || (p.front() == '[' && p.back() == ']'))
      return {0, SAMPLE};
    if (p.size() <= 80) return {0, INVALID};
    auto b = record::ReadBatch(p.subspan(80), /*packed=*/true);
    if (!b.ok()) return {0, INVALID};
    return {b->Records().Len(), SAMPLE};
  }
};

}  // namespace

DetectResult detectFlowType(std::span<const uint8_t> p, runtime::Logger& log,
                            const std::string& name) {
  if (p.size() < 5) return {"unknown", false};
  uint16_t v = be16(p, 0), w = be16(p, 2);
  switch (v) {
    case 5:
      return {"netflow.v5", true};
    case 9:
      return {"netflow.v9", true};
    case 10:
      return {"ipfix", true};
    case 21:
      return {"internal", true};
    default:
      break;
  }
  if (v == 0 && w == 5) return {"sflow", true};
  if (v == 0 && w >= 1 && w <= 4) {
    log.Infof(LOG_PREFIX, "Unexpected flow type from %s, but probably sflow v%d: %v", name, w,
              shown(p));
    return {"sflow", false};
  }
  if (p[0] == '0') return {"probably snmp", false};
  if (p[0] == '<' && (p[2] == '>' || p[3] == '>' || p[4] == '>')) return {"syslog", true};
  if ((p.front() == '{' && p.back() == '}') || (p.front() == '[' && p.back() == ']'))
    return {"json", true};
  if (p[0] == 0) return {"unknown", false};
  if (p[0] == control::PREFIX[0] || p[1] == control::PREFIX[1]) return {"unknown", false};
  return {"protobuf", true};
}

FlowTypeResult GetFlowType(const std::string& configured, std::span<const uint8_t> pkt, bool isHTTP,
                           runtime::Logger& log, const std::string& clientId) {
  if (isHTTP) return {"mvflow", false, {}};
  DetectResult d = detectFlowType(pkt, log, clientId);
  if (configured.empty() || configured == "auto") {
    if (d.sure) return {d.type, true, {}};
    return {"", false,
            runtime::Errorf("CUS: Unrecognized flow type for auto-detect device %s: %s, %v",
                            clientId, d.type, shown(pkt))};
  }
  auto family = [](const std::string& t) { return t == "ipfix" ? std::string("netflow.v9") : t; };
  if (!d.sure) {
    log.Infof(LOG_PREFIX,
              "CUS: Unrecognized flow type from %s: configured as %s, looks like %s: %v", clientId,
              configured, d.type, shown(pkt));
  } else if (family(d.type) != family(configured)) {
    log.Infof(LOG_PREFIX,
              "CUS: flow type misconfigured for %s: configured as %s, but appears to be %s.",
              clientId, configured, d.type);
  }
  return {configured, false, {}};
}

std::unique_ptr<FlowCounter> NewFlowCounter(const std::string& t, runtime::Logger& log,
                                            const std::string& logID, metrics::Registry* reg) {
  if (t == "ipfix" || t == "netflow.v9") return std::make_unique<IPFixCounter>(log, logID, reg);
  if (t == "netflow.v5") return std::make_unique<V5Counter>();
  if (t == "sflow") return std::make_unique<SFlowCounter>(log, logID, reg);
  if (t == "mvflow") return std::make_unique<MvflowCounter>();
  if (t == "protobuf") return std::make_unique<ProtobufCounter>();
  return std::make_unique<NullCounter>();
}

bool IpfixLenInconsistent(std::span<const uint8_t> p) {
  if (p.size() < 13 || be16(p, 0) != 10) return false;
  uint16_t msgLen = be16(p, 2);
  return msgLen != p.size() && msgLen > 20;
}

void QuickIpfixLenCheck(const SourceAddr& from, std::span<const uint8_t> p, runtime::Logger& log,
                        std::string_view location) {
  if (!IpfixLenInconsistent(p)) return;
  log.Infof(LOG_PREFIX,
            "ipfix packet from %v with inconsistent length at point %s: in-msg length is %d, "
            "packet length is %d, sequence-id is %d",
            from.String(), location, be16(p, 2), p.size(), be32(p, 8));
}

IPFixCounter::IPFixCounter(runtime::Logger& log, const std::string& logID, metrics::Registry* reg)
    : log_(log), logID_(logID) {
  auto once = [&](const char* name) {
    return metrics::NewLogOnce("proxy_", name, logID, metrics::LogFuncOf(log, runtime::Level::Warn),
                               reg);
  };
  incompleteSet_ = once("IpfixSetTooShort");
  badSetid_ = once("IpfixUndefinedSetID");
  truncatedTemplate_ = once("IpfixTruncatedTemplate");
  variableTemplate_ = once("IpfixVariableLengthTemplate");
  zeroTemplate_ = once("IpfixZeroLengthTemplate");
  domainCap_ = once("IpfixObservationDomainCap");
  templateCap_ = once("IpfixTemplateCap");
  longTemplate_ = once("IpfixTemplateTooLong");
}

IPFixCounter::~IPFixCounter() {
  for (auto* o : {&incompleteSet_, &badSetid_, &truncatedTemplate_, &variableTemplate_,
                  &zeroTemplate_, &domainCap_, &templateCap_, &longTemplate_})
    (*o)->Unregister();
}

void IPFixCounter::learn(Domain& d, bool stored, std::span<const uint8_t> body, uint16_t version,
                         bool options, std::span<const uint8_t> pkt) {
  const size_t hdr = options ? 6 : 4;
  size_t at = 0;
  while (body.size() - at >= hdr) {
    uint16_t id = be16(body, at);
    uint32_t fields;
    if (options && version == 9)
      fields = (uint32_t(be16(body, at + 2)) + be16(body, at + 4)) / 4;
    else
      fields = be16(body, at + 2);
    at += hdr;
    uint32_t len = 0;  // fields add up past 16 bits in a hostile template
    for (uint32_t f = 0; f < fields; f++) {
      if (body.size() - at < 4) {
        truncatedTemplate_->LogOncef(LOG_PREFIX,
                                     "ipfix template definition %d truncated on %dth field: %v", id,
                                     f, shown(pkt));
        return;
      }
      uint16_t elem = be16(body, at), flen = be16(body, at + 2);
      at += 4;
      if (version == 10 && flen == 65535) {
        variableTemplate_->LogOncef(
            LOG_PREFIX, "ipfix template definition %d contains a variable-length field %d: %v", id,
            elem, shown(pkt));
        flen = 0;
      }
      if (version == 10 && (elem & 0x8000)) {
        if (body.size() - at < 4) {
          truncatedTemplate_->LogOncef(
              LOG_PREFIX,
              "ipfix template definition %d truncated on %dth field (enterprise id): %v", id, f,
              shown(pkt));
          return;
        }
        at += 4;
      }
      len += flen;
    }
    if (len == 0) {
      zeroTemplate_->LogOncef(LOG_PREFIX, "ipfix template definition %d has zero length: %v", id,
                              shown(pkt));
      continue;
    }
    // No set can hold a record longer than its 65535 bytes less the set header: such a template
    // describes nothing that can be counted.
    if (len > MAX_RECORD_LEN) {
      longTemplate_->LogOncef(LOG_PREFIX,
                              "ipfix template definition %d describes a record of %d bytes, longer "
                              "than any set: %v",
                              id, len, shown(pkt));
      continue;
    }
    if (!stored) continue;
    auto it = d.find(id);
    if (it == d.end() && d.size() >= MAX_TEMPLATES_PER_DOMAIN) {
      templateCap_->LogOncef(LOG_PREFIX, "%s: more than %d templates in one observation domain",
                             logID_, MAX_TEMPLATES_PER_DOMAIN);
      continue;
    }
    d[id] = TemplateInfo{uint16_t(len), options};
  }
}

FlowCount IPFixCounter::CountFlows(std::span<const uint8_t> p) { return count(p, true); }

uint64_t IPFixCounter::FlowsOf(std::span<const uint8_t> p) { return count(p, false).flows; }

FlowCount IPFixCounter::count(std::span<const uint8_t> p, bool keep) {
  if (p.size() < 4) return {0, INVALID};
  uint16_t version = be16(p, 0);
  size_t hdr;
  uint32_t domainId;
  if (version == 9) {
    if (p.size() < 20) return {0, INVALID};
    hdr = 20;
    domainId = be32(p, 16);
  } else if (version == 10) {
    if (p.size() < 16) return {0, INVALID};
    hdr = 16;
    domainId = be32(p, 12);
  } else {
    return {0, INVALID};
  }
  Domain scratch;
  Domain* d;
  const Domain* kept = nullptr;  // read after d (a packet counted without keeping anything)
  bool stored = true;
  auto it = domains_.find(domainId);
  if (!keep) {
    d = &scratch;
    if (it != domains_.end()) kept = &it->second;
  } else if (it != domains_.end()) {
    d = &it->second;
  } else if (domains_.size() < MAX_OBSERVATION_DOMAINS) {
    d = &domains_[domainId];
  } else {
    domainCap_->LogOncef(LOG_PREFIX, "%s: more than %d observation domains; domain %d not kept",
                         logID_, MAX_OBSERVATION_DOMAINS, domainId);
    d = &scratch;
    stored = false;
  }
  FlowCount out{0, FALLBACK};
  size_t at = hdr;
  for (int i = 0; p.size() - at > 4; i++) {
    uint16_t id = be16(p, at), len = be16(p, at + 2);
    size_t remaining = p.size() - at;
    if (len > remaining) {
      incompleteSet_->LogOncef(LOG_PREFIX, "%s: incomplete ipfix set %d: (%d, %d) %v", logID_, i,
                               len, remaining, shown(p));
      break;
    }
    if (len < 4) {
      incompleteSet_->LogOncef(LOG_PREFIX, "%s: ipfix set %d too short for its header: (%d, %d) %v",
                               logID_, i, len, remaining, shown(p));
      break;
    }
    auto body = p.subspan(at + 4, len - 4);
    if (id == 0 || id == 2) {
      learn(*d, stored, body, version, false, p);
      out.when = MUST_SEND;
    } else if (id == 1 || id == 3) {
      learn(*d, stored, body, version, true, p);
      out.when = MUST_SEND;
    } else if (id < 256) {
      badSetid_->LogOncef(LOG_PREFIX, "%s: ipfix set %d has undefined setid %d: %v", logID_, i, id,
                          shown(p));
    } else {
      const TemplateInfo* t = nullptr;
      if (auto f = d->find(id); f != d->end())
        t = &f->second;
      else if (kept)
        if (auto k = kept->find(id); k != kept->end()) t = &k->second;
      if (!t) {
        log_.Debugf(LOG_PREFIX, "%s: ipfix data set %d received before template", logID_, id);
      } else if (t->options) {
        out.when = MUST_SEND;
      } else {
        out.flows += len / t->len;
        if (out.when == FALLBACK) out.when = SAMPLE;
      }
    }
    at += len;
  }
  return out;
}

}  // namespace flx::proxy
