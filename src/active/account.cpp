#include "active/account.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/format.h"

namespace flx::active {

void aggregate::SetTCPInfo(const std::shared_ptr<Conn>& c) {
  runtime::MutexLock lk(mu_);
  tcpInfo_ = c;
}

std::shared_ptr<Conn> aggregate::TCPInfo() const {
  runtime::MutexLock lk(mu_);
  return tcpInfo_.lock();
}

std::unique_ptr<aggregate> NewAggregate(RecordQueue* flxChan, const flow::CustomColumn* cols,
                                        bool isWriter, uint32_t ctype, uint32_t proto,
                                        runtime::Logger& log, std::string_view logPrefix) {
  auto a = std::make_unique<aggregate>();
  a->flxChan = flxChan;
  a->ctype = ctype;
  a->log = &log;
  a->logPrefix = std::string(logPrefix);
  a->isWriter = isWriter;
  a->proto = proto;
  if (!cols) return a;
  auto look = [&](uint32_t& id, const char* name) {
    auto [v, ok] = cols->LookupColumn(name);
    if (ok) id = v;
  };
  // The names in declaration order, except that "INT00" is looked up before "STR00".
  look(a->tidAppProto, "APP_PROTOCOL");
  look(a->tidConnType, "INT00");
  look(a->tidConnName, "STR00");
  look(a->tidRecWindow, "INT01");
  look(a->tidRTT, "INT64_01");
  look(a->tidRTTVar, "INT64_02");
  look(a->tidSenderMSS, "INT02");
  look(a->tidRx, "INT03");
  look(a->tidPacingRate, "INT64_00");
  look(a->tidNumHops, "INT04");
  look(a->tidThisHop, "INT05");
  look(a->tidThisHopLat, "INT64_03");
  look(a->tidHopName, "STR01");
  look(a->tidThisTry, "INT64_04");
  look(a->tidBase, "STR01");
  look(a->tidType, "INT03");
  look(a->tidStart, "INT64_00");
  look(a->tidEnd, "INT64_01");
  look(a->tidTargetRaw, "STR02");
  look(a->tidSent, "INT01");
  look(a->tidReceived, "INT02");
  look(a->tidMin, "INT64_07");
  look(a->tidMax, "INT64_08");
  look(a->tidAvg, "INT64_09");
  look(a->tidWeightedMin, "INT64_04");
  look(a->tidWeightedMax, "INT64_05");
  look(a->tidWeightedAvg, "INT64_06");
  look(a->tidTestId, "INT64_02");
  look(a->tidAgentId, "INT64_03");
  look(a->tidSrcGeo, "INT06");
  look(a->tidDstGeo, "INT07");
  look(a->tidSynAgentId, "INT64_00");
  look(a->tidSynTaskId, "INT64_01");
  look(a->tidSynMin, "INT03");
  look(a->tidSynMax, "INT04");
  look(a->tidSynAvg, "INT05");
  look(a->tidSynStd, "INT06");
  look(a->tidSynMinWeighted, "INT64_03");
  look(a->tidSynMaxWeighted, "INT64_04");
  look(a->tidSynAvgWeighted, "INT64_05");
  look(a->tidSynStdWeighted, "INT64_06");
  look(a->tidSynDstGeo, "INT08");
  look(a->tidTraceData, "STR00");
  look(a->tidResultType, "INT00");
  look(a->tidSynStatus, "INT01");
  look(a->tidUltExitPort, "ULT_EXIT_PORT");
  look(a->tidUltExitDev, "ULT_EXIT_DEVICE_ID");
  look(a->tidUltExitNetClass, "ULT_EXIT_NETWORK_BNDRY");
  look(a->tidUltExitConn, "ULT_EXIT_CONNECT_TYPE");
  look(a->tidSynSrcId, "INT07");
  return a;
}

record::Record NewRecord() { return record::NewFLX(); }

void FinishRecord(record::Record& rec, const CustomValues& v, uint32_t proto) {
  const size_t n = v.u64.size() + v.text.size() + v.u32.size();
  if (n > 0) {
    record::Custom_List list = record::NewCustomList(rec.Seg(), uint32_t(n));
    uint32_t i = 0;
    for (const auto& [id, x] : v.u64) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      c.Value().SetUint64Val(x);
    }
    for (const auto& [id, x] : v.text) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      c.Value().SetStrVal(x);
    }
    for (const auto& [id, x] : v.u32) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      c.Value().SetUint32Val(x);
    }
    rec.SetCustom(list);
  }
  rec.SetProtocol(proto);
  rec.SetSampleRate(1);
  rec.SetSampleAdj(true);
}

