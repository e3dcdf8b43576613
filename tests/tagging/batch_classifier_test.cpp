// The classifier's columns from the network classifier itself, built on fixture sets (network
// rules and applications from an in-memory SQL client, a cloud map file): every record leaves
// with the nine values the classifier gives for it (after the AS fill), each in its column, and
// nothing for the columns the device lacks.
#include <gtest/gtest.h>

#include <fstream>

#include "batch_fixtures.h"
#include "enrich/netclass/classer.h"
#include "enrich/netclass_fake_sql.h"
#include "support/peer_harness.h"
#include "tag_fixtures.h"
#include "tagging/flow_scan.h"
#include "tagging/server_tags.h"

namespace flx::tagging {
namespace {

using namespace testing;
namespace nc = flx::enrich::netclass;

constexpr int64_t CID = 1013;

using ServerTagsClassifier = WithFlexMapping;

TEST_F(ServerTagsClassifier, ColumnsFromTheClassifier) {
  auto sql = std::make_shared<nc::FakeSQL>(CID);
  sql->rules = {flx::sqlrelay::NetworkRule{}};
  sql->rules[0].InternalIps = "10.0.0.0/8";
  sql->rules[0].AWSSubnets = {"52.0.0.0/8"};
  sql->apps = {{6, 5000, 0, "10.0.0.0/8", "internal-app"}};
  flx::testsupport::TempDir dir("flx-batch-netclass");
  const auto cloudMap = dir.path / "cloud.csv";
  std::ofstream(cloudMap) << "a,52.0.0.0/8,aws/ec2\n";
  nc::ClasserOptions o;
  o.loader = false;
  auto made = nc::NewClasser(sql, CID, "router", "", cloudMap.string(), nullptr, nullptr, "", o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  nc::Classer& classer = **made;
  classer.doDpdate();

  struct Side {
    uint32_t v4;
    uint32_t port;
  };
  const std::vector<std::pair<Side, Side>> records = {
      {{0x0A010101, 5000}, {0x08080808, 443}},    // internal to outside
      {{0x34000001, 51000}, {0x0A010101, 5000}},  // aws to internal, the internal application
      {{0x08080808, 1}, {0x08080404, 2}},         // outside to outside
      {{0, 0}, {0, 0}},                           // no addresses
  };
  for (bool withCloudService : {true, false}) {
    SCOPED_TRACE(withCloudService);
    TestBatch b(records.size(), false);
    for (size_t i = 0; i < records.size(); i++) {
      b[i].SetIpv4SrcAddr(records[i].first.v4), b[i].SetL4SrcPort(records[i].first.port);
      b[i].SetIpv4DstAddr(records[i].second.v4), b[i].SetL4DstPort(records[i].second.port);
      b[i].SetProtocol(6);
    }
    auto req = RequestFor(b.Flows());
    AnswerSpec s;
    s.v4ASN[0x34000001] = 16509;
    const TagResponseBatch a = MakeAnswer(req->request, s);
    auto d = CheckAnswer(req->request, a);
    ASSERT_TRUE(d.ok());
    BatchAnswer in{req->builder, req->sourceFlowIPs, req->destFlowIPs, a, *d};
    BatchWorkers workers(2);
    FillASNs(b.Flows(), in, workers);

    // What the classifier says of each record as the application will see it.
    const ColumnIDByName cols =
        withCloudService ? ColumnsWithout({}) : ColumnsWithout({"src_cloud_service"});
    std::vector<nc::ClassResult> want;
    for (size_t i = 0; i < b.size(); i++)
      want.push_back(classer.GetType(b[i], cols("SERVICE_NAME"), APP_NAME_ID, "", ""));

    ServerTagSettings settings;
    settings.columns = LookupServerTagColumns(
        cols, [](std::string_view n) { return n == "Application Name" ? APP_NAME_ID : 0u; }, true);
    settings.classify = [&classer](const record::FLX& f, uint32_t ott, uint32_t app,
                                   std::string_view s2, std::string_view s3) {
      nc::ClassResult r = classer.GetType(f, ott, app, s2, s3);
      ClassifierValues v;
      v.srcType = r.srcType, v.dstType = r.dstType, v.hostDirection = r.hostDir;
      v.application = r.application, v.srcCloud = r.srcCloud, v.dstCloud = r.dstCloud;
      v.srcCloudService = r.srcCloudService, v.dstCloudService = r.dstCloudService;
      v.trafficProfile = r.simpleNetProfile;
      return v;
    };
    FlowScan scan = ScanFlows(std::span<const record::FLX>(b.Flows()));
    LocalTagResults local;
    local.SourceTags.resize(b.size()), local.DestTags.resize(b.size());
    local.Columns.resize(b.size());
    CheckServerTags(b.Flows(), local, in, scan, settings, workers);

    for (size_t i = 0; i < b.size(); i++) {
      SCOPED_TRACE(i);
      const nc::ClassResult& w = want[i];
      std::vector<CustomEntry> expect = {{107, "#" + std::to_string(w.srcType)},
                                         {108, "#" + std::to_string(w.dstType)},
                                         {109, "#" + std::to_string(w.hostDir)},
                                         {110, w.application},
                                         {112, w.srcCloud},
                                         {113, w.dstCloud},
                                         {115, w.dstCloudService},
                                         {116, w.simpleNetProfile}};
      if (withCloudService) expect.push_back({114, w.srcCloudService});
      std::sort(expect.begin(), expect.end());
      std::vector<CustomEntry> got = CustomEntries(b[i]);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expect);
    }
    // The fixture sets do decide: the AWS source is classed and named as such.
    EXPECT_EQ(want[1].srcCloud, "aws");
    EXPECT_EQ(want[1].application, "internal-app");
    EXPECT_NE(want[0].srcType, want[0].dstType);
  }
}

}  // namespace
}  // namespace flx::tagging
