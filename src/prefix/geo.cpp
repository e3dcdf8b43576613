#include "prefix/geo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "prefix/address.h"
#include "runtime/flock.h"
#include "runtime/format.h"
#include "runtime/thread_annotations.h"

namespace flx::prefix {

namespace {

constexpr std::string_view kPrefix = "[FLX] ";
constexpr std::size_t kMaxLine = 64 * 1024;
void (*g_beforeRename)() = nullptr;

bool isMapped(std::span<const uint8_t> a) {
  if (a.size() != 16) return false;
  for (int i = 0; i < 10; i++) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

uint64_t be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

std::array<uint64_t, 2> words(const uint8_t* p) { return {be64(p), be64(p + 8)}; }

int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') b++;  // a leading sign is part of a signed decimal
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e || b == e) return 0;
  return v;
}

// The network's address as written (host bits kept), or none when the text is not CIDR.
std::optional<IPAddr> cidrStart(std::string_view f) {
  if (!ParseCIDR(f).ok()) return std::nullopt;
  return ParseAddr(f.substr(0, f.find('/')));
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

uint32_t PackGeo(std::span<const uint8_t> code) {
  if (code.size() < 2) return 0;
  return static_cast<uint32_t>(code[0]) * 256 + code[1];
}

GeoKey PackIPAddr(std::span<const uint8_t> addr) {
  GeoKey k{};
  if (addr.size() == 4 || isMapped(addr)) {
    k[10] = k[11] = 0xff;
    std::memcpy(k.data() + 12, addr.data() + addr.size() - 4, 4);
    return k;
  }
  std::memcpy(k.data(), addr.data(), std::min<std::size_t>(addr.size(), 16));
  return k;
}

geo_info_t new_geo(const GeoKey& key, uint16_t country, uint16_t region, uint32_t city) {
  geo_info_t r{};
  std::memcpy(r.ip, key.data(), 16);
  r.city = city;
  r.region = region;
  r.country = country;
  return r;
}

std::string tmp_template(std::string_view name) { return std::string(name) + ".XXXXXX"; }

namespace {
// Temporaries a packer killed before its rename left beside the packed copy ("NAME.XXXXXX").
// Only called under the packing lock, so no live packer's temporary is among them.
void removeLeftoverTemporaries(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
  const std::string base = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".";
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() != base.size() + 6 || n.substr(0, base.size()) != base) continue;
    bool temp = std::all_of(n.begin() + base.size(), n.end(),
                            [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
    if (temp) stale.emplace_back(n);
  }
  closedir(d);
  for (const auto& n : stale) unlink((dir.empty() ? "/" + n : dir + "/" + n).c_str());
}
}  // namespace

void SetGeoBeforeRenameHookForTest(void (*hook)()) { g_beforeRename = hook; }

int save_packed_geo(std::span<const geo_info_t> rows, const std::string& name,
                    const struct timespec* mtime) {
  if (name.empty()) return -1;
  std::string tmp = tmp_template(name);
  int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return -1;
  auto fail = [&](int code) {
    close(fd);
    unlink(tmp.c_str());
    return code;
  };
  const std::size_t bytes = rows.size() * sizeof(geo_info_t);
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) return fail(-3);
  if (bytes > 0) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return fail(-4);
    std::memcpy(m, rows.data(), bytes);
    int rc = msync(m, bytes, MS_SYNC);
    munmap(m, bytes);
    if (rc != 0) return fail(-6);
  }
  if (fsync(fd) != 0) return fail(-6);
  if (mtime != nullptr) {
    struct timespec ts[2] = {*mtime, *mtime};
    if (futimens(fd, ts) != 0 || fsync(fd) != 0) return fail(-6);
  }
  if (g_beforeRename) g_beforeRename();
  close(fd);
  if (rename(tmp.c_str(), name.c_str()) != 0) {
    unlink(tmp.c_str());
    return -5;
  }
  std::string dir = name.substr(0, name.rfind('/') == std::string::npos ? 0 : name.rfind('/'));
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return static_cast<int>(rows.size());
}

packed_geo_t* new_packed_geo_from_file(const std::string& name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  uint64_t count = static_cast<uint64_t>(st.st_size) / sizeof(geo_info_t);
  if (count == 0 || count >= (1ull << 31)) {
    close(fd);
    return nullptr;
  }
  std::size_t bytes = count * sizeof(geo_info_t);
  void* m = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto* t = new (std::nothrow) packed_geo_t{static_cast<const geo_info_t*>(m), count, bytes};
  if (t == nullptr) munmap(m, bytes);
  return t;
}

