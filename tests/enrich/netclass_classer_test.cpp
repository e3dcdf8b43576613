// The network classifier: the device kinds, the nine values of a record as one table of cases,
// the simple profile as another, and the reloads: independent sets, failures that keep the set
// in use, the cloud map's rules, and the loader on a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "enrich/netclass/classer.h"
#include "enrich/netclass_fake_sql.h"
#include "record/batch.h"
#include "support/log_capture.h"
#include "support/peer_harness.h"

namespace flx::enrich::netclass {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t CID = 1013;
constexpr uint32_t SRC_BNDRY = 101, DST_BNDRY = 102, UI_BNDRY = 103;
constexpr uint32_t SERVICE_NAME = 201, APP_NAME = 202, OTHER = 203;

sqlrelay::NetworkRule rule(std::string internal, std::vector<std::string> aws = {},
                           std::vector<std::string> gce = {}, std::vector<std::string> azure = {},
                           std::vector<std::string> ibm = {}) {
  sqlrelay::NetworkRule r;
  r.InternalIps = std::move(internal);
  r.AWSSubnets = std::move(aws);
  r.GCESubnets = std::move(gce);
  r.AzureSubnets = std::move(azure);
  r.IBMSubnets = std::move(ibm);
  return r;
}

std::shared_ptr<const flow::CustomColumn> columns() {
  return flow::NewCustomColumn({{"src_network_bndry", SRC_BNDRY},
                                {"dst_network_bndry", DST_BNDRY},
                                {"ULT_EXIT_NETWORK_BNDRY", UI_BNDRY}});
}

struct Col {
  uint32_t id;
  std::string text;
  uint32_t u32 = 0;
  bool isText = true;
};
Col text(uint32_t id, std::string t) { return {id, std::move(t)}; }
Col u32(uint32_t id, uint32_t v) { return {id, "", v, false}; }

struct Rec {
  Rec(std::string s, std::string d, uint32_t sp = 51000, uint32_t dp = 51001, uint32_t pr = 6,
      uint32_t sa = 0, uint32_t da = 0, uint64_t i = 0, uint64_t o = 0, std::vector<Col> c = {})
      : src(std::move(s)),
        dst(std::move(d)),
        sport(sp),
        dport(dp),
        proto(pr),
        srcAs(sa),
        dstAs(da),
        in(i),
        out(o),
        cols(std::move(c)) {}
  std::string src, dst;
  uint32_t sport, dport, proto, srcAs, dstAs;
  uint64_t in, out;
  std::vector<Col> cols;
};

void setAddr(record::FLX& r, const std::string& t, bool src) {
  if (t.empty()) return;
  uint8_t b[16];
  if (inet_pton(AF_INET, t.c_str(), b) == 1) {
    const uint32_t a = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    src ? r.SetIpv4SrcAddr(a) : r.SetIpv4DstAddr(a);
    return;
  }
  ASSERT_EQ(inet_pton(AF_INET6, t.c_str(), b), 1) << t;
  src ? r.SetIpv6SrcAddr({b, 16}) : r.SetIpv6DstAddr({b, 16});
}

record::Record make(const Rec& in) {
  record::Record r = record::NewFLX();
  setAddr(r, in.src, true);
  setAddr(r, in.dst, false);
  r.SetL4SrcPort(in.sport);
  r.SetL4DstPort(in.dport);
  r.SetProtocol(in.proto);
  r.SetSrcAs(in.srcAs);
  r.SetDstAs(in.dstAs);
  r.SetInBytes(in.in);
  r.SetOutBytes(in.out);
  if (!in.cols.empty()) {
    record::Custom_List l = record::NewCustomList(r.Seg(), uint32_t(in.cols.size()));
    for (uint32_t i = 0; i < in.cols.size(); i++) {
      record::Custom c = l.At(i);
      c.SetId(in.cols[i].id);
      if (in.cols[i].isText) {
        c.Value().SetStrVal(in.cols[i].text);
      } else {
        c.Value().SetUint32Val(in.cols[i].u32);
      }
    }
    r.SetCustom(l);
  }
  return r;
}

struct Fixture {
  std::shared_ptr<FakeSQL> sql = std::make_shared<FakeSQL>(CID);
  std::shared_ptr<const flow::CustomColumn> cols = columns();
  testsupport::TempDir dir{"flx-netclass"};
  fs::path cloudMap = dir.path / "cloud.csv";

