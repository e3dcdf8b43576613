#include "prefix/geo.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "prefix/address.h"

namespace flx::prefix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<uint8_t> Addr(std::string_view text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? std::vector<uint8_t>(a->bytes.begin(), a->bytes.begin() + a->size)
           : std::vector<uint8_t>{};
}

class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("geo_test." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    csv_ = (dir_ / "country.csv").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the CSV with a modification time of its own (one second later each write).
  void WriteCSV(const std::string& text) {
    {
      std::ofstream f(csv_, std::ios::trunc);
      f << text;
    }
    struct timespec ts[2] = {{1700000000 + stamp_, 0}, {1700000000 + stamp_, 0}};
    stamp_++;
    ASSERT_EQ(utimensat(AT_FDCWD, csv_.c_str(), ts, 0), 0);
  }

  fs::path dir_;
  std::string csv_;
  int stamp_ = 0;
};

// "US" = 85*256+83 = 21843, "DE" = 17477, "FR" = 18002.
const char* kCSV =
    "network,country,city,region\n"
    "1.0.0.0/8,21843,100,1\n"
    "2.0.0.0/8,17477,200,2\n"
    "3.0.0.0/8,18002,300,3\n";

TEST_F(GeoTest, LookupsFollowTheRanges) {
  WriteCSV(std::string(kCSV) + "10.1.2.3/8,21843,400,4\n11.0.0.0/8,0,0,0\n");
  auto g = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_TRUE(g.ok()) << g.error().message();
  struct Case {
    const char* addr;
    bool found;
    GeoCodes want;
  } cases[] = {
      {"0.255.255.255", false, {}},
      {"1.0.0.0", true, {21843, 1, 100}},
      {"1.2.3.4", true, {21843, 1, 100}},
      {"::ffff:1.2.3.4", true, {21843, 1, 100}},
      {"2.0.0.0", true, {17477, 2, 200}},
      {"3.255.255.255", true, {18002, 3, 300}},
      {"10.0.0.0", true, {18002, 3, 300}},  // the row written 10.1.2.3/8 starts at 10.1.2.3
      {"10.1.2.3", true, {21843, 4, 400}},
      {"11.0.0.0", false, {}},  // the last row only closes the table
      {"200.0.0.1", false, {}},
      {"2001:db8::1", false, {}},
  };
  for (const auto& c : cases) {
    auto r = (*g)->SearchBestFromHostGeo(Addr(c.addr));
    ASSERT_EQ(r.ok(), c.found) << c.addr;
    if (c.found) {
      EXPECT_EQ(*r, c.want) << c.addr;
    } else {
      EXPECT_EQ(r.error().message(), "No result");
    }
    // The lower layer agrees.
    auto s = (*g)->Snapshot();
    const geo_info_t* p = find_in_packed(s->packed(), PackIPAddr(Addr(c.addr)));
    EXPECT_EQ(p != nullptr, c.found) << c.addr;
  }
  EXPECT_EQ((*g)->Length, 5);
}

