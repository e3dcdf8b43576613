// The RPKI cache: the ROA file's decoding and its records, route-origin validation, and the
// refresh through a path, an HTTP(S) source on loopback and the local copy.
#include "prefix/rpki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "prefix/rpki_decode.h"
#include "prefix/rpki_table.h"
#include "support/test_cert.h"

namespace flx::prefix::rpki {
namespace {

namespace fs = std::filesystem;

std::string roa(const std::string& prefix, int maxLen, const std::string& asn,
                const std::string& ta = "ripe") {
  return "{\"prefix\":\"" + prefix + "\",\"maxLength\":" + std::to_string(maxLen) + ",\"asn\":\"" +
         asn + "\",\"ta\":\"" + ta + "\"}";
}

std::string file(const std::vector<std::string>& roas) {
  std::string s =
      "{\"metadata\":{\"counts\":" + std::to_string(roas.size()) +
      ",\"generated\":1700000000,\"valid\":1700003600,\"signature\":\"\",\"signatureDate\":\"\"},"
      "\"roas\":[";
  for (size_t i = 0; i < roas.size(); i++) s += (i ? "," : "") + roas[i];
  return s + "]}";
}

std::vector<uint8_t> ip(const char* text) {
  std::vector<uint8_t> b(16);
  if (inet_pton(AF_INET, text, b.data()) == 1) {
    b.resize(4);
    return b;
  }
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/flx-rpki-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

runtime::Logger& quiet() {
  static runtime::Logger l(runtime::Level::Off);
  return l;
}

CacheOptions noTask() {
  CacheOptions o;
  o.refreshTask = false;
  return o;
}

TEST(RoaFile, DecodesOrRefusesWholeDocuments) {
  struct Case {
    std::string doc;
    bool ok;
    size_t entries;
  };
  const Case cases[] = {
      {file({roa("10.0.0.0/8", 24, "AS100"), roa("2001:db8::/32", 48, "AS200")}), true, 2},
      // Keys without regard to case; unknown keys skipped at any depth; escapes decoded.
      {R"({"ROAS":[{"Prefix":"10.0.0.0\/8","MAXLENGTH":8,"Asn":"\u0041S1","x":[{"y":[1,2.5e3]}]}],"other":{"a":null}})",
       true, 1},
      {"null", true, 0},
      {R"({"roas":null})", true, 0},
      // Only the first value is read.
      {file({roa("10.0.0.0/8", 8, "AS1")}) + " garbage", true, 1},
      // A later "roas" replaces an earlier one.
      {R"({"roas":[{"prefix":"10.0.0.0/8","maxLength":8,"asn":"AS1"}],"roas":[]})", true, 0},
      // Wrong types anywhere in the members fail the whole document.
      {R"({"roas":[{"prefix":"10.0.0.0/8","maxLength":8,"asn":100}]})", false, 0},
      {R"({"roas":[{"prefix":"10.0.0.0/8","maxLength":256,"asn":"AS1"}]})", false, 0},
      {R"({"roas":[{"prefix":"10.0.0.0/8","maxLength":-1,"asn":"AS1"}]})", false, 0},
      {R"({"roas":[{"prefix":"10.0.0.0/8","maxLength":8.0,"asn":"AS1"}]})", false, 0},
      {R"({"metadata":{"counts":"1"},"roas":[]})", false, 0},
      {R"({"roas":{}})", false, 0},
      {R"([])", false, 0},
      {R"({"roas":[{"prefix":"10.0.0.0/8","maxLength":8,"asn":"AS1"})", false, 0},
      {"", false, 0},
      {std::string(100, '[') + std::string(100, ']'), false, 0},
      {R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}", false, 0},
  };
  for (const auto& c : cases) {
    RoaSet set;
    runtime::Error err = DecodeRoaFile(c.doc, set);
    EXPECT_EQ(err.ok(), c.ok) << c.doc << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(set.Entries(), c.entries) << c.doc;
    }
  }
}

TEST(RoaFile, RecordsAreDistinctAndBadEntriesSkippedByReason) {
  RoaSet set;
  ASSERT_TRUE(
      DecodeRoaFile(file({
                        roa("10.1.2.3/8", 24, "AS64500"),          // host bits cleared
                        roa("10.0.0.0/8", 24, "AS64500", "arin"),  // the same but for the ta
                        roa("10.0.0.0/8", 16, "AS64500"),          // another maximum length
                        roa("2001:db8::1/32", 48, "XY64501"),      // two characters passed over
                        roa("10.0.0.0/8", 8, "AS"),                // no number
                        roa("10.0.0.0/8", 8, "ASx5"),              // not decimal
                        roa("10.0.0.0/8", 8, "AS4294967296"),      // beyond 32 bits
                        roa("10.0.0.0/16", 8, "AS1"),              // maxLength below the length
                        roa("10.0.0.0/8", 33, "AS1"),              // beyond 32
                        roa("2001:db8::/32", 129, "AS1"),          // beyond 128
                        roa("::ffff:10.0.0.0/104", 128, "AS1"),    // IPv4-mapped notation
                        roa("10.0.0.0", 8, "AS1"),                 // no length
                        roa("10.0.0.300/8", 8, "AS1"),             // no address
                        roa("0.0.0.0/0", 0, "AS0"),                // AS 0 is a real ROA
                    }),
                    set)
          .ok());
  EXPECT_EQ(set.Entries(), 14u);
  ASSERT_EQ(set.Records().size(), 4u);
  EXPECT_EQ(rtr::VrpText(set.Records()[0]), "10.0.0.0/8-24 AS64500");
  EXPECT_EQ(rtr::VrpText(set.Records()[1]), "10.0.0.0/8-16 AS64500");
  EXPECT_EQ(rtr::VrpText(set.Records()[2]), "2001:db8::/32-48 AS64501");
  EXPECT_EQ(rtr::VrpText(set.Records()[3]), "0.0.0.0/0-0 AS0");
  EXPECT_EQ(set.Skipped(SKIP_ASN), 3u);
  EXPECT_EQ(set.Skipped(SKIP_MAXLEN), 3u);
  EXPECT_EQ(set.Skipped(SKIP_PREFIX), 3u);
  EXPECT_NE(set.Example(SKIP_ASN).find("\"AS\""), std::string::npos) << set.Example(SKIP_ASN);
}

std::unique_ptr<Cache> cacheOf(const TempDir& d, const std::vector<std::string>& roas) {
  auto c = NewCache(d.Write("roas.json", file(roas)), "", "", quiet(), "[rpki] ", noTask());
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c.value()) : nullptr;
}

TEST(CheckValid, DecidesByTheCoveringRoas) {
  TempDir d;
  auto c = cacheOf(d, {roa("10.0.0.0/8", 24, "AS100"), roa("10.1.0.0/16", 16, "AS200"),
                       roa("192.0.2.0/24", 24, "AS0"), roa("198.51.100.0/24", 24, "AS5"),
                       roa("203.0.113.0/24", 24, "AS6"), roa("2001:db8::/32", 48, "AS300")});
  ASSERT_TRUE(c);
  struct Case {
    const char* addr;
    uint32_t as;
    uint8_t len;
    RPKIStatus want;
  };
  const Case cases[] = {
      {"10.1.0.0", 100, 16, RPKI_VALID},
      // A mismatch is 4, never the deciding ROA's AS number (100 here, 6 below).
      {"10.1.0.0", 300, 16, RPKI_INVALID_ORIGIN},
      {"203.0.113.0", 7, 24, RPKI_INVALID_ORIGIN},
      // The /16 ROA's maximum length is too short; then the /8 ROA decides.
      {"10.1.0.0", 200, 24, RPKI_INVALID_ORIGIN},
      {"10.1.0.0", 100, 24, RPKI_VALID},
      {"11.0.0.0", 100, 8, RPKI_UNKNOWN},
      {"192.0.2.0", 5, 24, RPKI_INVALID_ASN0},
      {"198.51.100.128", 5, 25, RPKI_INVALID_LENGTH},
      {"::ffff:10.1.0.0", 100, 16, RPKI_VALID},  // IPv4-mapped: the IPv4 ROAs
      {"2001:db8:1::", 300, 48, RPKI_VALID},
      {"2001:db8:1::", 300, 49, RPKI_INVALID_LENGTH},
      {"2001:db8:1::", 301, 48, RPKI_INVALID_ORIGIN},
      {"2001:db9::", 300, 32, RPKI_UNKNOWN},
  };
  for (const auto& k : cases) {
    auto a = ip(k.addr);
    EXPECT_EQ(c->CheckValid(a, k.as, k.len), k.want)
        << k.addr << " AS" << k.as << " /" << int(k.len);
  }
  auto info = c->GetInfo(ip("10.1.2.3"));
  EXPECT_EQ(info.first, (std::vector<uint32_t>{200, 100}));
  EXPECT_EQ(info.second, (std::vector<uint8_t>{16, 24}));
  uint8_t odd[5] = {10, 0, 0, 0, 0};
  EXPECT_EQ(c->CheckValid(odd, 100, 8), RPKI_UNKNOWN);  // no ROA on ::/0
}

TEST(CacheRefresh, UnchangedBadAndChangedFiles) {
  TempDir d;
  std::string path = d.Write("roas.json", file({roa("10.0.0.0/8", 8, "AS1")}));
  auto made = NewCache(path, "", "", quiet(), "[rpki] ", noTask());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Cache& c = *made.value();
  auto first = c.LastTS();
  runtime::Error e = c.UpdateFile();
  EXPECT_EQ(e.message(), "Identical files");
  EXPECT_EQ(c.LastTS(), first);

  // A file that does not decode keeps the table; the same content is decoded again next time.
  d.Write("roas.json", "{\"roas\":[{\"prefix\":");
  EXPECT_FALSE(c.UpdateFile().ok());
  EXPECT_FALSE(c.UpdateFile().ok());
  EXPECT_EQ(c.Stats().undecodable.load(), 2u);
  EXPECT_EQ(c.CheckValid(ip("10.0.0.0"), 1, 8), RPKI_VALID);

  d.Write("roas.json", file({roa("10.0.0.0/8", 8, "AS2"), roa("bogus", 8, "AS2")}));
  EXPECT_TRUE(c.UpdateFile().ok());
  EXPECT_EQ(c.CheckValid(ip("10.0.0.0"), 1, 8), RPKI_INVALID_ORIGIN);
  EXPECT_EQ(c.CheckValid(ip("10.0.0.0"), 2, 8), RPKI_VALID);
  EXPECT_EQ(c.Stats().badEntries.load(), 1u);

  // A first refresh that fails fails the construction.
  EXPECT_FALSE(NewCache(d.path + "/missing.json", "", "", quiet(), "[rpki] ", noTask()).ok());
  EXPECT_FALSE(NewCache(d.Write("bad.json", "[1]"), "", "", quiet(), "[rpki] ", noTask()).ok());
}

TEST(CacheSource, PlainHttpOnlyToLoopbackAndShortSourcesArePaths) {
  EXPECT_FALSE(IsURL("http://a"));  // 8 characters: a path
  EXPECT_TRUE(IsURL("http://ab"));
  for (const char* ok : {"http://127.0.0.1:8080/x.json", "http://localhost/x", "http://[::1]:80/",
                         "http://127.9.9.9/", "https://rpki.example.net/x.json"})
    EXPECT_TRUE(CheckURL(ok).ok()) << ok;
  for (const char* bad : {"http://rpki.example.net/x.json", "http://10.0.0.1/x",
                          "http://127.0.0.1.example.net/", "http://user@192.0.2.1/"})
    EXPECT_FALSE(CheckURL(bad).ok()) << bad;
  auto c = NewCache("http://rpki.example.net/roas.json", "", "", quiet(), "[rpki] ", noTask());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("loopback"), std::string::npos) << c.error().message();
}

