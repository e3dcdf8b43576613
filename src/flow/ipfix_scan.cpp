#include "flow/ipfix_adaptor.h"

namespace flx::flow {

namespace {

uint16_t be16At(std::span<const uint8_t> b, size_t at) {
  return uint16_t((uint16_t(b[at]) << 8) | b[at + 1]);
}
uint32_t be32At(std::span<const uint8_t> b, size_t at) {
  return (uint32_t(be16At(b, at)) << 16) | be16At(b, at + 2);
}

}  // namespace

bool TemplateScan::noteTemplates(uint16_t version, uint32_t domain, bool options,
                                 std::span<const uint8_t> body) {
  size_t at = 0;
  // Records until what is left is too short for one (padding).
  while (body.size() - at >= 4) {
    const uint16_t id = be16At(body, at);
    size_t len = 0;
    if (version == 9 && options) {
      if (body.size() - at < 6) return false;
      len = 6 + size_t(be16At(body, at + 2)) + be16At(body, at + 4);
    } else {
      const size_t count = be16At(body, at + 2);
      size_t p = at + (version == 10 && options ? 6 : 4);
      if (p > body.size()) return false;
      for (size_t i = 0; i < count; i++) {
        if (body.size() - p < 4) return false;
        const bool enterprise = version == 10 && (body[p] & 0x80) != 0;
        p += enterprise ? 8 : 4;
        if (p > body.size()) return false;
      }
      len = p - at;
      if (count == 0) {
        plain_.erase(key(version, domain, id));  // withdrawn
        at += len;
        continue;
      }
    }
    if (len > body.size() - at) return false;
    if (id < 256) return false;
    if (options) {
      plain_.erase(key(version, domain, id));
    } else {
      plain_.insert(key(version, domain, id));
    }
    at += len;
  }
  return true;
}

bool TemplateScan::Teaches(std::span<const uint8_t> d) {
  if (d.size() < 4) return true;
  const uint16_t version = be16At(d, 0);
  size_t at = 0;
  uint32_t domain = 0;
  size_t end = d.size();
  if (version == 9) {
    if (d.size() < 20) return true;
    domain = be32At(d, 16);
    at = 20;
  } else if (version == 10) {
    if (d.size() < 16) return true;
    const size_t len = be16At(d, 2);
    if (len < 16 || len > d.size()) return true;
    end = len;
    domain = be32At(d, 12);
    at = 16;
  } else {
    return true;
  }
  const uint16_t tmplSet = version == 9 ? 0 : 2, optSet = version == 9 ? 1 : 3;
  bool teaches = false;
  while (end - at >= 4) {
    const uint16_t id = be16At(d, at);
    const size_t len = be16At(d, at + 2);
    if (len < 4 || len > end - at) return true;
    std::span<const uint8_t> body = d.subspan(at + 4, len - 4);
    if (id == tmplSet || id == optSet) {
      teaches = true;
      if (!noteTemplates(version, domain, id == optSet, body)) {
        plain_.clear();  // what it defined is not known: every data set teaches until seen again
        return true;
      }
    } else if (id < 256 || !plain_.contains(key(version, domain, id))) {
      teaches = true;
    }
    at += len;
  }
  // A v9 datagram may end in padding; anything else left over is not a set.
  if (at != end && version == 10) return true;
  return teaches;
}

}  // namespace flx::flow