  Fixture() {
    sql->rules = {rule("10.0.0.0/8, 2001:db8:10::/48", {"52.0.0.0/8"}, {"35.0.0.0/8"},
                       {"40.0.0.0/8"}, {"158.0.0.0/8"})};
    sql->apps = {{6, 5000, 0, "10.0.0.0/8", "internal-app"},
                 {6, 5000, 0, "8.8.8.0/24", "dns-app"},
                 {6, 5001, 0, "8.8.8.0/24", "dns-app"}};
    std::ofstream(cloudMap) << "a,52.0.0.0/8,aws/ec2\n"
                               "a,35.0.0.0/8,gcp/gce\n"
                               "a,40.0.0.0/8,azure/vm\n"
                               "a,2600:1f00::/24,aws/s3\n";
  }
  std::unique_ptr<Classer> classer(std::string type, std::string subtype = "",
                                   std::string map = "") {
    ClasserOptions o;
    o.loader = false;
    auto c = NewClasser(sql, CID, type, subtype, map.empty() ? cloudMap.string() : map, cols.get(),
                        nullptr, "", o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
};

TEST(Classer, DeviceKinds) {
  struct Case {
    const char* type;
    const char* subtype;
    bool host, cloud, gce, ibm;
  } cases[] = {
      {"router", "", false, false, false, false},
      {"ROUTER", "gcp_subnet", false, false, false, false},
      {"host-nprobe-dns-www", "aws_subnet", false, true, false, false},
      {"host-nprobe-dns-www", "GCP_SUBNET", false, true, true, false},
      {"Host-nProbe-DNS-WWW", "ibm_subnet", false, true, false, true},
      {"host-nprobe-dns-www", "azure_subnet", false, true, false, false},
      {"host-nprobe-dns-www", "other", true, false, false, false},
      {"switch", "aws_subnet", true, false, false, false},
      {"", "", true, false, false, false},
  };
  Fixture f;
  for (const Case& c : cases) {
    auto cl = f.classer(c.type, c.subtype);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->IsHostBasedDevice(), c.host) << c.type << "/" << c.subtype;
    EXPECT_EQ(cl->IsCloudDevice(), c.cloud) << c.type << "/" << c.subtype;
    EXPECT_EQ(cl->IsGCEDevice(), c.gce) << c.type << "/" << c.subtype;
    EXPECT_EQ(cl->IsIBMDevice(), c.ibm) << c.type << "/" << c.subtype;
  }
}

// The nine values; every case on a loaded classifier of the fixture's sets.
TEST(Classer, NineValues) {
  struct Case {
    const char* name;
    const char* type;
    const char* subtype;
    Rec rec;
    uint32_t serviceId = 0, appId = 0;
    std::string str02, str03;
    ClassResult want;
  };
  const char *R = "router", *H = "host-nprobe-dns-www";
  const std::vector<Col> appAndService = {text(SERVICE_NAME, "netflix"), text(APP_NAME, "browser"),
                                          text(OTHER, "x")};
  // clang-format off
  const std::vector<Case> cases = {
      {"inside to outside, the lower port's name", R, "",
       {"10.1.1.1", "8.8.8.8", 51000, 443}, 0, 0, "", "",
       {10, 20, 60, "https", "", "", "", "", "other"}},
      {"the source side first when its port is lower", R, "",
       {"8.8.8.8", "10.1.1.1", 22, 51000}, 0, 0, "", "",
       {20, 10, 60, "ssh", "", "", "", "", "other"}},
      {"a custom application on the other side beats a default", R, "",
       {"10.1.1.1", "8.8.8.8", 5000, 443}, 0, 0, "", "",
       {10, 20, 60, "internal-app", "", "", "", "", "other"}},
      {"the first side without a name: the other side's default", R, "",
       {"8.8.8.8", "9.9.9.9", 0, 443}, 0, 0, "", "",
       {20, 20, 60, "https", "", "", "", "", "other"}},
      {"equal ports: the destination side first", R, "",
       {"10.1.1.1", "8.8.8.8", 5000, 5000}, 0, 0, "", "",
       {10, 20, 60, "dns-app", "", "", "", "", "other"}},
      {"the lower port's side first, both custom", R, "",
       {"10.1.1.1", "8.8.8.8", 5000, 5001}, 0, 0, "", "",
       {10, 20, 60, "internal-app", "", "", "", "", "other"}},
      {"the application column wins over the service column", R, "",
       {"10.1.1.1", "8.8.8.8", 51000, 443, 6, 0, 0, 0, 0, appAndService}, SERVICE_NAME, APP_NAME, "", "",
       {10, 20, 60, "browser", "", "", "", "", "other"}},
      {"an empty application column: the service column", R, "",
       {"10.1.1.1", "8.8.8.8", 51000, 443, 6, 0, 0, 0, 0, {text(APP_NAME, ""), text(SERVICE_NAME, "netflix")}},
       SERVICE_NAME, APP_NAME, "", "",
       {10, 20, 60, "netflix", "", "", "", "", "other"}},
      {"a later column replaces an earlier one", R, "",
       {"10.1.1.1", "8.8.8.8", 51000, 443, 6, 0, 0, 0, 0, {text(SERVICE_NAME, "a"), text(SERVICE_NAME, "b")}},
       SERVICE_NAME, APP_NAME, "", "",
       {10, 20, 60, "b", "", "", "", "", "other"}},
      {"no column ids: the ports decide", R, "",
       {"10.1.1.1", "8.8.8.8", 51000, 443, 6, 0, 0, 0, 0, appAndService}, 0, 0, "", "",
       {10, 20, 60, "https", "", "", "", "", "other"}},
      {"clouds of both ends", R, "",
       {"52.1.2.3", "35.9.9.9"}, 0, 0, "", "",
       {80, 100, 60, "", "aws", "gcp", "ec2", "gce", "other"}},
      {"an IPv6 cloud range and internal network", R, "",
       {"2600:1f00::1", "2001:db8:10::5"}, 0, 0, "", "",
       {20, 10, 60, "", "aws", "", "s3", "", "other"}},
      {"azure and ibm subnets", R, "",
       {"40.0.0.1", "158.1.1.1"}, 0, 0, "", "",
       {90, 110, 60, "", "azure", "", "vm", "", "other"}},
      {"a record without addresses", R, "",
       {"", "", 0, 0, 0}, 0, 0, "", "",
       {20, 20, 60, "HOPOPT", "", "", "", "", "other"}},
      {"host-based: in bytes only", H, "",
       {"10.1.1.1", "8.8.8.8", 51000, 51001, 17, 0, 0, 5, 0}, 0, 0, "", "",
       {10, 20, 40, "", "", "", "", "", "other"}},
      {"host-based: out bytes only", "switch", "",
       {"10.1.1.1", "8.8.8.8", 51000, 51001, 17, 0, 0, 0, 7}, 0, 0, "", "",
       {10, 20, 50, "", "", "", "", "", "other"}},
      {"host-based: both", "switch", "",
       {"10.1.1.1", "8.8.8.8", 51000, 51001, 17, 0, 0, 5, 7}, 0, 0, "", "",
       {10, 20, 70, "", "", "", "", "", "other"}},
      {"host-based: neither", "switch", "",
       {"10.1.1.1", "8.8.8.8", 51000, 51001, 17}, 0, 0, "", "",
       {10, 20, 0, "", "", "", "", "", "other"}},
      {"Google Cloud device: VM names decide over the rules", H, "gcp_subnet",
       {"10.1.1.1", "8.8.8.8"}, 0, 0, "vm-a", "vm-b",
       {100, 100, 60, "", "", "", "", "", "internal"}},
      {"Google Cloud device: without VM names the rules decide", H, "GCP_SUBNET",
       {"10.1.1.1", "8.8.8.8"}, 0, 0, "", "",
       {10, 20, 60, "", "", "", "", "", "other"}},
      {"IBM Cloud device: the source's VM name", H, "ibm_subnet",
       {"10.1.1.1", "8.8.8.8"}, 0, 0, "vm", "",
       {110, 20, 60, "", "", "", "", "", "outbound"}},
      {"a router ignores VM names", R, "",
       {"10.1.1.1", "8.8.8.8"}, 0, 0, "vm", "vm",
       {10, 20, 60, "", "", "", "", "", "other"}},
      {"boundaries from the columns: inbound", R, "",
       {"8.8.8.8", "10.1.1.1", 51000, 51001, 6, 0, 0, 0, 0, {u32(SRC_BNDRY, 10), u32(UI_BNDRY, 20)}}, 0, 0, "", "",
       {20, 10, 60, "", "", "", "", "", "inbound"}},
      {"boundaries from the columns: outbound", R, "",
       {"10.1.1.1", "8.8.8.8", 51000, 51001, 6, 0, 0, 0, 0, {u32(DST_BNDRY, 10)}}, 0, 0, "", "",
       {10, 20, 60, "", "", "", "", "", "outbound"}},
      {"AS rules: none listed, so outside", R, "",
       {"1.1.1.1", "2.2.2.2", 51000, 51001, 6, 64512, 65001}, 0, 0, "", "",
       {20, 20, 60, "", "", "", "", "", "other"}},
  };
  // clang-format on
  Fixture f;
  for (const Case& c : cases) {
    auto cl = f.classer(c.type, c.subtype);
    ASSERT_TRUE(cl);
    cl->doDpdate();
    record::Record r = make(c.rec);
    ClassResult got = cl->GetType(r, c.serviceId, c.appId, c.str02, c.str03);
    const ClassResult& w = c.want;
    EXPECT_EQ(got.srcType, w.srcType) << c.name;
    EXPECT_EQ(got.dstType, w.dstType) << c.name;
    EXPECT_EQ(got.hostDir, w.hostDir) << c.name;
    EXPECT_EQ(got.application, w.application) << c.name;
    EXPECT_EQ(got.srcCloud, w.srcCloud) << c.name;
    EXPECT_EQ(got.dstCloud, w.dstCloud) << c.name;
    EXPECT_EQ(got.srcCloudService, w.srcCloudService) << c.name;
    EXPECT_EQ(got.dstCloudService, w.dstCloudService) << c.name;
    EXPECT_EQ(got.simpleNetProfile, w.simpleNetProfile) << c.name;
    // The batch form gives the same values.
    ClassResultView v = cl->Snapshot().GetType(r, c.serviceId, c.appId, c.str02, c.str03);
    EXPECT_EQ(v.application, got.application) << c.name;
    EXPECT_EQ(v.simpleNetProfile, got.simpleNetProfile) << c.name;
    EXPECT_EQ(v.dstCloudService, got.dstCloudService) << c.name;
  }
}

// A column id of 0 is what the caller passes for a column it does not have (and what a missing
// boundary column leaves): a record's column of id 0 is none of them. Here the device has no
// ULT_EXIT_NETWORK_BNDRY column.
TEST(Classer, ColumnIdZeroMatchesNoColumn) {
  struct Case {
    const char* name;
    Rec rec;
    uint32_t serviceId, appId;
    std::string application, profile;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no application column: a column of id 0 is not one",
       {"10.1.1.1", "8.8.8.8", 51000, 443, 6, 0, 0, 0, 0, {text(0, "zero"), text(SERVICE_NAME, "netflix")}},
       SERVICE_NAME, 0, "netflix", "other"},
      {"neither column: the ports decide",
       {"10.1.1.1", "8.8.8.8", 51000, 443, 6, 0, 0, 0, 0, {text(0, "zero")}},
       0, 0, "https", "other"},
      {"no exit boundary column: a column of id 0 is not one",
       {"8.8.8.8", "10.1.1.1", 51000, 51001, 6, 0, 0, 0, 0, {u32(SRC_BNDRY, 10), u32(0, 10)}},
       0, 0, "", "inbound"},
  };
  // clang-format on
  Fixture f;
  f.cols =
      flow::NewCustomColumn({{"src_network_bndry", SRC_BNDRY}, {"dst_network_bndry", DST_BNDRY}});
  auto cl = f.classer("router");
  ASSERT_TRUE(cl);
  cl->doDpdate();
  for (const Case& c : cases) {
    record::Record r = make(c.rec);
    const ClassResult got = cl->GetType(r, c.serviceId, c.appId, "", "");
    EXPECT_EQ(got.application, c.application) << c.name;
    EXPECT_EQ(got.simpleNetProfile, c.profile) << c.name;
  }
}

TEST(Classer, SimpleProfile) {
  struct Case {
    bool cloudDevice;
    uint32_t src, dst, srcB, dstB, uiB;
    std::string_view want;
  } cases[] = {
      {false, 20, 10, 10, 0, 20, "inbound"},   {false, 20, 20, 10, 0, 20, "inbound"},
      {false, 20, 10, 10, 0, 0, "inbound"},    {false, 10, 20, 0, 10, 0, "outbound"},
      {false, 10, 20, 10, 10, 10, "outbound"},  // before the through rule
      {false, 20, 20, 10, 0, 10, "through"},   {false, 20, 20, 10, 0, 0, "through"},
      {false, 20, 10, 10, 20, 10, "through"},  {false, 10, 10, 20, 20, 0, "internal"},
      {false, 10, 10, 10, 20, 20, "inbound"},  {false, 10, 10, 0, 10, 0, "outbound"},
      {false, 80, 80, 0, 0, 0, "internal"},    {false, 80, 80, 10, 0, 0, "other"},
      {false, 20, 20, 0, 0, 0, "other"},       {false, 20, 90, 0, 0, 0, "other"},
      {true, 20, 90, 0, 0, 0, "inbound"},      {true, 90, 20, 0, 0, 0, "outbound"},
      {true, 80, 80, 0, 0, 0, "internal"},  // cloud internal is never in or out
      {true, 80, 90, 0, 0, 0, "inbound"},      {true, 80, 80, 20, 20, 20, "internal"},
      {true, 20, 20, 0, 0, 0, "other"},
  };
  Fixture f;
  auto router = f.classer("router");
  auto cloud = f.classer("host-nprobe-dns-www", "aws_subnet");
  ASSERT_TRUE(router && cloud);
  for (const Case& c : cases) {
    const Classer& cl = c.cloudDevice ? *cloud : *router;
    EXPECT_EQ(cl.getSimpleNetworkProfile(c.src, c.dst, c.srcB, c.dstB, c.uiB), c.want)
        << c.cloudDevice << " " << c.src << " " << c.dst << " " << c.srcB << " " << c.dstB << " "
        << c.uiB;
  }
}

TEST(Classer, BeforeTheFirstLoad) {
  Fixture f;
  auto cl = f.classer("host-nprobe-dns-www", "gcp_subnet");
  ASSERT_TRUE(cl);
  record::Record r = make({"10.1.1.1", "8.8.8.8", 5000, 443});
  ClassResult got = cl->GetType(r, 0, 0, "vm", "");
  EXPECT_EQ(got.srcType, 100u);  // the VM name still counts
  EXPECT_EQ(got.dstType, 20u);   // no rules yet
  EXPECT_EQ(cl->GetType(r, 0, 0, "", "").srcType, 20u);
  EXPECT_EQ(got.application, "https");  // defaults only
  EXPECT_EQ(got.srcCloud, "");
  EXPECT_EQ(cl->determineTrafficType(std::vector<uint8_t>{10, 0, 0, 1}, 0), 20u);
}

TEST(Classer, ReloadsKeepWhatFails) {
  Fixture f;
  testsupport::LogCapture cap;
  runtime::Logger log(runtime::Level::Info);
  ClasserOptions o;
  o.loader = false;
  auto made = NewClasser(f.sql, CID, "router", "", f.cloudMap.string(), f.cols.get(), &log,
                         NetclassLogPrefix("[c] "), o);
  ASSERT_TRUE(made.ok());
  Classer& cl = **made;
  const std::vector<uint8_t> a10 = {10, 1, 1, 1}, a11 = {11, 1, 1, 1};
  record::Record r = make({"10.1.1.1", "8.8.8.8", 5000, 443});
  cl.doDpdate();
  EXPECT_EQ(cl.determineTrafficType(a10, 0), 10u);
  EXPECT_EQ(cl.GetType(r, 0, 0, "", "").application, "internal-app");

  // A failed rule query keeps the rules; the applications are exchanged all the same.
  {
    std::lock_guard l(f.sql->mu);
    f.sql->rules = {rule("11.0.0.0/8")};
    f.sql->rulesErr = runtime::Error("connection refused");
    f.sql->apps = {{6, 5000, 0, "10.0.0.0/8", "renamed"}};
  }
  cl.doDpdate();
  EXPECT_EQ(cl.determineTrafficType(a10, 0), 10u);
  EXPECT_EQ(cl.determineTrafficType(a11, 0), 20u);
  EXPECT_EQ(cl.GetType(r, 0, 0, "", "").application, "renamed");
  EXPECT_EQ(cl.Stats().ruleFailures.load(), 1u);

  // An application whose address does not parse fails that build only.
  {
    std::lock_guard l(f.sql->mu);
    f.sql->rulesErr = {};
    f.sql->apps = {{6, 5000, 0, "10.0.0.300", "broken"}};
  }
  cl.doDpdate();
  EXPECT_EQ(cl.determineTrafficType(a11, 0), 10u);
  EXPECT_EQ(cl.determineTrafficType(a10, 0), 20u);
  EXPECT_EQ(cl.GetType(r, 0, 0, "", "").application, "renamed");
  EXPECT_EQ(cl.Stats().appFailures.load(), 1u);

  // A failed application query likewise.
  {
    std::lock_guard l(f.sql->mu);
    f.sql->appsErr = runtime::Error("timeout");
  }
  cl.doDpdate();
  EXPECT_EQ(cl.GetType(r, 0, 0, "", "").application, "renamed");
  EXPECT_EQ(cl.Stats().appFailures.load(), 2u);
  EXPECT_EQ(cl.Stats().reloads.load(), 4u);

  const std::string logs = cap.Text();
  for (const char* want : {
           "[Info] [c] (netclass) 1013 Added 0 application sets",
           "[Info] [c] (netclass) Starting with no network classification rules, "
           "deviceType=router, subtype=, host-based device? false",
           "[Info] [c] (netclass) Added 1 rules for network traffic classification",
           "[Info] [c] (netclass) 1013 Added 1 application sets",
           "[Error] [c] (netclass) Error pulling latest network ruleset: connection refused",
           "[Error] [c] (netclass) Error building latest custom applications: couldn't parse "
           "either v4 or v6 address",
           "[Error] [c] (netclass) Error pulling latest custom applications: timeout",
       }) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }
}

