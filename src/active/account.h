// Measurement records and accounting. An `aggregate` holds what every record of one kind of
// measurement shares: the device's column ids, the connection type (1 throughput client, 2
// throughput server, 3 traceroute, 4 test-result ingest, 5 synthetic-agent enrichment), the IP
// protocol, the output queue and, for TCP tests, the connection whose kernel statistics go
// into the records. An `account` counts the bytes and I/O calls of one counting task and turns
// them into one record per report interval (`account::update`).
//
// Other kinds of measurement build their records from an aggregate's ids with NewRecord,
// CustomValues and FinishRecord, as update does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "active/net.h"
#include "client/parsed_message.h"
#include "flow/columns.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/thread_annotations.h"

namespace flx::active {

using RecordQueue = client::FLXRecordQueue;
using Clock = std::chrono::steady_clock;

inline constexpr uint32_t CONN_CLIENT = 1, CONN_SERVER = 2, CONN_TRACE = 3, CONN_HTTP = 4,
                          CONN_SYNAG = 5;
inline constexpr uint32_t APP_PROTOCOL_ACTIVE = 8;

struct aggregate {
  uint32_t tidAppProto = 0, tidConnName = 0, tidConnType = 0, tidRecWindow = 0, tidRTT = 0,
           tidRTTVar = 0, tidSenderMSS = 0, tidRx = 0, tidPacingRate = 0, tidNumHops = 0,
           tidThisHop = 0, tidThisHopLat = 0, tidHopName = 0, tidThisTry = 0, tidBase = 0,
           tidType = 0, tidStart = 0, tidEnd = 0, tidTargetRaw = 0, tidSent = 0, tidReceived = 0,
           tidMin = 0, tidMax = 0, tidAvg = 0, tidWeightedMin = 0, tidWeightedMax = 0,
           tidWeightedAvg = 0, tidTestId = 0, tidAgentId = 0, tidSrcGeo = 0, tidDstGeo = 0,
           tidSynAgentId = 0, tidSynTaskId = 0, tidSynMin = 0, tidSynMax = 0, tidSynAvg = 0,
           tidSynStd = 0, tidSynMinWeighted = 0, tidSynMaxWeighted = 0, tidSynAvgWeighted = 0,
           tidSynStdWeighted = 0, tidSynDstGeo = 0, tidTraceData = 0, tidResultType = 0,
           tidSynStatus = 0, tidUltExitPort = 0, tidUltExitDev = 0, tidUltExitNetClass = 0,
           tidUltExitConn = 0, tidSynSrcId = 0;
  uint32_t ctype = 0;
  RecordQueue* flxChan = nullptr;  // none: no record is built
  runtime::Logger* log = nullptr;
  std::string logPrefix;
  bool isWriter = false;
  uint32_t proto = 0;
  // A full queue makes the reporting task wait, until the engine stops.
  std::stop_token stop;

  // The TCP connection whose statistics the records carry; replaced while tasks report. Held
  // weakly: a connection that has closed is not kept open for its statistics, and the records
  // then go without them.
  void SetTCPInfo(const std::shared_ptr<Conn>& c) FLX_EXCLUDES(mu_);
  std::shared_ptr<Conn> TCPInfo() const FLX_EXCLUDES(mu_);

 private:
  mutable runtime::Mutex mu_;
  std::weak_ptr<Conn> tcpInfo_ FLX_GUARDED_BY(mu_);
};

std::unique_ptr<aggregate> NewAggregate(RecordQueue* flxChan, const flow::CustomColumn* cols,
                                        bool isWriter, uint32_t ctype, uint32_t proto,
                                        runtime::Logger& log, std::string_view logPrefix);

// The custom values of one record in three groups keyed by column id; a later value replaces
// an earlier one of the same group and id. Written 64-bit, then text, then 32-bit.
struct CustomValues {
  std::map<uint32_t, uint64_t> u64;
  std::map<uint32_t, std::string> text;
  std::map<uint32_t, uint32_t> u32;
};
// A fresh record in a message of its own.
record::Record NewRecord();
// Writes the custom list (when there are values), Protocol, SampleRate 1 and SampleAdj.
void FinishRecord(record::Record& rec, const CustomValues& v, uint32_t proto);
// Sets the source or destination address fields.
void SetAddr(record::FLX& rec, const Addr& a, bool src);

// The kernel's TCP statistics of a connection, as the records carry them.
struct TCPStats {
  uint32_t rcvSpace = 0, sndMss = 0, retransmits = 0;
  uint64_t pacingRate = 0, rttUs = 0, rttVarUs = 0;
};
runtime::Result<TCPStats> ReadTCPStats(int fd);

struct account {
  Clock::time_point prevTime = Clock::now();
  uint64_t size = 0;
  uint64_t calls = 0;

  // Counts one I/O call of n bytes and, once more than `interval` has passed since the last
  // report, emits one record (when the aggregate has a queue) and starts a new interval.
  void update(size_t n, std::chrono::nanoseconds interval, const std::string& label, aggregate& agg,
              const std::optional<Addr>& src, const std::optional<Addr>& dst);
};

}  // namespace flx::active