// An HTTP server on loopback whose answers a test sets.
struct Web {
  httplib::Server plain;
  std::unique_ptr<httplib::SSLServer> tls;
  httplib::Server* srv = &plain;
  int port = 0;
  std::thread th;
  std::mutex mu;
  std::string body, etag;
  int status = 200;
  bool stall = false;
  bool ignoreIfNoneMatch = false;  // answers 200 with the same tag
  std::atomic<int> requests{0};
  std::vector<std::string> ifNoneMatch;  // per request, "-" when absent
  std::atomic<bool> stop{false};

  explicit Web(const testsupport::TestCert* cert = nullptr) {
    if (cert) {
      tls = std::make_unique<httplib::SSLServer>(cert->cert.c_str(), cert->key.c_str());
      srv = tls.get();
    }
    srv->Get("/roas.json", [this](const httplib::Request& req, httplib::Response& res) {
      requests++;
      std::lock_guard lk(mu);
      ifNoneMatch.push_back(req.has_header("If-None-Match") ? req.get_header_value("If-None-Match")
                                                            : "-");
      if (stall) {
        res.set_content_provider(1 << 20, "text/json",
                                 [this](size_t, size_t, httplib::DataSink& s) {
                                   // Sends one byte, then nothing until the test ends.
                                   s.write("{", 1);
                                   for (int i = 0; i < 300 && !stop; i++)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   return false;
                                 });
        return;
      }
      if (!etag.empty() && !ignoreIfNoneMatch && req.get_header_value("If-None-Match") == etag &&
          status == 200) {
        res.status = 304;
        return;
      }
      res.status = status;
      if (!etag.empty()) res.set_header("ETag", etag);
      res.set_content(body, "text/json");
    });
    srv->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.0.2.1/roas.json");
    });
    port = srv->bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv->listen_after_bind(); });
    for (int i = 0; i < 200 && !srv->is_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Web() {
    stop = true;
    srv->stop();
    th.join();
  }
  std::string URL(const char* scheme = "http", const char* path = "/roas.json") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  void Set(std::string b, std::string tag, int st = 200) {
    std::lock_guard lk(mu);
    body = std::move(b);
    etag = std::move(tag);
    status = st;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return ifNoneMatch;
  }
};