TEST_F(GeoTest, CSVFieldsAndBadLines) {
  struct Case {
    std::string csv;
    std::string err;  // empty: parses
    GeoCodes first;
  } cases[] = {
      {"1.0.0.0/8,xx,4294967297,-1\n2.0.0.0/8,1,1,1\n", "", {0, 65535, 1}},
      {"1.0.0.0/8,21843,5,6,extra,fields\r\n2.0.0.0/8,1,1,1\r\n", "", {21843, 6, 5}},
      {"1.0.0.0,1,1,1\n1.0.0.0/8,7,7,7\n2.0.0.0/8,1,1,1", "", {7, 7, 7}},  // bare address skipped
      {"1.0.0.0/8,1,1,1\n\n2.0.0.0/8,1,1,1\n", "invalid Geo Line: ", {}},
      {"1.0.0.0/8,1,1\n", "invalid Geo Line: 1.0.0.0/8,1,1", {}},
      {"2.0.0.0/8,1,1,1\n1.0.0.0/8,1,1,1\n",
       "Geo line out of ascending order: 1.0.0.0/8,1,1,1",
       {}},
      {"1.0.0.0/8,1,1,1\n1.0.0.0/16,1,1,1\n", "Geo line out of ascending order: 1.0.0.0/16", {}},
      {"1.0.0.0/8,1,1,1," + std::string(70000, 'x') + "\n", "token too long", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseGeoCSV(c.csv);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.csv.substr(0, 60);
      EXPECT_THAT(r.error().message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_GE(r->size(), 1u);
    const geo_info_t& g = r->front();
    EXPECT_EQ((GeoCodes{g.country, g.region, g.city}), c.first) << c.csv.substr(0, 60);
  }
}

TEST_F(GeoTest, OpenFailuresAndOff) {
  auto off = OpenGeo("off", false, nullptr);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->get(), nullptr);

  WriteCSV("header,only,no,rows\n");
  auto none = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "LoadGeo() failed: " + csv_ + ", 0");

  WriteCSV("3.0.0.0/8,1,1,1\n2.0.0.0/8,1,1,1\n");
  auto unsorted = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_FALSE(unsorted.ok());
  EXPECT_THAT(unsorted.error().message(), HasSubstr("2.0.0.0/8,1,1,1"));
  EXPECT_FALSE(fs::exists(csv_ + ".mmap"));  // nothing written

  auto missing = OpenGeo((dir_ / "nope.csv").string(), false, nullptr, {.watch = false});
  EXPECT_FALSE(missing.ok());
}