TEST(Classer, WithoutSQLOnlyTheCloudMap) {
  Fixture f;
  ClasserOptions o;
  o.loader = false;
  auto c = NewClasser(nullptr, CID, "router", "", f.cloudMap.string(), nullptr, nullptr, "", o);
  ASSERT_TRUE(c.ok());
  (*c)->doDpdate();
  record::Record r = make({"52.0.0.1", "10.1.1.1", 51000, 51001});
  ClassResult got = (*c)->GetType(r, 0, 0, "", "");
  EXPECT_EQ(got.srcCloud, "aws");
  EXPECT_EQ(got.dstType, 20u);
}

TEST(Classer, CloudMapReloads) {
  Fixture f;
  auto cl = f.classer("router");
  ASSERT_TRUE(cl);
  const std::vector<uint8_t> a = {52, 0, 0, 1};
  auto cloudOf = [&] {
    auto v = cl->Snapshot();
    return cl->GetType(make({"52.0.0.1", "", 1, 2}), 0, 0, "", "").srcCloudService;
  };
  EXPECT_EQ(cloudOf(), "ec2");
  std::ofstream(f.cloudMap) << "a,52.0.0.0/8,aws/lambda\n";
  fs::last_write_time(f.cloudMap, fs::last_write_time(f.cloudMap) + 10s);
  cl->doDpdate();
  EXPECT_EQ(cloudOf(), "lambda");
  // A map that cannot be read keeps the one in use.
  fs::remove(f.cloudMap);
  fs::create_directory(f.cloudMap);
  fs::last_write_time(f.cloudMap, fs::file_time_type::clock::now() + 60s);
  cl->doDpdate();
  EXPECT_EQ(cloudOf(), "lambda");
  EXPECT_EQ(cl->Stats().cloudFailures.load(), 1u);
}