TEST(CacheHttp, EtagNotModifiedAndErrors) {
  Web w;
  w.Set(file({roa("10.0.0.0/8", 8, "AS1")}), "\"v1\"");
  auto made = NewCache(w.URL(), "", "", quiet(), "[rpki] ", noTask());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Cache& c = *made.value();
  // 304 for the stored tag.
  runtime::Error e = c.UpdateFile();
  EXPECT_EQ(e.message(), "Identical files HTTP 304 Not modified for " + w.URL());
  // The same tag on a 200: the body is not taken.
  w.Set(file({roa("10.0.0.0/8", 8, "AS2")}), "\"v1\"");
  {
    std::lock_guard lk(w.mu);
    w.ignoreIfNoneMatch = true;
  }
  e = c.UpdateFile();
  EXPECT_EQ(e.message(),
            "Identical files File " + w.URL() + " is identical according to Etag: \"v1\"");
  EXPECT_EQ(c.CheckValid(ip("10.0.0.0"), 1, 8), RPKI_VALID);
  // A 404 forgets the tag: the next request has no If-None-Match.
  w.Set("", "", 404);
  e = c.UpdateFile();
  EXPECT_EQ(e.message(), "HTTP 404 Not Found");
  w.Set(file({roa("10.0.0.0/8", 8, "AS2")}), "");
  EXPECT_TRUE(c.UpdateFile().ok());
  EXPECT_EQ(c.CheckValid(ip("10.0.0.0"), 2, 8), RPKI_VALID);
  auto seen = w.Seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "-");
  EXPECT_EQ(seen[1], "\"v1\"");
  EXPECT_EQ(seen[2], "\"v1\"");
  EXPECT_EQ(seen[3], "\"v1\"");
  EXPECT_EQ(seen[4], "-");
}

