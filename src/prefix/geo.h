// The geo table: host address to country, region and city codes, from a CSV of address ranges
// packed once per host into a binary copy beside it (the CSV path + ".mmap") that every process
// maps read-only. A lock file (the CSV path + ".lock") serialises packing and loading across
// processes; a watcher thread checks the CSV's modification time every hour.
//
// Layers:
//   - the packed-file routines on raw records and mappings (geo_info_t, save_packed_geo,
//     new_packed_geo_from_file, find_in_packed, the accessors);
//   - GeoTable: one loaded mapping, shared by reference count and unmapped after its last
//     holder lets go;
//   - GeoTrees: a process's handle; readers take a Snapshot() (once per batch) and search it
//     without any lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "prefix/string_trees.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace flx::prefix {

// One packed record, 24 bytes, numbers in host order.
struct geo_info_t {
  uint8_t ip[16];  // start of the range: the 16-byte key (IPv4 in ::ffff:a.b.c.d form)
  uint32_t city;
  uint16_t region;
  uint16_t country;
};
static_assert(sizeof(geo_info_t) == 24);

using GeoKey = std::array<uint8_t, 16>;

// A loaded packed file: the read-only shared mapping viewed as records.
struct packed_geo_t {
  const geo_info_t* data = nullptr;
  uint64_t length = 0;     // records
  std::size_t mapped = 0;  // bytes mapped
};

// Two-letter code packed as first x 256 + second; fewer than two bytes give 0.
uint32_t PackGeo(std::span<const uint8_t> code);
inline uint32_t PackGeo(std::string_view code) {
  return PackGeo({reinterpret_cast<const uint8_t*>(code.data()), code.size()});
}
// 4 bytes or a mapped 16-byte address: ::ffff:a.b.c.d; anything else copied (at most 16 bytes,
// zero-filled behind a shorter one).
GeoKey PackIPAddr(std::span<const uint8_t> addr);

inline uint16_t get_country(const geo_info_t& r) { return r.country; }
inline uint16_t get_region(const geo_info_t& r) { return r.region; }
inline uint32_t get_city(const geo_info_t& r) { return r.city; }
geo_info_t new_geo(const GeoKey& key, uint16_t country, uint16_t region, uint32_t city);

// The name followed by ".XXXXXX".
std::string tmp_template(std::string_view name);
// Writes the rows to a new temporary file beside `name` (mode 0600), syncs it, stamps it with
// `mtime` when given, and renames it onto `name`; the directory is synced after the rename.
// Returns the row count, or: -1 no name / temporary not created, -2 no template, -3 size not
// set, -4 not mapped, -5 rename failed, -6 sync failed. The temporary is removed on failure.
int save_packed_geo(std::span<const geo_info_t> rows, const std::string& name,
                    const struct timespec* mtime = nullptr);
// Maps the file read-only; null when it cannot be opened or mapped or holds no whole record
// (a trailing part shorter than a record is ignored).
packed_geo_t* new_packed_geo_from_file(const std::string& name);
int close_packed_geo(packed_geo_t* t);
// The record covering the key (its start <= key < the next start), or null: below the first
// start, at or past the last record's start (the last record only closes the table), no table.
const geo_info_t* find_in_packed(const packed_geo_t* t, const GeoKey& key);

// Reads a geo CSV into records: "network/len,country,city,region" per line (more fields
// ignored; numbers signed decimal, 0 when not a number, truncated to their width; a line whose
// first field is not CIDR text is skipped). Errors: a line with fewer than four fields
// ("invalid Geo Line: <line>"), a line over 64 KiB, a start not above the previous one
// ("Geo line out of ascending order: <line>").
runtime::Result<std::vector<geo_info_t>> ParseGeoCSV(std::string_view data);

// The three codes, by value.
struct GeoCodes {
  uint16_t country = 0;
  uint16_t region = 0;
  uint32_t city = 0;
  friend bool operator==(const GeoCodes&, const GeoCodes&) = default;
};

// One loaded table. The mapping lives as long as the last shared_ptr to it.
class GeoTable {
 public:
  explicit GeoTable(packed_geo_t* t);
  ~GeoTable();
  GeoTable(const GeoTable&) = delete;
  GeoTable& operator=(const GeoTable&) = delete;

  // The covering record's codes; false when none covers the key. Never allocates or locks.
  bool Search(const GeoKey& key, GeoCodes* out) const;
  bool Search(std::span<const uint8_t> addr, GeoCodes* out) const {
    return Search(PackIPAddr(addr), out);
  }
  uint64_t size() const { return t_->length; }
  const packed_geo_t* packed() const { return t_; }
  // Whether the starts ascend strictly (a copy that does not is not used).
  bool Ascending() const;

