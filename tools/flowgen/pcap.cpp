// Reading the UDP payloads of a capture for replay.
#include <cstdio>
#include <cstring>
#include <memory>

#include "netflow/decoder.h"
#include "send.h"
#include "sflow/decode.h"

namespace flx::flowgen {
namespace {

// Counts the flow samples the sFlow decoder hands over; any error makes the datagram count none,
// as a collector drops the whole datagram then.
struct sampleCounter final : sflow::QuietSFlowCallbacks {
  uint32_t samples = 0;
  bool bad = false;
  int callback_sflow_sample(const sflow::SFSample&) override {
    samples++;
    return 0;
  }
  void problem(std::string_view) override { bad = true; }
};

// sFlow opens with a 32-bit version (2, 4 or 5); NetFlow and IPFIX with a 16-bit one.
bool looksLikeSflow(std::span<const uint8_t> p) {
  return p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 &&
         (p[3] == 2 || p[3] == 4 || p[3] == 5);
}

uint32_t countSflow(std::span<const uint8_t> p) {
  sampleCounter c;
  sflow::sflow_decode(p, c).Ignore();  // a refused datagram counts no samples (c.bad)
  return c.bad ? 0 : c.samples;
}

constexpr size_t MAX_FILE = size_t(1) << 30;
constexpr uint32_t MAX_SNAP = 262144;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Finds the UDP payload in one captured frame; false when it is not a whole, unfragmented UDP
// datagram.
bool udpPayload(uint32_t linktype, const uint8_t* p, size_t n, uint16_t port,
                std::span<const uint8_t>* out) {
  uint16_t ethertype = 0;
  size_t off = 0;
  switch (linktype) {
    case 1:  // Ethernet
      if (n < 14) return false;
      ethertype = be16(p + 12);
      off = 14;
      for (int tags = 0; tags < 2 && (ethertype == 0x8100 || ethertype == 0x88a8); tags++) {
        if (n < off + 4) return false;
        ethertype = be16(p + off + 2);
        off += 4;
      }
      break;
    case 113:  // Linux cooked
      if (n < 16) return false;
      ethertype = be16(p + 14);
      off = 16;
      break;
    case 276:  // Linux cooked v2
      if (n < 20) return false;
      ethertype = be16(p);
      off = 20;
      break;
    case 0:  // BSD loopback: host-order family
    {
      if (n < 4) return false;
      uint32_t fam;
      memcpy(&fam, p, 4);
      ethertype = (fam == 2) ? 0x0800 : 0x86dd;
      off = 4;
      break;
    }
    case 101:
    case 12:
      if (n < 1) return false;
      ethertype = (p[0] >> 4) == 4 ? 0x0800 : 0x86dd;
      break;
    case 228:
      ethertype = 0x0800;
      break;
    case 229:
      ethertype = 0x86dd;
      break;
    default:
      return false;
  }
  size_t udp = 0, ipEnd = 0;
  if (ethertype == 0x0800) {
    if (n < off + 20) return false;
    const uint8_t* ip = p + off;
    size_t ihl = size_t(ip[0] & 0x0f) * 4;
    size_t total = be16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl || n < off + total) return false;
    if (ip[9] != 17) return false;
    if ((be16(ip + 6) & 0x3fff) != 0) return false;  // a fragment
    udp = off + ihl;
    ipEnd = off + total;
  } else if (ethertype == 0x86dd) {
    if (n < off + 40) return false;
    const uint8_t* ip = p + off;
    if ((ip[0] >> 4) != 6 || ip[6] != 17) return false;
    size_t payload = be16(ip + 4);
    if (n < off + 40 + payload) return false;
    udp = off + 40;
    ipEnd = off + 40 + payload;
  } else {
    return false;
  }
  if (ipEnd < udp + 8) return false;
  size_t ulen = be16(p + udp + 4);
  if (ulen < 8 || udp + ulen > ipEnd) return false;
  if (port != 0 && be16(p + udp + 2) != port) return false;
  *out = std::span<const uint8_t>(p + udp + 8, ulen - 8);
  return true;
}

}  // namespace

std::string ReadPcap(const std::string& path, uint16_t udpPort, size_t maxDatagrams,
                     std::vector<ReplayDatagram>* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) return "cannot open " + path + ": " + strerror(errno);
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), f.get())) > 0) {
    if (file.size() + got > MAX_FILE) return path + ": larger than 1 GiB";
    file.insert(file.end(), chunk, chunk + got);
  }
  if (file.size() < 24) return path + ": not a pcap file (too short)";
  uint32_t magic;
  memcpy(&magic, file.data(), 4);
  bool swap;
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
    swap = false;
  } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
    swap = true;
  } else {
    return path + ": not a classic pcap file (convert pcapng with: editcap -F pcap in out)";
  }
  auto rd32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, file.data() + at, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  uint32_t linktype = rd32(20) & 0x0fffffff;

  netflow::BasicSession session;
  netflow::Decoder decoder(&session);
  netflow::Message msg;
  size_t at = 24;
  out->clear();
  while (at + 16 <= file.size() && out->size() < maxDatagrams) {
    uint32_t incl = rd32(at + 8);
    if (incl > MAX_SNAP || at + 16 + incl > file.size()) return path + ": truncated record";
    std::span<const uint8_t> payload;
    if (udpPayload(linktype, file.data() + at + 16, incl, udpPort, &payload) && !payload.empty()) {
      ReplayDatagram d;
      d.bytes.assign(payload.begin(), payload.end());
      if (looksLikeSflow(payload)) {
        d.flows = countSflow(payload);
      } else if (!decoder.Read(payload, msg)) {
        switch (msg.kind) {
          case netflow::MessageKind::V1:
            d.flows = uint32_t(msg.v1.Records.size());
            break;
          case netflow::MessageKind::V5:
            d.flows = uint32_t(msg.v5.Records.size());
            break;
          case netflow::MessageKind::V6:
            d.flows = uint32_t(msg.v6.Records.size());
            break;
          case netflow::MessageKind::V7:
            d.flows = uint32_t(msg.v7.Records.size());
            break;
          case netflow::MessageKind::V9:
            for (const auto& s : msg.v9.DataFlowSets) d.flows += uint32_t(s.Records.size());
            break;
          case netflow::MessageKind::Ipfix:
            for (const auto& s : msg.ipfix.DataSets) d.flows += uint32_t(s.Records.size());
            break;
          default:
            break;
        }
      }
      out->push_back(std::move(d));
    }
    at += 16 + incl;
  }
  if (out->empty()) return path + ": no UDP datagrams";
  return "";
}

}  // namespace flx::flowgen