TEST(CacheHttp, BoundedTransfersAndRedirects) {
  Web w;
  w.Set(std::string(4096, ' ') + file({}), "");
  CacheOptions o = noTask();
  o.fetch.maxBody = 1024;
  auto c = NewCache(w.URL(), "", "", quiet(), "[rpki] ", o);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("body larger than 1024 bytes"), std::string::npos)
      << c.error().message();

  {
    std::lock_guard lk(w.mu);
    w.stall = true;
  }
  o = noTask();
  o.fetch.stallTime = std::chrono::seconds(1);
  c = NewCache(w.URL(), "", "", quiet(), "[rpki] ", o);
  ASSERT_FALSE(c.ok());

  // A redirect to plain http elsewhere is refused like the address itself.
  c = NewCache(w.URL("http", "/moved"), "", "", quiet(), "[rpki] ", noTask());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("loopback"), std::string::npos) << c.error().message();
}

TEST(CacheHttp, HttpsWithAVerifiedCertificate) {
  testsupport::TestCert cert;
  Web w(&cert);
  w.Set(file({roa("10.0.0.0/8", 8, "AS1")}), "");
  // Not trusted: refused.
  EXPECT_FALSE(NewCache(w.URL("https"), "", "", quiet(), "[rpki] ", noTask()).ok());
  CacheOptions o = noTask();
  o.fetch.caFile = cert.cert;
  auto c = NewCache(w.URL("https"), "", "", quiet(), "[rpki] ", o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c.value()->CheckValid(ip("10.0.0.0"), 1, 8), RPKI_VALID);
}

