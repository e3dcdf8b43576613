// The network classifier of the in-house role: nine classification values for every flow
// record (the network class of each end, the host direction, the application, the cloud and
// cloud service of each end and a simple traffic profile), from three sets that a loader thread
// of its own refreshes:
//
//   the company's network rules  (RuleSet, from GetNetworkRules through the SQL client)
//   its custom applications      (ApplicationSet, from GetCustomApplications)
//   the cloud map                (CloudSet, from the -cloud_map file when it changed)
//
// The loader loads first after a random 0-119 s, then on a jittered 90-minute ticker. Every set
// is built without a lock; a reload that fails keeps the set in use (logged, counted in Stats).
// The sets of a reload then go into one AddressTable (addrtable.h: each address range with the
// answers of all three sets), built without a lock too and exchanged with the sets under the
// write lock, so a record never sees a half-built set. Close (or the destructor) stops the
// loader.
//
// Readers: GetType classifies one record under the read lock (held while its texts are copied). The
// batch form takes the table once (Snapshot) and classifies every record of the batch from that
// View without a lock and without allocating; the texts it returns point into the View's sets and
// stay valid while it lives. Each end of a record is one search of the table, whichever of the sets
// it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "enrich/netclass/addrtable.h"
#include "enrich/netclass/appset.h"
#include "enrich/netrules.h"
#include "flow/columns.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/random.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"
#include "sqlrelay/types.h"

namespace flx::enrich::netclass {

// The classifier's log prefix made from the client's: "%s(netclass) ".
std::string NetclassLogPrefix(std::string_view clientPrefix);

// The nine values of one record. Classes (sqlrelay/vocab.h): 10 inside, 20 outside,
// 80 aws, 90 azure, 100 gcp, 110 ibm. Host direction: 70 in and out, 50 out, 40 in, 0 neither,
// 60 not a host-based device.
template <class Text>
struct BasicClassResult {
  uint32_t srcType = 0;
  uint32_t dstType = 0;
  uint32_t hostDir = 0;
  Text application;
  Text srcCloud;
  Text dstCloud;
  Text srcCloudService;
  Text dstCloudService;
  Text simpleNetProfile;  // "inbound", "outbound", "through", "internal" or "other"
};
using ClassResult = BasicClassResult<std::string>;
using ClassResultView = BasicClassResult<std::string_view>;

struct ClasserOptions {
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  runtime::Duration reloadPeriod = std::chrono::minutes(90);
  int64_t firstLoadSeconds = 120;  // the first load waits a whole number of seconds below this
  bool loader = true;              // false: no loader thread; only doDpdate reloads
};

// What the reloads did (read at any time).
struct ClasserStats {
  std::atomic<uint64_t> reloads{0};          // doDpdate runs finished
  std::atomic<uint64_t> ruleFailures{0};     // rule queries or builds that failed
  std::atomic<uint64_t> appFailures{0};      // application queries or builds that failed
  std::atomic<uint64_t> cloudFailures{0};    // cloud-map rebuilds that failed
  std::atomic<uint64_t> cloudBadRecords{0};  // cloud-map records skipped, over all builds
};

class Classer {
 public:
  ~Classer();
  Classer(const Classer&) = delete;
  Classer& operator=(const Classer&) = delete;

  // The three sets of one moment, for a batch.
  class View {
   public:
    ClassResultView GetType(const record::FLX& r, uint32_t serviceNameId, uint32_t appNameId,
                            std::string_view str02, std::string_view str03) const;
    uint32_t determineTrafficType(std::span<const uint8_t> addr, uint32_t asn) const;
    const AddressTable& Table() const { return *table_; }

   private:
    friend class Classer;
    // The class of an end from its address class and its AS number.
    static uint32_t classOf(const AddressTable& t, Match ipMatch, uint32_t asn);
    // GetType of the classifier's settings and a table.
    static ClassResultView classify(const Classer& c, const AddressTable& table,
                                    const record::FLX& r, uint32_t serviceNameId,
                                    uint32_t appNameId, std::string_view str02,
                                    std::string_view str03);
    const Classer* c_ = nullptr;
    std::shared_ptr<const AddressTable> table_;
  };
  View Snapshot() const FLX_EXCLUDES(lock_);

