// The application set (custom applications over the registered service names, the names checked
// against nmap-services itself) and the cloud set (the cloud map's records, bad and good).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "enrich/netclass/appset.h"
#include "support/log_capture.h"
#include "support/peer_harness.h"

namespace flx::enrich::netclass {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ip(const char* t) {
  std::vector<uint8_t> b(16);
  if (inet_pton(AF_INET, t, b.data()) == 1) {
    b.resize(4);
    return b;
  }
  EXPECT_EQ(inet_pton(AF_INET6, t, b.data()), 1) << t;
  return b;
}

std::shared_ptr<const ApplicationSet> apps(const std::vector<ApplicationIdent>& a) {
  auto s = NewApplicationSet(a, nullptr, "");
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

using App = std::pair<std::string, bool>;
App get(const ApplicationSet& s, const char* addr, uint32_t proto, uint32_t port, uint32_t asn) {
  auto [name, dflt] = s.GetApplication(ip(addr), proto, port, asn);
  return {std::string(name), dflt};
}

TEST(ApplicationSet, DefaultsFromTheServiceTable) {
  auto s = apps({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 0);
  struct Case {
    uint32_t proto, port;
    App want;
  } cases[] = {
      {6, 443, {"https", true}},
      {6, 80, {"http", true}},
      {17, 53, {"domain", true}},
      {132, 22, {"ssh", true}},
      {1, 0, {"ICMP", true}},
      {1, 8, {"ICMP", true}},  // no port names for ICMP: the protocol's name
      {47, 0, {"GRE", true}},
      {6, 0, {"", true}},       // TCP has port names, but none for port 0
      {17, 65535, {"", true}},  // a port nobody registered
      {99, 0, {"", true}},      // a protocol without a name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(*s, "192.0.2.1", c.proto, c.port, 0), c.want) << c.proto << "/" << c.port;
    auto [n, d] = ApplicationSet::getDefault(c.proto, c.port);
    EXPECT_EQ(App(std::string(n), d), c.want);
  }
}

// The fallback names are nmap's (the file the table is generated from), not netbase's: a sample
// of the file's TCP, UDP and SCTP lines, read here with our own parsing.
TEST(ApplicationSet, DefaultsAgreeWithNmapServices) {
  std::ifstream f(FLX_NMAP_SERVICES);
  ASSERT_TRUE(f) << FLX_NMAP_SERVICES;
  auto s = apps({});
  ASSERT_TRUE(s);
  std::string line;
  int checked = 0, unknown = 0, lineNo = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#' || ++lineNo % 17 != 0) continue;
    std::istringstream in(line);
    std::string name, portProto;
    in >> name >> portProto;
    const size_t slash = portProto.find('/');
    ASSERT_NE(slash, std::string::npos) << line;
    const std::string proto = portProto.substr(slash + 1);
    const uint32_t number = proto == "tcp" ? 6 : proto == "udp" ? 17 : proto == "sctp" ? 132 : 0;
    if (number == 0) continue;
    const uint32_t port = static_cast<uint32_t>(std::stoul(portProto.substr(0, slash)));
    // Entries named "unknown" are no names.
    const std::string want = name == "unknown" ? "" : name;
    unknown += name == "unknown";
    EXPECT_EQ(get(*s, "2001:db8::1", number, port, 0), App(want, true)) << line;
    checked++;
  }
  EXPECT_GT(checked, 500);
  EXPECT_GT(unknown, 0);
}

TEST(ApplicationSet, CustomApplications) {
  struct Case {
    const char* name;
    std::vector<ApplicationIdent> set;
    int64_t len;
    const char* addr;
    uint32_t proto, port, asn;
    App want;
  } cases[] = {
      {"any address, v4", {{6, 0, 0, "", "X"}}, 2, "198.51.100.7", 6, 8443, 9, {"X", false}},
      {"any address, v6", {{6, 0, 0, "", "X"}}, 2, "2001:db8::9", 6, 443, 0, {"X", false}},
      {"the specific network has no port 80: the default, not the wider network",
       {{6, 22, 0, "10.0.0.0/8", "A"}, {6, 80, 0, "", "B"}},
       3,
       "10.1.1.1",
       6,
       80,
       0,
       {"http", true}},
      {"outside the specific network",
       {{6, 22, 0, "10.0.0.0/8", "A"}, {6, 80, 0, "", "B"}},
       3,
       "11.1.1.1",
       6,
       80,
       0,
       {"B", false}},
      {"inside it", {{6, 22, 0, "10.0.0.0/8", "A"}}, 1, "10.1.1.1", 6, 22, 7, {"A", false}},
      {"no UDP and no any-protocol entry",
       {{6, 22, 0, "10.0.0.0/8", "A"}},
       1,
       "10.1.1.1",
       17,
       22,
       0,
       {"ssh", true}},
      {"any protocol", {{0, 22, 0, "10.0.0.0/8", "A"}}, 1, "10.1.1.1", 17, 22, 0, {"A", false}},
      {"AS 0 matches every AS",
       {{6, 22, 0, "10.0.0.0/8", "A"}},
       1,
       "10.9.9.9",
       6,
       22,
       65001,
       {"A", false}},
      {"a listed AS only that AS",
       {{6, 22, 65001, "10.0.0.0/8", "A"}},
       1,
       "10.9.9.9",
       6,
       22,
       65002,
       {"ssh", true}},
      {"the listed AS",
       {{6, 22, 65001, "10.0.0.0/8", "A"}, {6, 22, 0, "10.0.0.0/8", "Z"}},
       2,
       "10.9.9.9",
       6,
       22,
       65001,
       {"A", false}},
      {"the most specific network",
       {{6, 22, 0, "10.0.0.0/8", "A"}, {6, 22, 0, "10.1.0.0/16", "B"}},
       2,
       "10.1.2.3",
       6,
       22,
       0,
       {"B", false}},
      {"a single address", {{6, 22, 0, "192.0.2.7", "H"}}, 1, "192.0.2.7", 6, 22, 0, {"H", false}},
      {"an IPv4-mapped address uses the IPv4 networks",
       {{6, 22, 0, "10.0.0.0/8", "A"}},
       1,
       "::ffff:10.1.1.1",
       6,
       22,
       0,
       {"A", false}},
      {"a later record of the same keys replaces the name",
       {{6, 22, 0, "10.0.0.0/8", "A"}, {6, 22, 0, "10.0.0.0/8", "A2"}},
       2,
       "10.1.1.1",
       6,
       22,
       0,
       {"A2", false}},
      {"an IPv6 network",
       {{17, 53, 0, "2001:db8::/32", "dns"}},
       1,
       "2001:db8::1",
       17,
       53,
       0,
       {"dns", false}},
  };
  for (const Case& c : cases) {
    auto s = apps(c.set);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->Len(), c.len) << c.name;
    EXPECT_EQ(get(*s, c.addr, c.proto, c.port, c.asn), c.want) << c.name;
  }
}

TEST(ApplicationSet, AnAddressThatDoesNotParseFailsTheBuild) {
  auto s = NewApplicationSet({{6, 22, 0, "10.0.0.0/8", "A"}, {6, 22, 0, "10.0.0.300", "B"}},
                             nullptr, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "couldn't parse either v4 or v6 address");
}

// --- cloud set ---

struct CloudFile {
  testsupport::TempDir dir{"flx-cloud"};
  fs::path path = dir.path / "cloud.csv";
  void write(const std::string& body) { std::ofstream(path, std::ios::binary) << body; }
};

using Cloud = std::pair<std::string, std::string>;
Cloud cloud(const CloudSet& s, const char* addr) {
  auto [c, svc] = s.GetCloud(ip(addr));
  return {std::string(c), std::string(svc)};
}

TEST(CloudSet, Records) {
  CloudFile f;
  f.write(
      "x,10.0.0.0/8,aws/ec2,extra\n"
      "x,10.1.0.0/16,azure/sql\n"  // three fields after a first record of four: still used
      "x,10.2.0.0/16,aws/s3/us-east-1,more\n"
      "x,10.3.0.0/16,AWS/ec2,more\n"   // an unknown cloud
      "x, 10.4.0.0/16,gcp/gce,more\n"  // a network with a blank in front
      "x,10.5.0.0/16\n"                // two fields
      "x,10.6.0.0/16,gcp,more\n"       // no service
      "\n"
      "\"quoted, first\",2001:db8::/32,\"gcp/storage\",more\n"
      "x,192.0.2.9,aws/route53,more\n"
      "x,\"broken\n");
  testsupport::LogCapture cap;
  runtime::Logger log(runtime::Level::Info);
  auto s = NewCloudSet(f.path.string(), &log, "[t] ");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(*s);
  const CloudSet& cs = **s;
  EXPECT_EQ(cs.Len(), 6);
  struct Case {
    const char* addr;
    Cloud want;
  } cases[] = {
      {"10.9.9.9", {"aws", "ec2"}},
      {"10.1.2.3", {"azure", "sql"}},
      {"10.2.0.1", {"aws", "s3"}},
      {"10.3.0.1", {"aws", "ec2"}},  // only the /8
      {"10.4.0.1", {"aws", "ec2"}},
      {"10.6.0.1", {"gcp", ""}},
      {"2001:db8::5", {"gcp", "storage"}},
      {"192.0.2.9", {"aws", "route53"}},
      {"192.0.2.10", {"", ""}},
      {"::ffff:10.1.0.1", {"azure", "sql"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud(cs, c.addr), c.want) << c.addr;
  EXPECT_EQ(cs.GetCloud({}).first, "");

  const CloudSetCounts& n = cs.Counts();
  EXPECT_EQ(n.badLines, 3);  // the three-field, the two-field and the broken record
  EXPECT_EQ(n.invalidClouds, 1);
  EXPECT_EQ(n.badIPs, 1);
  const std::string logs = cap.Text();
  EXPECT_NE(logs.find("[Error] [t] Bad line"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[Warn] [t] Invalid Cloud: AWS/ec2"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[Error] [t] Bad IP:  10.4.0.0/16"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[Info] [t] Added 6 cloud sets"), std::string::npos) << logs;
}

TEST(CloudSet, OptionalAndMissingFiles) {
  testsupport::TempDir dir("flx-cloud");
  const std::string missing = (dir.path / "none.csv").string();
  testsupport::LogCapture cap;
  runtime::Logger log(runtime::Level::Info);
  auto opt = NewCloudSet("!" + missing, &log, "[t] ");
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(*opt);
  EXPECT_NE(cap.Text().find("[Info] [t] cloud set does not exist at " + missing),
            std::string::npos);
  auto req = NewCloudSet(missing, &log, "[t] ");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().message(), "stat " + missing + ": no such file or directory");
  // A directory cannot be read as the map.
  EXPECT_FALSE(NewCloudSet(dir.path.string(), &log, "[t] ").ok());
}

TEST(CloudSet, Newer) {
  CloudFile f;
  f.write("x,10.0.0.0/8,aws/ec2\n");
  auto s = NewCloudSet("!" + f.path.string(), nullptr, "");
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_FALSE((*s)->Newer(f.path.string()));
  EXPECT_FALSE((*s)->Newer("!" + f.path.string()));
  fs::last_write_time(f.path, fs::last_write_time(f.path) + std::chrono::seconds(5));
  EXPECT_TRUE((*s)->Newer("!" + f.path.string()));
  fs::remove(f.path);
  EXPECT_FALSE((*s)->Newer(f.path.string()));
}

}  // namespace
}  // namespace flx::enrich::netclass