void SetAddr(record::FLX& rec, const Addr& a, bool src) {
  if (a.v4) {
    uint32_t v = uint32_t(a.bytes[0]) << 24 | uint32_t(a.bytes[1]) << 16 |
                 uint32_t(a.bytes[2]) << 8 | a.bytes[3];
    src ? rec.SetIpv4SrcAddr(v) : rec.SetIpv4DstAddr(v);
  } else {
    record::Bytes b(a.bytes, 16);
    src ? rec.SetIpv6SrcAddr(b) : rec.SetIpv6DstAddr(b);
  }
}

runtime::Result<TCPStats> ReadTCPStats(int fd) {
  alignas(8) uint8_t buf[256] = {};
  socklen_t len = sizeof buf;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, buf, &len) != 0)
    return runtime::Errorf("getsockopt: %s", strerror(errno));
  if (len < offsetof(tcp_info, tcpi_rttvar) + sizeof(uint32_t))
    return runtime::Error(runtime::ErrorKind::Unsupported,
                          "Cannot convert to TCP INFO type from option");
  tcp_info ti{};
  memcpy(&ti, buf, std::min<size_t>(len, sizeof ti));
  TCPStats s;
  s.rcvSpace = ti.tcpi_rcv_space;
  s.sndMss = ti.tcpi_snd_mss;
  s.retransmits = ti.tcpi_retransmits;
  s.rttUs = ti.tcpi_rtt;
  s.rttVarUs = ti.tcpi_rttvar;
  // The pacing rate lies beyond the oldest kernels' answer: zero when they leave it out.
  if (len >= offsetof(tcp_info, tcpi_pacing_rate) + sizeof ti.tcpi_pacing_rate)
    s.pacingRate = ti.tcpi_pacing_rate;
  return s;
}

void account::update(size_t n, std::chrono::nanoseconds interval, const std::string& label,
                     aggregate& agg, const std::optional<Addr>& src,
                     const std::optional<Addr>& dst) {
  calls++;
  size += n;
  const Clock::time_point now = Clock::now();
  if (now - prevTime <= interval) return;
  if (agg.flxChan) {
    record::Record rec = NewRecord();
    CustomValues v;
    v.text[agg.tidConnName] = label;
    v.u32[agg.tidConnType] = agg.ctype;
    v.u32[agg.tidAppProto] = APP_PROTOCOL_ACTIVE;
    if (std::shared_ptr<Conn> c = agg.TCPInfo()) {
      auto st = ReadTCPStats(c->Fd());
      if (!st.ok()) {
        if (st.error().kind() == runtime::ErrorKind::Unsupported)
          agg.log->Errorf(agg.logPrefix, "Cannot convert to TCP INFO type from option");
        else
          agg.log->Errorf(agg.logPrefix, "Cannot get TCP INFO: %v", st.error());
      } else {
        const TCPStats& s = st.value();
        v.u32[agg.tidRecWindow] = s.rcvSpace;
        v.u32[agg.tidSenderMSS] = s.sndMss;
        v.u32[agg.tidRx] = s.retransmits;
        v.u64[agg.tidPacingRate] = s.pacingRate;
        v.u64[agg.tidRTT] = s.rttUs;
        v.u64[agg.tidRTTVar] = s.rttVarUs;
      }
    }
    if (agg.isWriter) {
      rec.SetOutBytes(size);
      rec.SetOutPkts(calls);
    } else {
      rec.SetInBytes(size);
      rec.SetInPkts(calls);
    }
    FinishRecord(rec, v, agg.proto);
    if (src) SetAddr(rec, *src, true);
    if (dst) SetAddr(rec, *dst, false);
    agg.flxChan->Push(std::move(rec), agg.stop);
  }
  prevTime = now;
  size = 0;
  calls = 0;
}

}  // namespace flx::active
