// Top next-hop ASNs per output port of an in-house client, and the two loaders of that role:
//
//   TopTracker       counts packets per output port and next-hop ASN over 20-minute windows
//                    (at most 2000 ASNs a port in a window) and keeps the top 200 of each port
//                    of the last finished window.
//   updateTopASNs    that table as an interface upload ("interfaces/top_nexthop_asns", PATCH).
//   TopAsnLoader     the upload every hour through an upload worker of its own.
//   InterfaceLoader  loadCidrs of the interface tables every 3 hours, for a client that polls no
//                    interfaces itself.
//
// The feeder's part of the tracker is one copy of four fields into a run that the tracker's
// task takes from its queue (10000 records' room, in runs of 250): no lock and no allocation
// per record. A full queue makes the feeder wait (counts are never lost), and every wait is
// counted ("TopTrackerWaits"); the tracker's task does a few map operations per record.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/interfaces.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "runtime/thread_annotations.h"
#include "snmp/device_data.h"
#include "snmp/interface_tables.h"
#include "snmp/uploader.h"

namespace flx::snmp {

inline constexpr runtime::Duration TOP_ASN_WINDOW = std::chrono::minutes(20);
inline constexpr size_t MAX_ASNS_PER_PORT = 2000;
inline constexpr size_t TOP_ASNS_PER_PORT = 200;
inline constexpr size_t TRACKER_QUEUE_RECORDS = 10000;
inline constexpr size_t TRACKER_RUN = 250;
inline constexpr runtime::Duration INTERFACE_CHECK_TOP_ASN = std::chrono::hours(1);

// Output port -> its ASNs, the most packets first.
using TopKASNsByPort = std::map<uint32_t, std::vector<TopValue>>;

// Sorts by packets, larger first (equal counts in any order).
void maxByPkts(std::vector<TopValue>& v);

// What the tracker takes of one record.
struct TopSample {
  uint32_t port = 0, asn = 0;
  uint64_t pkts = 0;  // sample rate x (input + output packets)
};

struct TopTrackerOptions {
  runtime::Clock* clock = &runtime::SystemClock();
  metrics::Registry* registry = &metrics::DefaultRegistry();
  std::string clientId;  // names the waits' meter
  bool start = true;     // false: the task starts at Start (tests hold it back)
};

class TopTracker final : public client::RecordTap {
 public:
  // Starts the tracker's task (unless opts.start is false).
  explicit TopTracker(runtime::Logger& log, TopTrackerOptions opts = {});
  ~TopTracker() override;
  TopTracker(const TopTracker&) = delete;
  TopTracker& operator=(const TopTracker&) = delete;

  // The feeder's side (one thread): records with a next-hop ASN of 0 are passed over.
  void Observe(const record::FLX& rec) override;
  void Flush() override;

  // The top lists of the last finished window; none before the first window ended. A returned
  // table never changes.
  std::shared_ptr<const TopKASNsByPort> GetTopK() const FLX_EXCLUDES(mu_);
  // Times the feeder found the queue full and waited.
  uint64_t Waits() const { return waits_.load(std::memory_order_relaxed); }
  // Starts the task when the options held it back.
  void Start();
  // Stops the task (and a feeder waiting on it).
  void Close();

 private:
  void put(std::vector<TopSample>&& run);
  void run(std::stop_token st);
  void count(const TopSample& s);
  void roll() FLX_EXCLUDES(mu_);

  runtime::Logger& log_;
  TopTrackerOptions opts_;
  std::shared_ptr<metrics::LogOnce> waitLog_;
  std::atomic<uint64_t> waits_{0};

  std::vector<TopSample> pending_;  // the feeder's open run
  runtime::BlockingQueue<std::vector<TopSample>> valChan_;
  std::unordered_map<uint32_t, std::unordered_map<uint32_t, TopValue>> outputPorts_;  // task only

  mutable runtime::Mutex mu_;
  std::shared_ptr<const TopKASNsByPort> lastTop_ FLX_GUARDED_BY(mu_);
  std::stop_source stop_;
  std::jthread task_;
};

// The upload of the tracker's table: one interface per port with its top list; ports that the
// device's interface table lists with connectivity type 35 or 0 go with an empty list. Errors:
// "No ASN tracker", "No ASNs found" (no finished window yet).
runtime::Result<APIRequest> updateTopASNs(uint32_t deviceId, runtime::Logger& log,
                                          const TopTracker* tracker, const InterfaceTables* tables);

// The base URL of the loader's uploads: the tag URL and "/", the first "tags/" removed.
std::string TopAsnBaseURL(const std::string& tagUrl);

struct LoaderOptions {
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  // The interface loader's first load waits a random whole number of seconds below this.
  int64_t firstLoadSeconds = 60;
};

// RunTopAsnLoader: every hour (first after 15 to 60 minutes) the tracker's table goes to the API
// through the loader's own upload queue and worker (each request bounded by the worker's
// time-outs). Runs until Close.
class TopAsnLoader {
 public:
  TopAsnLoader(UploadEnv upload, const std::string& tagUrl, const TopTracker* tracker,
               const InterfaceTables* tables, LoaderOptions opts = {});
  ~TopAsnLoader();
  void Close();

 private:
  void loop(std::stop_token st);

  UploadEnv upload_;
  std::string base_;
  const TopTracker* tracker_;
  const InterfaceTables* tables_;
  LoaderOptions opts_;
  APIQueue queue_{API_QUEUE_LEN};
  std::stop_source stop_;
  std::jthread worker_, task_;
};

// RunInterfaceLoader: after a random 0 to 59 s, loadCidrs; then every 3 hours (first after 45
// minutes to 3 hours). A load waits at most the SQL client's request time-out. Runs until Close.
class InterfaceLoader {
 public:
  InterfaceLoader(runtime::Logger& log, InterfaceTables& tables, LoaderOptions opts = {});
  ~InterfaceLoader();
  void Close();

 private:
  void loop(std::stop_token st);

  runtime::Logger& log_;
  InterfaceTables& tables_;
  LoaderOptions opts_;
  std::jthread task_;
};

}  // namespace flx::snmp
