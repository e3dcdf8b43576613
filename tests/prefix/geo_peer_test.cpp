// The packed geo table against libmaxminddb: one random set of ranges written as the geo CSV and,
// by the MaxMind DB writer (Perl), as a database; random IPv4, IPv6 and IPv4-mapped addresses
// must get the same country, region and city from both.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "geo/ranges.h"
#include "prefix/geo.h"

namespace flx::prefix {
namespace {

namespace fs = std::filesystem;

struct Answer {
  bool found = false;
  GeoCodes codes;
};

Answer FromMMDB(MMDB_s* db, const uint8_t* bytes, bool v4) {
  sockaddr_storage ss{};
  if (v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, bytes, 4);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, bytes, 16);
  }
  int err = 0;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&ss), &err);
  EXPECT_EQ(err, MMDB_SUCCESS);
  Answer a;
  if (!r.found_entry) return a;
  MMDB_entry_data_s d;
  if (MMDB_get_value(&r.entry, &d, "country", nullptr) != MMDB_SUCCESS || !d.has_data) return a;
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING || d.data_size != 2) return a;
  a.codes.country = static_cast<uint16_t>(PackGeo(std::string_view(d.utf8_string, 2)));
  if (MMDB_get_value(&r.entry, &d, "region", nullptr) == MMDB_SUCCESS && d.has_data)
    a.codes.region = d.uint16;
  if (MMDB_get_value(&r.entry, &d, "city", nullptr) == MMDB_SUCCESS && d.has_data)
    a.codes.city = d.uint32;
  a.found = true;
  return a;
}

Answer FromGeo(const GeoTrees& g, std::span<const uint8_t> addr) {
  auto r = g.SearchBestFromHostGeo(addr);
  Answer a;
  // A zero row closes a gap between networks: the same as no network.
  if (r.ok() && !(*r == GeoCodes{})) a = {true, *r};
  return a;
}

TEST(GeoPeer, AgreesWithLibmaxminddb) {
  if (std::system("perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null") != 0) {
    GTEST_SKIP() << "the MaxMind DB writer (libmaxmind-db-writer-perl) is not installed";
  }
  fs::path dir = fs::temp_directory_path() / ("geo_peer." + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto nets = geotest::RandomNets(3000, 3000, 38);
  ASSERT_GT(nets.size(), 4000u);
  const std::string csv = (dir / "country.csv").string();
  {
    std::ofstream(csv) << geotest::CSV(nets);
    std::ofstream(dir / "ranges.tsv") << geotest::TSV(nets);
  }
  const std::string mmdb = (dir / "ranges.mmdb").string();
  const std::string cmd = std::string("perl ") + FLX_SOURCE_DIR +
                          "/tests/prefix/geo/write_mmdb.pl " + mmdb + " < " +
                          (dir / "ranges.tsv").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  MMDB_s db;
  ASSERT_EQ(MMDB_open(mmdb.c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);

  auto g = OpenGeo(csv, false, nullptr, {.watch = false});
  ASSERT_TRUE(g.ok()) << g.error().message();

  std::mt19937_64 rng(380);
  int found = 0;
  for (int i = 0; i < 60000; i++) {
    std::array<uint8_t, 16> a{};
    const geotest::Net& n = nets[rng() % nets.size()];
    const int kind = i % 6;  // 0-1 IPv4, 2-3 IPv6, 4-5 mapped; even: inside a network
    const bool v4 = kind < 2 || kind >= 4;
    if (kind % 2 == 0 && n.v4 == v4) {
      a = n.start;
      int width = v4 ? 32 : 128, host = width - n.len;
      for (int b = width / 8 - 1; b >= 0 && host > 0; b--, host -= 8) {
        a[b] |= static_cast<uint8_t>(rng() & (host >= 8 ? 0xff : (1 << host) - 1));
      }
    } else {
      for (auto& b : a) b = static_cast<uint8_t>(rng());
      if (!v4 && i % 3 == 0) a[0] = static_cast<uint8_t>(0x20 | (a[0] & 0x1f));
    }
    Answer want = FromMMDB(&db, a.data(), v4);
    Answer got;
    if (kind >= 4) {
      std::array<uint8_t, 16> m{};
      m[10] = m[11] = 0xff;
      std::memcpy(m.data() + 12, a.data(), 4);
      got = FromGeo(**g, m);
    } else {
      got = FromGeo(**g, std::span<const uint8_t>(a.data(), v4 ? 4 : 16));
    }
    ASSERT_EQ(got.found, want.found) << "kind " << kind << " " << geotest::Text(a, v4);
    if (want.found) {
      ASSERT_EQ(got.codes, want.codes) << geotest::Text(a, v4);
      found++;
    }
  }
  EXPECT_GT(found, 12000);  // a good share of the probes fell inside a network
  MMDB_close(&db);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace flx::prefix