void setMtime(const std::string& path, runtime::TimePoint t) {
  timespec ts[2];
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  ts[0].tv_sec = ts[1].tv_sec = s;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(CacheLocalCopy, FreshCopyStandsInForTheDownload) {
  TempDir d;
  Web w;
  const std::string v1 = file({roa("10.0.0.0/8", 8, "AS1")});
  w.Set(v1, "");
  runtime::ManualClock clock;
  CacheOptions o = noTask();
  o.fetch.clock = &clock;
  const std::string local = d.path + "/local.cache";

  // Missing: fetched and written (whole, mode 0644, no temporary file left).
  auto made = NewCache(w.URL(), local, "", quiet(), "[rpki] ", o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Cache& c = *made.value();
  EXPECT_EQ(w.requests.load(), 1);
  std::ifstream in(local, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), v1);
  struct stat st {};
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(d.path)) files += e.path().filename() != "local.cache.lock";
  EXPECT_EQ(files, 1u);

  // Written 10 minutes ago: read instead of a request; the same content is "Identical files".
  setMtime(local, clock.Now() - std::chrono::minutes(10));
  EXPECT_EQ(c.UpdateFile().message(), "Identical files");
  EXPECT_EQ(w.requests.load(), 1);

  // Older than 30 minutes: fetched.
  w.Set(file({roa("10.0.0.0/8", 8, "AS2")}), "");
  setMtime(local, clock.Now() - std::chrono::minutes(31));
  EXPECT_TRUE(c.UpdateFile().ok());
  EXPECT_EQ(w.requests.load(), 2);
  EXPECT_EQ(c.CheckValid(ip("10.0.0.0"), 2, 8), RPKI_VALID);

  // A torn copy, however fresh, leads to a fetch of the source, at start as later.
  d.Write("local.cache", v1.substr(0, v1.size() / 2));
  setMtime(local, clock.Now());
  w.Set(file({roa("10.0.0.0/8", 8, "AS3")}), "");
  EXPECT_TRUE(c.UpdateFile().ok());
  EXPECT_EQ(w.requests.load(), 3);
  EXPECT_EQ(c.CheckValid(ip("10.0.0.0"), 3, 8), RPKI_VALID);
  d.Write("local.cache", "{\"roas\":[");
  setMtime(local, clock.Now());
  auto again = NewCache(w.URL(), local, "", quiet(), "[rpki] ", o);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(w.requests.load(), 4);
}

}  // namespace
}  // namespace flx::prefix::rpki

namespace flx::prefix::rpki {
namespace {

// The table against the definition: every covering ROA, most specific prefix first, each
// prefix's ROAs last to first, for random nested prefixes of both families.
TEST(RoaTable, VisitsExactlyTheCoveringRoasInOrder) {
  uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(seed >> 33);
  };
  for (int family = 0; family < 2; family++) {
    const bool v6 = family == 1;
    const int width = v6 ? 128 : 32;
    std::vector<rtr::Vrp> recs;
    for (int i = 0; i < 3000; i++) {
      rtr::Vrp v;
      v.v6 = v6;
      // A small space (the first byte fixed, few distinct bits) so that prefixes nest.
      v.addr[0] = v6 ? 0x20 : 10;
      v.addr[1] = uint8_t(next() % 4);
      v.addr[2] = uint8_t(next() % 4 << 6);
      v.len = uint8_t(next() % 5 == 0 ? next() % 9 : 8 + next() % 17);
      for (int bit = v.len; bit < width; bit++) v.addr[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
      v.maxLen = uint8_t(v.len + next() % 4);
      v.asn = next() % 5;
      if (std::find(recs.begin(), recs.end(), v) == recs.end()) recs.push_back(v);
    }
    RoaTable t(recs);
    for (int q = 0; q < 3000; q++) {
      std::array<uint8_t, 16> a{};
      a[0] = next() % 8 ? (v6 ? 0x20 : 10) : uint8_t(next());
      a[1] = uint8_t(next() % 5);
      a[2] = uint8_t(next());
      a[3] = uint8_t(next());
      const uint8_t len = uint8_t(next() % (width + 1));
      std::vector<std::pair<uint32_t, uint8_t>> got, want;
      t.Covering(std::span<const uint8_t>(a.data(), v6 ? 16 : 4), v6, len,
                 [&](uint32_t as, uint8_t m) {
                   got.push_back({as, m});
                   return true;
                 });
      // Reference: covering records by descending length, within a length in reverse file order.
      for (int l = std::min(int(len), width); l >= 0; l--)
        for (size_t i = recs.size(); i-- > 0;) {
          const rtr::Vrp& r = recs[i];
          if (r.len != l) continue;
          bool in = true;
          for (int bit = 0; bit < l && in; bit++)
            in = ((r.addr[bit / 8] ^ a[bit / 8]) & (0x80 >> (bit % 8))) == 0;
          if (in) want.push_back({r.asn, r.maxLen});
        }
      ASSERT_EQ(got, want) << "query " << q << " family " << family << " len " << int(len);
    }
  }
}

}  // namespace
}  // namespace flx::prefix::rpki