TEST_F(GeoTest, PackedCopyIsSyncedPrivateAndPreferredWhileItMatches) {
  WriteCSV(kCSV);
  auto g = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->Packs(), 1u);
  struct stat st {};
  ASSERT_EQ(stat((csv_ + ".mmap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3 * 24);
  EXPECT_TRUE(fs::exists(csv_ + ".lock"));
  // An unchanged CSV maps the copy again.
  ASSERT_TRUE((*g)->Load(csv_).ok());
  EXPECT_EQ((*g)->Packs(), 1u);
  EXPECT_EQ((*g)->Loads(), 1u);
  // With the CSV gone the copy still serves.
  fs::remove(csv_);
  auto g2 = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_TRUE(g2.ok());
  EXPECT_TRUE((*g2)->SearchBestFromHostGeo(Addr("1.1.1.1")).ok());
}

TEST_F(GeoTest, AChangedCSVIsRepackedAndAStaleOrBrokenCopyRebuilt) {
  WriteCSV(kCSV);
  auto g = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_TRUE(g.ok());
  WriteCSV("1.0.0.0/8,1,11,111\n9.0.0.0/8,0,0,0\n");
  ASSERT_TRUE((*g)->Load(csv_).ok());
  EXPECT_EQ((*g)->Packs(), 2u);
  auto r = (*g)->SearchBestFromHostGeo(Addr("5.0.0.0"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (GeoCodes{1, 111, 11}));

  // A copy whose records are out of order (not this CSV's) is rebuilt, as is a truncated one.
  for (int bytes : {48 + 10, 10}) {
    std::vector<geo_info_t> bad = {new_geo(PackIPAddr(Addr("9.0.0.0")), 5, 5, 5),
                                   new_geo(PackIPAddr(Addr("1.0.0.0")), 5, 5, 5)};
    {
      std::ofstream f(csv_ + ".mmap", std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bad.data()), std::min<int>(bytes, 48));
      if (bytes > 48) f.write("0123456789", 10);
    }
    struct stat st {};
    ASSERT_EQ(stat(csv_.c_str(), &st), 0);
    struct timespec ts[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (csv_ + ".mmap").c_str(), ts, 0), 0);
    ASSERT_TRUE((*g)->Load(csv_).ok());
    auto again = (*g)->SearchBestFromHostGeo(Addr("5.0.0.0"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, (GeoCodes{1, 111, 11}));
  }
  EXPECT_EQ((*g)->Packs(), 4u);
}

int MappingsOf(const std::string& path) {
  std::ifstream f("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(f, line)) n += line.find(path) != std::string::npos;
  return n;
}

TEST_F(GeoTest, AReplacedTableStaysMappedUntilItsLastSnapshotGoes) {
  WriteCSV(kCSV);
  auto g = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_TRUE(g.ok());
  GeoSnapshot old = (*g)->Snapshot();
  WriteCSV("1.0.0.0/8,1,11,111\n9.0.0.0/8,0,0,0\n");
  ASSERT_TRUE((*g)->Load(csv_).ok());
  EXPECT_EQ(MappingsOf(csv_ + ".mmap"), 2);
  GeoCodes c;
  ASSERT_TRUE(old->Search(Addr("2.2.2.2"), &c));  // the old mapping, still readable
  EXPECT_EQ(c, (GeoCodes{17477, 2, 200}));
  old.reset();
  EXPECT_EQ(MappingsOf(csv_ + ".mmap"), 1);
}

TEST_F(GeoTest, ReadersSeeAChangedCSVThroughTheWatcher) {
  WriteCSV(kCSV);
  auto g = OpenGeo(csv_, false, nullptr, {.period = std::chrono::milliseconds(20)});
  ASSERT_TRUE(g.ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      auto a = Addr("1.2.3.4");
      for (int n = 0; n < 50'000'000 && !stop.load(); n++) {
        GeoSnapshot s = (*g)->Snapshot();  // one per batch
        for (int k = 0; k < 64; k++) {
          GeoCodes c;
          if (!s->Search(a, &c) || (c.city != 100 && c.city != 11)) bad++;
        }
      }
    });
  }
  WriteCSV("1.0.0.0/8,1,11,111\n9.0.0.0/8,0,0,0\n");
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; i++) {
    auto r = (*g)->SearchBestFromHostGeo(Addr("1.2.3.4"));
    seen = r.ok() && r->city == 11;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ((*g)->ReloadErrors(), 0u);
}

// Runs fn in a child process; its exit status.
template <typename F>
int InChild(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(GeoTest, TwoProcessesOnePacksTheOtherMaps) {
  WriteCSV(kCSV);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto child = [&] {
    char b;
    if (read(go[0], &b, 1) != 1) return 1;
    auto g = OpenGeo(csv_, false, nullptr, {.watch = false});
    if (!g.ok()) return 2;
    auto r = (*g)->SearchBestFromHostGeo(Addr("2.3.4.5"));
    if (!r.ok() || r->city != 200) return 3;
    return (*g)->Packs() == 1 ? 10 : (*g)->Loads() == 1 ? 20 : 4;
  };
  pid_t a = fork();
  if (a == 0) _exit(child());
  pid_t b = fork();
  if (b == 0) _exit(child());
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  close(go[0]);
  close(go[1]);
  ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
  std::vector<int> got = {WEXITSTATUS(sa), WEXITSTATUS(sb)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{10, 20}));
}

TEST_F(GeoTest, APackerKilledHalfWayLeavesThePreviousCopy) {
  WriteCSV(kCSV);
  auto g = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_TRUE(g.ok());
  WriteCSV("1.0.0.0/8,1,11,111\n9.0.0.0/8,0,0,0\n");
  int status = InChild([&] {
    SetGeoBeforeRenameHookForTest([] { raise(SIGKILL); });
    auto c = OpenGeo(csv_, false, nullptr, {.watch = false});
    return 0;  // not reached
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  auto temporaries = [&] {
    int n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(csv_).parent_path())) {
      std::string f = e.path().filename().string();
      std::string base = std::filesystem::path(csv_).filename().string() + ".mmap.";
      n += f.size() == base.size() + 6 && f.compare(0, base.size(), base) == 0;
    }
    return n;
  };
  EXPECT_EQ(temporaries(), 1);  // the killed packer's
  // The copy in place is the previous whole one.
  packed_geo_t* p = new_packed_geo_from_file(csv_ + ".mmap");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->length, 3u);
  const geo_info_t* r = find_in_packed(p, PackIPAddr(Addr("2.3.4.5")));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(get_city(*r), 200u);
  close_packed_geo(p);
  // The lock died with the packer: another process packs the new CSV.
  status = InChild([&] {
    auto c = OpenGeo(csv_, false, nullptr, {.watch = false});
    if (!c.ok() || (*c)->Packs() != 1) return 1;
    auto r = (*c)->SearchBestFromHostGeo(Addr("5.0.0.0"));
    return r.ok() && r->city == 11 ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(temporaries(), 0);  // the next packer removed it
}

// The table's own IPv4 layout against the plain binary search of the packed records: ranges
// crowding a few /16s (many starts sharing their upper half, starts on and off /16 borders),
// /16s of a few and of none, an IPv6 row below the IPv4 ones that covers the first IPv4 keys,
// and one after.
TEST_F(GeoTest, IPv4LookupsAgreeWithThePackedRecords) {
  std::string csv = "network,country,city,region\n::/8,100,1,1\n";
  std::mt19937 rng(64);
  uint32_t at = 0x0A000000;  // 10.0.0.0 onwards, in small steps: crowded /16s
  for (int i = 0; i < 3000; i++) {
    // crowded /16s, then about 6 records a /16 (some over a bucket's inline room), then sparse
    const uint32_t step = i < 1000 ? 600 : i < 2000 ? 10000 : 40000;
    at += 1 + rng() % (i % 500 == 0 ? 300000 : step);
    char line[96];
    std::snprintf(line, sizeof line, "%u.%u.%u.%u/32,%u,%u,%u\n", at >> 24, (at >> 16) & 255,
                  (at >> 8) & 255, at & 255, 200 + i % 7, 1000 + i, i % 50);
    csv += line;
  }
  csv += "2001:db8::/32,300,3,3\n2001:db9::/32,0,0,0\n";
  WriteCSV(csv);
  auto g = OpenGeo(csv_, false, nullptr, {.watch = false});
  ASSERT_TRUE(g.ok()) << g.error().message();
  auto s = (*g)->Snapshot();
  std::vector<uint32_t> keys = {0,          1,  0x09FFFFFF, 0x0A000000, 0x0A00FFFF,
                                0x0A010000, at, at + 1,     0xFFFFFFFF};
  for (int i = 0; i < 20000; i++) keys.push_back(0x0A000000 + rng() % (at - 0x0A000000 + 2));
  for (uint32_t v4 : keys) {
    const uint8_t a[4] = {uint8_t(v4 >> 24), uint8_t(v4 >> 16), uint8_t(v4 >> 8), uint8_t(v4)};
    const geo_info_t* want = find_in_packed(s->packed(), PackIPAddr(a));
    GeoCodes c;
    ASSERT_EQ(s->Search(std::span<const uint8_t>(a, 4), &c), want != nullptr) << v4;
    if (want) {
      EXPECT_EQ(c, (GeoCodes{want->country, want->region, want->city})) << v4;
    }
  }
  GeoCodes c;
  ASSERT_TRUE(s->Search(Addr("0.0.0.1"), &c));  // the IPv6 row below covers it
  EXPECT_EQ(c.city, 1u);
}

TEST(Geo, PackGeoAndKeys) {
  EXPECT_EQ(PackGeo("--"), 11565u);
  EXPECT_EQ(PackGeo("USA"), PackGeo("US"));
  EXPECT_EQ(PackGeo("U"), 0u);
  auto k4 = PackIPAddr(Addr("1.2.3.4"));
  EXPECT_EQ(k4, PackIPAddr(Addr("::ffff:1.2.3.4")));
  EXPECT_EQ(k4[10], 0xff);
  EXPECT_EQ(k4[15], 4);
  std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  GeoKey k5 = PackIPAddr(five);
  EXPECT_EQ(k5[4], 5);
  EXPECT_EQ(k5[5], 0);
  EXPECT_EQ(tmp_template("/x/y.mmap"), "/x/y.mmap.XXXXXX");
  EXPECT_EQ(save_packed_geo({}, ""), -1);
  EXPECT_EQ(save_packed_geo({}, "/nonexistent-dir/x.mmap"), -1);
  EXPECT_EQ(find_in_packed(nullptr, k4), nullptr);
}

}  // namespace
}  // namespace flx::prefix