int close_packed_geo(packed_geo_t* t) {
  if (t == nullptr) return 0;
  if (t->data != nullptr) munmap(const_cast<geo_info_t*>(t->data), t->mapped);
  delete t;
  return 0;
}

const geo_info_t* find_in_packed(const packed_geo_t* t, const GeoKey& key) {
  if (t == nullptr || t->length == 0) return nullptr;
  const int32_t n = static_cast<int32_t>(t->length);
  int32_t first = 0, last = n - 1, middle = (first + last) / 2;
  while (first <= last) {
    if (middle + 1 >= n) return nullptr;
    int c = std::memcmp(t->data[middle].ip, key.data(), 16);
    if (c == 0) return &t->data[middle];
    if (c < 0) {
      if (middle >= last || std::memcmp(t->data[middle + 1].ip, key.data(), 16) > 0) {
        return &t->data[middle];
      }
      first = middle + 1;
    } else {
      last = middle - 1;
    }
    middle = (first + last) / 2;
  }
  return nullptr;
}

runtime::Result<std::vector<geo_info_t>> ParseGeoCSV(std::string_view data) {
  std::vector<geo_info_t> rows;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl;
    if (end - pos + 1 > kMaxLine) return runtime::Error("bufio.Scanner: token too long");
    std::string_view line = data.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view f[4];
    std::size_t start = 0;
    int nf = 0;
    while (nf < 4) {
      std::size_t c = line.find(',', start);
      f[nf++] = line.substr(start, c == std::string_view::npos ? c : c - start);
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
    if (nf < 4) return runtime::Errorf("invalid Geo Line: %s", line);
    auto ip = cidrStart(f[0]);
    if (!ip) continue;
    geo_info_t r =
        new_geo(PackIPAddr(ip->span()), static_cast<uint16_t>(parseInt(f[1])),
                static_cast<uint16_t>(parseInt(f[3])), static_cast<uint32_t>(parseInt(f[2])));
    if (!rows.empty() && std::memcmp(rows.back().ip, r.ip, 16) >= 0) {
      return runtime::Errorf("Geo line out of ascending order: %s", line);
    }
    rows.push_back(r);
  }
  return rows;
}

namespace {
uint32_t v4Of(const geo_info_t& r) {
  uint32_t v;
  std::memcpy(&v, r.ip + 12, 4);
  return __builtin_bswap32(v);
}
}  // namespace

