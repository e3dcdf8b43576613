#include "enrich/ipmask.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::enrich {

namespace {

constexpr size_t MAX_LINE = 64 * 1024;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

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
  bool header = true;
  int count = 0;
  int lineNo = 0;
  auto lineErr = [&](const std::string& reason) {
    return runtime::Errorf("mask file %s, line %d: %s", path, lineNo, reason);
  };
  while (std::getline(in, raw)) {
    lineNo++;
    if (raw.size() > MAX_LINE) return lineErr("bufio.Scanner: token too long");
    std::string_view line = trim(raw);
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
    } else if (p.value().v6) {
      m->tagTreeV6_.Add(*p.value().v6, exclude);
    }
    count++;
  }
  if (in.bad()) return runtime::Errorf("read %s: %s", path, std::strerror(errno));
  info("Added %d cidrs to check", count);
  return m;
}

bool Masker::masks4(uint32_t a) const {
  const bool* t = tagTreeV4_.FindDeepestTagRef(prefix::NewIPv4Address(a, 32));
  return t != nullptr && !*t;
}

bool Masker::masks6(std::span<const uint8_t> a) const {
  const bool* t = tagTreeV6_.FindDeepestTagRef(prefix::NewIPv6Address(a, a.size() >= 16 ? 128 : 0));
  return t != nullptr && !*t;
}

bool Masker::WouldChange(std::span<const uint8_t> addr) const {
  if (addr.size() == 4) {
    uint32_t a = ip2int(addr);
    return a != 0 && masks4(a) && (a & v4Mask_) != a;
  }
  if (addr.size() != 16 || !masks6(addr)) return false;
  for (size_t i = 0; i < 16; i++)
    if ((addr[i] & v6Mask_[i]) != addr[i]) return true;
  return false;
}

void Masker::Mask(record::FLX_List batch) {
  const uint32_t n = batch.Len();
  for (uint32_t i = 0; i < n; i++) {
    record::FLX r = batch.At(i);
    auto one = [&](uint32_t a4, record::Bytes a6, auto set4) {
      if (a4 != 0) {
        if (masks4(a4)) (r.*set4)(a4 & v4Mask_);
        return;
      }
      if (a6.empty() || !masks6(a6)) return;
      // In place: the field's bytes live in the batch's own message, which the batch writer
      // owns during the call (no new bytes in the arena per record).
      uint8_t* p = const_cast<uint8_t*>(a6.data());
      for (size_t k = 0; k < a6.size() && k < 16; k++) p[k] &= v6Mask_[k];
    };
    one(r.Ipv4SrcAddr(), r.Ipv6SrcAddr(), &record::FLX::SetIpv4SrcAddr);
    one(r.Ipv4DstAddr(), r.Ipv6DstAddr(), &record::FLX::SetIpv4DstAddr);
  }
}

}  // namespace flx::enrich