 private:
  static constexpr int kBlock = 32;
  bool searchV4(uint32_t v4, GeoCodes* out) const;
  bool answer(int64_t i, GeoCodes* out) const;

  packed_geo_t* t_;
  // IPv4 keys (::ffff:0:0/96), in memory of their own and dense, so that a lookup touches two
  // cache lines and no page of the mapping: the /16's bucket, which holds the lower halves of
  // the starts of its records when they are few (most are), and the codes of the record found.
  struct alignas(32) V4Bucket {
    static constexpr uint16_t INLINE = 13, LARGE = 0xFFFF;
    uint32_t first = 0;  // the first IPv4 record (counted from v4lo_) at or above the /16
    uint16_t n = 0;      // its records (LARGE: as many or more, up to the next bucket's first)
    uint16_t low[INLINE] = {};  // the lower halves of their starts, when n <= INLINE
  };
  static_assert(sizeof(V4Bucket) == 32);
  // 65537 buckets, the last only the end of the IPv4 records; of each IPv4 record v4Low_ holds
  // the lower half of its start (read for a bucket of more than INLINE records) and v4Codes_ its
  // codes. v4lo_ is the first IPv4 record in the mapping.
  std::vector<V4Bucket> v4Bucket_;
  uint64_t v4lo_ = 0;
  std::vector<uint16_t> v4Low_;
  std::vector<GeoCodes> v4Codes_;
  // The start of every kBlock-th record as two big-endian words: a small index that stays in
  // cache, so a search touches one block of the mapping.
  std::vector<std::array<uint64_t, 2>> index_;
};

using GeoSnapshot = std::shared_ptr<const GeoTable>;

struct GeoOptions {
  runtime::Duration period = std::chrono::hours(1);  // the watcher's
  bool watch = true;
};

class GeoTrees : public Trees {
 public:
  explicit GeoTrees(runtime::Logger* log) { this->log = log; }
  ~GeoTrees();  // stops the watcher; snapshots still held stay mapped

  // Reload: under the lock, maps the packed copy when it matches the CSV (same modification
  // time), else packs the CSV anew first.
  runtime::Error Load(const std::string& path);
  // The watcher loop (run by OpenGeo on its own thread).
  void Update(const std::string& path, std::stop_token st);

  // The current table; hold it for a batch and search it without locks.
  GeoSnapshot Snapshot() const { return packed_.load(std::memory_order_acquire); }
  // One lookup on the current table; "No result" when nothing covers the address. Each thread
  // keeps the snapshot of its last call and renews it only when a reload published another, so
  // the call costs one atomic read beside the search; a replaced table stays mapped until every
  // thread that used it has called again (or ended).
  runtime::Result<GeoCodes> SearchBestFromHostGeo(std::span<const uint8_t> addr) const;

  void Close() {}
  // Reloads that mapped the copy, and that packed the CSV (for tests and status).
  uint64_t Loads() const { return loads_.load(); }
  uint64_t Packs() const { return packs_.load(); }
  uint64_t ReloadErrors() const { return reloadErrors_.load(); }

 private:
  friend runtime::Result<std::unique_ptr<GeoTrees>> OpenGeo(const std::string&, bool,
                                                            runtime::Logger*, GeoOptions);
  runtime::Error loadPacked(const std::string& packedPath);
  runtime::Error packCSV(const std::string& path, const std::string& packedPath,
                         struct timespec* mtime);

  runtime::Duration period_ = std::chrono::hours(1);
  // The CSV's modification time that the last load matched (read and written by the reloading
  // thread only); the watcher starts from it, so a change between the load and its start counts.
  struct timespec loadedTime_ {};
  bool haveLoadedTime_ = false;
  std::atomic<std::shared_ptr<const GeoTable>> packed_;
  std::atomic<uint64_t> generation_{0};  // of the published table, unique across instances
  std::atomic<uint64_t> loads_{0}, packs_{0}, reloadErrors_{0};
  std::jthread watcher_;
};

// "off": no table (null) and no error. Otherwise loads (see GeoTrees::Load) and starts the
// watcher; a failed load is returned. `force` has no effect.
runtime::Result<std::unique_ptr<GeoTrees>> OpenGeo(const std::string& path, bool force,
                                                   runtime::Logger* log, GeoOptions o = {});

// Tests only: called after the temporary copy is written and synced, before the rename.
void SetGeoBeforeRenameHookForTest(void (*hook)());

}  // namespace flx::prefix