TEST(Classer, OptionalCloudMapMissingAtStartIsNeverLoaded) {
  Fixture f;
  const fs::path later = f.dir.path / "later.csv";
  auto cl = f.classer("router", "", "!" + later.string());
  ASSERT_TRUE(cl);
  std::ofstream(later) << "a,52.0.0.0/8,aws/ec2\n";
  cl->doDpdate();
  ClassResult got = cl->GetType(make({"52.0.0.1", "52.0.0.2", 1, 2}), 0, 0, "", "");
  EXPECT_EQ(got.srcCloud, "");
  EXPECT_EQ(got.dstCloud, "");
  // A required map that is missing fails the construction.
  ClasserOptions o;
  o.loader = false;
  auto bad = NewClasser(f.sql, CID, "router", "", (f.dir.path / "none.csv").string(), nullptr,
                        nullptr, "", o);
  EXPECT_FALSE(bad.ok());
}

bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(Classer, LoaderOnAManualClock) {
  Fixture f;
  runtime::ManualClock clock;
  runtime::Random rng(7);
  ClasserOptions o;
  o.clock = &clock;
  o.rng = &rng;
  auto made = NewClasser(f.sql, CID, "router", "", "", nullptr, nullptr, "", o);
  ASSERT_TRUE(made.ok());
  Classer& cl = **made;
  const std::vector<uint8_t> a10 = {10, 1, 1, 1};
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the first load's random wait
  EXPECT_EQ(cl.determineTrafficType(a10, 0), 20u);
  clock.Advance(120s);
  ASSERT_TRUE(waitFor([&] { return cl.Stats().reloads.load() == 1; }));
  EXPECT_EQ(cl.determineTrafficType(a10, 0), 10u);
  {
    std::lock_guard l(f.sql->mu);
    f.sql->rules = {rule("11.0.0.0/8")};
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the ticker's first tick: 22.5 to 90 minutes on
  clock.Advance(22min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cl.Stats().reloads.load(), 1u);
  clock.Advance(68min);
  ASSERT_TRUE(waitFor([&] { return cl.Stats().reloads.load() == 2; }));
  EXPECT_EQ(cl.determineTrafficType(a10, 0), 20u);
  cl.Close();
  EXPECT_EQ(f.sql->ruleCalls, 2);
}

TEST(Classer, CloseStopsTheLoaderWhileItWaits) {
  Fixture f;
  auto made = NewClasser(f.sql, CID, "router", "", "", nullptr, nullptr, "");
  ASSERT_TRUE(made.ok());
  (*made)->Close();  // on the system clock: the first load is up to two minutes away
  EXPECT_EQ(f.sql->ruleCalls, 0);
}

}  // namespace
}  // namespace flx::enrich::netclass