GeoTable::GeoTable(packed_geo_t* t) : t_(t) {
  index_.reserve(t_->length / kBlock + 1);
  for (uint64_t i = 0; i < t_->length; i += kBlock) index_.push_back(words(t_->data[i].ip));
  // The IPv4 records lie between ::ffff:0:0 and ::1:0:0:0.
  auto below = [&](std::array<uint64_t, 2> k) {
    uint64_t lo = 0, hi = t_->length;
    while (lo < hi) {
      uint64_t mid = (lo + hi) / 2;
      if (words(t_->data[mid].ip) < k) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  const uint64_t v4lo = below({0, 0x0000ffff00000000ull});
  const uint64_t v4hi = below({0, 0x0001000000000000ull});
  v4lo_ = v4lo;
  v4Low_.resize(v4hi - v4lo);
  v4Codes_.resize(v4hi - v4lo);
  for (uint64_t j = v4lo; j < v4hi; j++) {
    const geo_info_t& r = t_->data[j];
    v4Low_[j - v4lo] = static_cast<uint16_t>(v4Of(r));
    v4Codes_[j - v4lo] = GeoCodes{r.country, r.region, r.city};
  }
  v4Bucket_.resize(65537);
  uint64_t i = v4lo;
  for (uint32_t b = 0; b <= 65536; b++) {
    while (i < v4hi && (b == 65536 || (v4Of(t_->data[i]) >> 16) < b)) i++;
    v4Bucket_[b].first = static_cast<uint32_t>(i - v4lo);
  }
  for (uint32_t b = 0; b < 65536; b++) {
    V4Bucket& k = v4Bucket_[b];
    const uint32_t n = v4Bucket_[b + 1].first - k.first;
    k.n = static_cast<uint16_t>(std::min<uint32_t>(n, V4Bucket::LARGE));
    if (n <= V4Bucket::INLINE) std::copy_n(v4Low_.data() + k.first, n, k.low);
  }
}

bool GeoTable::answer(int64_t i, GeoCodes* out) const {
  // The last record only closes the table.
  if (i < 0 || static_cast<uint64_t>(i) + 1 >= t_->length) return false;
  const geo_info_t& r = t_->data[i];
  *out = GeoCodes{r.country, r.region, r.city};
  return true;
}

bool GeoTable::searchV4(uint32_t v4, GeoCodes* out) const {
  const V4Bucket& k = v4Bucket_[v4 >> 16];
  // The last record of the bucket whose start is <= v4 (the bucket's starts share their upper
  // half, so only the lower halves are compared); the record before the bucket (which covers its
  // first addresses) when none is.
  const uint16_t low = static_cast<uint16_t>(v4);
  uint32_t below = 0;  // the bucket's starts <= v4
  if (k.n <= V4Bucket::INLINE) {
    for (uint32_t j = 0; j < k.n; j++) below += k.low[j] <= low;
  } else {
    uint32_t n = k.n < V4Bucket::LARGE ? k.n : (&k)[1].first - k.first;
    const uint16_t* base = v4Low_.data() + k.first;
    while (n > 0) {
      const uint32_t half = n / 2;
      if (base[half] <= low) {
        base += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    below = static_cast<uint32_t>(base - (v4Low_.data() + k.first));
  }
  const int64_t at = static_cast<int64_t>(k.first) + below - 1;  // among the IPv4 records
  const int64_t found = static_cast<int64_t>(v4lo_) + at;
  if (at < 0 || static_cast<uint64_t>(found) + 1 >= t_->length) return answer(found, out);
  *out = v4Codes_[static_cast<size_t>(at)];
  return true;
}

GeoTable::~GeoTable() { close_packed_geo(t_); }

bool GeoTable::Ascending() const {
  for (uint64_t i = 1; i < t_->length; i++) {
    if (std::memcmp(t_->data[i - 1].ip, t_->data[i].ip, 16) >= 0) return false;
  }
  return true;
}

bool GeoTable::Search(const GeoKey& key, GeoCodes* out) const {
  const std::array<uint64_t, 2> k = words(key.data());
  if (k[0] == 0 && (k[1] >> 32) == 0xffff) return searchV4(static_cast<uint32_t>(k[1]), out);
  // The last block whose first start is <= key.
  auto it = std::upper_bound(index_.begin(), index_.end(), k);
  if (it == index_.begin()) return false;
  const uint64_t b = static_cast<uint64_t>(it - index_.begin() - 1) * kBlock;
  uint64_t lo = b, hi = std::min<uint64_t>(b + kBlock, t_->length);  // answer in [lo, hi)
  while (hi - lo > 1) {
    uint64_t mid = (lo + hi) / 2;
    if (words(t_->data[mid].ip) <= k) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return answer(static_cast<int64_t>(lo), out);
}

GeoTrees::~GeoTrees() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

namespace {
std::atomic<uint64_t> g_generations{0};
struct CachedSnapshot {
  uint64_t generation = 0;
  GeoSnapshot table;
};
thread_local CachedSnapshot t_cached;
}  // namespace

runtime::Result<GeoCodes> GeoTrees::SearchBestFromHostGeo(std::span<const uint8_t> addr) const {
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  if (t_cached.generation != gen) t_cached = {gen, Snapshot()};
  GeoCodes c;
  if (t_cached.table && t_cached.table->Search(addr, &c)) return c;
  return runtime::Error("No result");
}

runtime::Error GeoTrees::loadPacked(const std::string& packedPath) {
  packed_geo_t* t = new_packed_geo_from_file(packedPath);
  if (t == nullptr) return runtime::Error("could not load packed file");
  auto table = std::make_shared<const GeoTable>(t);
  if (!table->Ascending()) return runtime::Error("packed file out of ascending order");
  Length = static_cast<int64_t>(table->size());
  // The replaced table is unmapped when its last snapshot is dropped.
  packed_.store(std::move(table), std::memory_order_release);
  generation_.store(++g_generations, std::memory_order_release);
  return {};
}

runtime::Error GeoTrees::packCSV(const std::string& path, const std::string& packedPath,
                                 struct timespec* mtime) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  std::string data;
  if (fstat(fd, &st) == 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return runtime::Errorf("read %s: %s", path, std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto rows = ParseGeoCSV(data);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return runtime::Errorf("LoadGeo() failed: %s, %d", path, Length);
  // Stamped with the CSV's time as read before packing: a CSV changed since differs again.
  *mtime = st.st_mtim;
  int rc = save_packed_geo(*rows, packedPath, &st.st_mtim);
  if (rc < 0) return runtime::Errorf("could not write packed file %s: %d", packedPath, rc);
  return {};
}

runtime::Error GeoTrees::Load(const std::string& path) {
  if (path == "off") return {};
  const auto start = std::chrono::steady_clock::now();
  const std::string packedPath = path + ".mmap";
  return runtime::WithLock(path + ".lock", [&]() -> runtime::Error {
    struct stat csv {
    }, packed{};
    const bool haveCSV = stat(path.c_str(), &csv) == 0;
    const bool havePacked = stat(packedPath.c_str(), &packed) == 0;
    // The packed copy carries its CSV's modification time; another time means another CSV.
    if (havePacked && (!haveCSV || sameTime(csv.st_mtim, packed.st_mtim))) {
      if (loadPacked(packedPath).ok()) {
        loads_++;
        loadedTime_ = haveCSV ? csv.st_mtim : packed.st_mtim;
        haveLoadedTime_ = true;
        if (log) {
          log->Infof(kPrefix, "(Re)-loaded %d GEO entries via mmap in %v", Length,
                     std::chrono::steady_clock::now() - start);
        }
        return {};
      }
    }
    struct timespec packedTime {};
    removeLeftoverTemporaries(packedPath);
    if (auto err = packCSV(path, packedPath, &packedTime); !err.ok()) {
      if (log) log->Infof(kPrefix, "Could not parse csv %v: %v", path, err);
      return err;
    }
    if (!loadPacked(packedPath).ok()) {
      return runtime::Error("could not load newly created packed file");
    }
    packs_++;
    loadedTime_ = packedTime;
    haveLoadedTime_ = true;
    if (log) {
      log->Infof(kPrefix, "(Re)-loaded %d GEO entries from CSV in %v", Length,
                 std::chrono::steady_clock::now() - start);
    }
    return {};
  });
}

void GeoTrees::Update(const std::string& path, std::stop_token st) {
  struct stat s {};
  if (stat(path.c_str(), &s) != 0) {
    if (log) log->Errorf(kPrefix, "Error stating file %s %v", path, std::strerror(errno));
    return;
  }
  struct timespec loaded = haveLoadedTime_ ? loadedTime_ : s.st_mtim;
  if (log) log->Infof(kPrefix, "Update starting on %s, checking every %v", path, period_);
  runtime::Mutex mu;  // the wait's own: nothing is shared
  std::condition_variable_any cv;
  for (;;) {
    {
      runtime::UniqueLock lk(mu);
      cv.wait_for(lk.Native(), st, period_, [] { return false; });
      if (st.stop_requested()) return;
    }
    if (stat(path.c_str(), &s) != 0) {
      if (log) log->Errorf(kPrefix, "Error stating file %s %v", path, std::strerror(errno));
      continue;
    }
    if (sameTime(s.st_mtim, loaded)) continue;
    if (log) log->Infof(kPrefix, "Reloading %s", path);
    if (auto err = Load(path); !err.ok()) {
      reloadErrors_++;
      if (log) log->Errorf(kPrefix, "Error reloading file %s %v", path, err);
      continue;
    }
    loaded = haveLoadedTime_ ? loadedTime_ : s.st_mtim;
  }
}

runtime::Result<std::unique_ptr<GeoTrees>> OpenGeo(const std::string& path, bool /*force*/,
                                                   runtime::Logger* log, GeoOptions o) {
  if (path == "off") return std::unique_ptr<GeoTrees>();
  auto g = std::make_unique<GeoTrees>(log);
  g->period_ = o.period;
  if (auto err = g->Load(path); !err.ok()) return err;
  if (o.watch) {
    GeoTrees* p = g.get();
    g->watcher_ = std::jthread([p, path](std::stop_token st) { p->Update(path, st); });
  }
  return g;
}

}  // namespace flx::prefix