  // One record, on a snapshot of its own. serviceNameId, appNameId: ids of the "SERVICE_NAME" and
  // "Application Name" columns (0: the caller has none); str02, str03: values of the flexible
  // columns STR02 and STR03 (a Google Cloud subnet device's source and destination VM names).
  ClassResult GetType(const record::FLX& r, uint32_t serviceNameId, uint32_t appNameId,
                      std::string_view str02, std::string_view str03) const FLX_EXCLUDES(lock_);

  // The network class of one end under the current rules.
  uint32_t determineTrafficType(std::span<const uint8_t> addr, uint32_t asn) const;
  // The simple profile of a record from its two classes and its three boundaries (10 external,
  // 20 internal, 0 none). The text is static.
  std::string_view getSimpleNetworkProfile(uint32_t srcClass, uint32_t dstClass,
                                           uint32_t srcBoundary, uint32_t dstBoundary,
                                           uint32_t ultimateExitBoundary) const;

  // Reloads the sets now (the loader's step; tests call it directly).
  void doDpdate() FLX_EXCLUDES(lock_, refreshMu_);
  // Stops the loader and waits for it; safe to call more than once.
  void Close();

  const ClasserStats& Stats() const { return stats_; }
  bool IsHostBasedDevice() const { return isHostBasedDevice_; }
  bool IsCloudDevice() const { return isCloudDevice_; }
  bool IsGCEDevice() const { return isGCEDevice_; }
  bool IsIBMDevice() const { return isIBMDevice_; }

 private:
  friend runtime::Result<std::unique_ptr<Classer>> NewClasser(
      std::shared_ptr<sqlrelay::SQLClient>, int64_t, std::string_view, std::string_view,
      std::string, const flow::CustomColumn*, runtime::Logger*, std::string, ClasserOptions);
  Classer() = default;
  void update(std::stop_token st);
  // Builds the table of the current sets and puts it in place.
  void refreshTable() FLX_EXCLUDES(lock_, refreshMu_);

  runtime::Logger* log_ = nullptr;
  std::string logPrefix_;
  std::shared_ptr<sqlrelay::SQLClient> sqlClient_;
  // Held only to take or exchange the references below (the sets are never changed in place).
  mutable runtime::Mutex lock_;
  runtime::Mutex refreshMu_;  // held by refreshTable
  // The table of the three sets below (all readers go through it); replaced with them.
  std::shared_ptr<const AddressTable> table_ FLX_GUARDED_BY(lock_);
  std::shared_ptr<const RuleSet> ruleset_ FLX_GUARDED_BY(lock_);
  int64_t cid_ = 0;
  bool isHostBasedDevice_ = true;
  std::shared_ptr<const ApplicationSet> appr_ FLX_GUARDED_BY(lock_);
  bool isGCEDevice_ = false;
  bool isIBMDevice_ = false;
  // None without a path or an optional file missing.
  std::shared_ptr<const CloudSet> cloudr_ FLX_GUARDED_BY(lock_);
  std::string cloudFile_;
  uint32_t srcNetClassID_ = 0;
  uint32_t dstNetClassID_ = 0;
  uint32_t uiNetClassID_ = 0;
  bool isCloudDevice_ = false;
  ClasserOptions opts_;
  ClasserStats stats_;
  std::jthread loader_;
};

// Builds the classifier and starts its loader. sql may be null (then only the cloud map is ever
// refreshed); columns (may be null) gives the ids of the boundary columns. Fails only when the
// cloud map cannot be read (an optional one that is missing is no failure) or a range of it is
// refused.
runtime::Result<std::unique_ptr<Classer>> NewClasser(
    std::shared_ptr<sqlrelay::SQLClient> sql, int64_t cid, std::string_view deviceType,
    std::string_view deviceSubtype, std::string cloudMapPath, const flow::CustomColumn* columns,
    runtime::Logger* log, std::string logPrefix, ClasserOptions opts = {});

}  // namespace flx::enrich::netclass
