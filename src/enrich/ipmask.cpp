#include "enrich/ipmask.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::enrich {

namespace {

constexpr size_t MAX_LINE = 64 * 1024;

// A whole signed decimal integer, as the header's pieces must be.
runtime::Result<int64_t> atoi(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  bool ok = !d.empty() && d.size() <= 18;
  for (char c : d)
    if (c < '0' || c > '9') ok = false;
  if (!ok) return runtime::Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s));
  return static_cast<int64_t>(std::stoll(std::string(s)));
}

}  // namespace

uint32_t ip2int(std::span<const uint8_t> b) {
  size_t o = b.size() == 16 ? 12 : 0;
  if (b.size() < o + 4) return 0;
  return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) |
         uint32_t{b[o + 3]};
}

std::array<uint8_t, 4> int2ip(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

runtime::Result<std::unique_ptr<Masker>> Masker::NewMasker(const std::string& path,
                                                           runtime::Logger* log,
                                                           std::string logPrefix) {
  std::unique_ptr<Masker> m(new Masker());
  m->logPrefix_ = std::move(logPrefix);
  auto info = [&](std::string_view f, const auto&... a) {
    if (log) log->Infof(m->logPrefix_, f, a...);
  };
  std::ifstream in(path);
  if (!in) return runtime::Errorf("open %s: %s", path, std::strerror(errno));
  std::string raw;
  std::vector<prefix::IPv4Address> listed4;
  bool header = true;
  int count = 0;
  int lineNo = 0;
  auto lineErr = [&](const std::string& reason) {
    return runtime::Errorf("mask file %s, line %d: %s", path, lineNo, reason);
  };
  while (std::getline(in, raw)) {
    lineNo++;
    if (raw.size() > MAX_LINE) return lineErr("bufio.Scanner: token too long");
    std::string_view line = runtime::TrimSpace(raw);
    if (line.empty()) continue;
    if (header) {
      header = false;
      std::vector<std::string> pieces = runtime::SplitAll(line, ",");
      if (pieces.size() != 2)
        return lineErr(runtime::Sprintf("Invalid line: %s", std::string(line)));
      auto v4 = atoi(pieces[0]);
      if (!v4.ok()) return lineErr(v4.error().message());
      auto v6 = atoi(pieces[1]);
      if (!v6.ok()) return lineErr(v6.error().message());
      // A length outside the family's width has no meaning: refused, rather than mask with a
      // shift past the word or an index past the table.
      if (v4.value() < 0 || v4.value() > 32 || v6.value() < 0 || v6.value() > 128)
        return lineErr(runtime::Sprintf(
            "Invalid mask lengths: %s (IPv4 must be 0 to 32, IPv6 0 to 128)", std::string(line)));
      m->v4len_ = static_cast<int>(v4.value());
      m->v6len_ = static_cast<int>(v6.value());
      m->v4Mask_ = m->v4len_ == 0 ? 0 : ~uint32_t{0} << (32 - m->v4len_);
      for (int i = 0; i < 16; i++) {
        int bits = std::clamp(m->v6len_ - 8 * i, 0, 8);
        m->v6Mask_[static_cast<size_t>(i)] = static_cast<uint8_t>(0xFF00 >> bits);
      }
      info("Added masks: v4=%d, v6=%d", m->v4len_, m->v6len_);
      continue;
    }
    bool exclude = false;
    if (line.front() == '!') {
      line.remove_prefix(1);
      info("Excluding Masking From: %s", std::string(line));
      exclude = true;
    }
    auto p = prefix::ParseIPFromString(line);
    if (!p.ok()) return lineErr(p.error().message());
    if (p.value().v4) {
      m->tagTreeV4_.Add(*p.value().v4, exclude);
      listed4.push_back(*p.value().v4);
    } else if (p.value().v6) {
      m->tagTreeV6_.Add(*p.value().v6, exclude);
    }
    count++;
  }
  if (in.bad()) return runtime::Errorf("read %s: %s", path, std::strerror(errno));
  m->buildRuns4(listed4);
  info("Added %d cidrs to check", count);
  return m;
}

bool Masker::masks4(uint32_t a) const {
  const bool* t = tagTreeV4_.FindDeepestTagRef(prefix::NewIPv4Address(a, 32));
  return t != nullptr && !*t;
}

void Masker::buildRuns4(const std::vector<prefix::IPv4Address>& listed) {
  std::vector<uint32_t> cuts = {0};
  cuts.reserve(2 * listed.size() + 1);
  for (const prefix::IPv4Address& p : listed) {
    const uint32_t len = static_cast<uint32_t>(std::min<size_t>(p.Length, 32));
    const uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    const uint64_t first = p.Address & mask;
    const uint64_t past = first + (uint64_t{1} << (32 - len));
    cuts.push_back(static_cast<uint32_t>(first));
    if (past <= 0xFFFFFFFFu) cuts.push_back(static_cast<uint32_t>(past));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  runStart4_.clear();
  runMasked4_.clear();
  for (uint32_t c : cuts) {
    const uint8_t masked = masks4(c) ? 1 : 0;
    if (!runMasked4_.empty() && runMasked4_.back() == masked) continue;  // one run goes on
    runStart4_.push_back(c);
    runMasked4_.push_back(masked);
  }
  runIndex4_.assign((size_t{1} << 16) + 1, 0);
  size_t run = 0;
  for (size_t h = 0; h < (size_t{1} << 16); h++) {
    const uint32_t at = static_cast<uint32_t>(h << 16);
    while (run + 1 < runStart4_.size() && runStart4_[run + 1] <= at) run++;
    runIndex4_[h] = static_cast<uint32_t>(run);
  }
  runIndex4_[size_t{1} << 16] = static_cast<uint32_t>(runStart4_.size() - 1);
}

bool Masker::masks4Fast(uint32_t a) const {
  // The run holding a lies between the runs holding the first addresses of its /16 and the next.
  const uint32_t h = a >> 16;
  uint32_t lo = runIndex4_[h], hi = runIndex4_[h + 1];
  while (lo < hi) {
    const uint32_t mid = (lo + hi + 1) / 2;
    if (runStart4_[mid] <= a) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return runMasked4_[lo] != 0;
}

bool Masker::masks6(std::span<const uint8_t> a) const {
  const bool* t = tagTreeV6_.FindDeepestTagRef(prefix::NewIPv6Address(a, a.size() >= 16 ? 128 : 0));
  return t != nullptr && !*t;
}

bool Masker::WouldChange(std::span<const uint8_t> addr) const {
  if (addr.size() == 4) {
    uint32_t a = ip2int(addr);
    return a != 0 && masks4Fast(a) && (a & v4Mask_) != a;
  }
  if (addr.size() != 16 || !masks6(addr)) return false;
  for (size_t i = 0; i < 16; i++)
    if ((addr[i] & v6Mask_[i]) != addr[i]) return true;
  return false;
}

void Masker::Mask(record::FLX_List batch) {
  // Each record's IPv4 fields are read first, its IPv6 ones only when an IPv4 one is unset.
  // IPv4 addresses are answered from the runs at once; IPv6 ones are gathered over a run of
  // records and looked up together, so that the walks of many keys through the tree overlap.
  constexpr uint32_t RUN = 128;
  const uint32_t n = batch.Len();
  prefix::IPv6Address keys6[2 * RUN];
  const bool* tags[2 * RUN];
  uint8_t* addr6[2 * RUN];
  uint8_t len6[2 * RUN];
  for (uint32_t base = 0; base < n; base += RUN) {
    const uint32_t end = std::min(n, base + RUN);
    size_t n6 = 0;
    for (uint32_t i = base; i < end; i++) {
      record::FLX r = batch.At(i);
      auto six = [&](record::Bytes a6) {
        if (a6.empty()) return;
        keys6[n6] = prefix::NewIPv6Address(a6, a6.size() >= 16 ? 128 : 0);
        // In place: the field's bytes live in the batch's own message, which the batch writer
        // owns during the call (no new bytes in the arena per record). At most 16 bytes change.
        addr6[n6] = const_cast<uint8_t*>(a6.data());
        len6[n6++] = static_cast<uint8_t>(std::min<size_t>(a6.size(), 16));
      };
      if (const uint32_t a = r.Ipv4SrcAddr(); a != 0) {
        if (masks4Fast(a)) r.SetIpv4SrcAddr(a & v4Mask_);
      } else {
        six(r.Ipv6SrcAddr());
      }
      if (const uint32_t a = r.Ipv4DstAddr(); a != 0) {
        if (masks4Fast(a)) r.SetIpv4DstAddr(a & v4Mask_);
      } else {
        six(r.Ipv6DstAddr());
      }
    }
    if (n6 == 0) continue;
    tagTreeV6_.FindDeepestTagRefs({keys6, n6}, {tags, n6});
    for (size_t k = 0; k < n6; k++) {
      if (tags[k] == nullptr || *tags[k]) continue;
      for (size_t b = 0; b < len6[k]; b++) addr6[k][b] &= v6Mask_[b];
    }
  }
}

}  // namespace flx::enrich
