// The interface lookup tables and the interface loader against a real PostgreSQL through the
// real SQL relay server and client: rows the test writes (subnets, aliases, VRFs, sites, top
// ASNs, connectivity and boundary names), the answers checked against the brute-force resolver,
// bad rows, a database answer that fails the load, a relay that is gone, and a stalled one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "brute_force.h"
#include "log_capture.h"
#include "snmp/interface_tables.h"
#include "snmp/top_tracker.h"
#include "support/relay_db.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;
using snmptest::v4;

constexpr int64_t COMPANY = 5;
constexpr uint32_t DEVICE = 42;

std::vector<uint8_t> v6(const char* text) {
  std::vector<uint8_t> b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

const char* ROWS =
    "INSERT INTO mn_device (id, company_id, device_name, site_id) VALUES "
    "(42, 5, 'edge', 3), (43, 5, 'core', 3), (44, 5, 'far', 9), (77, 6, 'other', 3);"
    "INSERT INTO mn_vrf VALUES (1, 281474976710657, '65000:1');"
    "INSERT INTO mn_interface VALUES "
    "(5, 42, 1, '10.42.1.1', '255.255.255.0', NULL, NULL, 'backbone', 'internal', NULL),"
    "(5, 42, 2, '10.42.2.1', '255.255.255.0', NULL, NULL, 'customer', 'external', 1),"
    "(5, 43, 3, '10.43.3.1', '255.255.255.252', "
    " '[{\"address\":\"10.143.0.1\",\"netmask\":\"255.255.0.0\"}]', "
    " '[{\"asn\":65001,\"packets\":100}]', 'transit', 'external', NULL),"
    "(5, 43, 4, '10.43.4.1', '255.255.255.0', NULL, "
    " '[{\"asn\":65001,\"packets\":300},{\"asn\":65002,\"packets\":5}]', 'ix', 'internal', 1),"
    "(5, 44, 5, '2001:db8:44::1', 'ffff:ffff:ffff:ffff::', NULL, NULL, 'paid_pni', 'external', "
    " NULL),"
    "(5, 44, 6, 'garbage', '255.255.255.0', NULL, NULL, NULL, NULL, NULL),"
    "(5, 44, 7, '10.44.7.1', '255.255.x.0', NULL, NULL, NULL, NULL, NULL),"
    "(5, 44, 8, 'fe80::1', 'ffff::', NULL, NULL, NULL, NULL, NULL),"
    "(6, 77, 9, '10.77.9.1', '255.0.0.0', NULL, NULL, NULL, NULL, NULL)";

class RelayTables : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = testsupport::RelayDb::Shared(&why);
    if (!db_) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
    t_ = db_->NewTest(log_, COMPANY, DEVICE);
    ASSERT_NE(t_, nullptr);
    mets_ = metrics::NewClientMetrics("5:edge:42", &reg_);
  }
  testsupport::RelayDb* db_ = nullptr;
  std::unique_ptr<testsupport::RelayDb::Test> t_;
  runtime::Logger log_{runtime::Level::Info};
  metrics::Registry reg_;
  std::shared_ptr<metrics::ClientMetrics> mets_;
};

TEST_F(RelayTables, LoadedRowsAnswerAsTheBruteForceResolver) {
  t_->Exec(ROWS);
  runtime::Random rng(3);
  InterfaceTables tables(log_, t_->client.get(), COMPANY, DEVICE, mets_.get(), rng);
  snmptest::LogCapture cap;
  ASSERT_TRUE(tables.loadCidrs().ok());
  std::string text = cap.Text();
  EXPECT_NE(text.find("42 SNMP: Loaded 2 interface classifications, using site id of 3"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SNMP: Error adding prefix garbage/255.255.255.0 "
                      "ParseAddr(\"garbage\"): unable to parse IP"),
            std::string::npos);
  EXPECT_NE(text.find("SNMP: Error adding prefix 10.44.7.1/255.255.x.0 "), std::string::npos);
  EXPECT_EQ(mets_->IfcsSeen->Value(), 8);  // company 5's rows, the broken ones included

  // The brute force over the rows the relay answered, the well-formed IPv4 ones.
  auto rows = t_->client->GetInterfaces(COMPANY);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<sqlrelay::Interface> plain;
  for (const auto& r : rows.value())
    if (r.Addr_.Address.find_first_not_of("0123456789.") == std::string::npos &&
        r.Addr_.Netmask.find_first_not_of("0123456789.") == std::string::npos)
      plain.push_back(r);
  snmptest::BruteForce bf(plain);
  std::vector<uint32_t> probes;
  for (const char* net :
       {"10.42.1.0", "10.42.2.0", "10.43.3.0", "10.43.4.0", "10.143.7.0", "10.44.7.0", "10.77.9.0"})
    for (uint32_t h = 0; h < 256; h++) probes.push_back(v4(net) + h);
  int hits = 0;
  for (uint32_t a : probes) {
    const sqlrelay::Interface* want = bf.find(a);
    ICInfo got = tables.LookupICForIP(a, {});
    if (!want) {
      ASSERT_EQ(got.deviceId, 0u) << a;
      continue;
    }
    hits++;
    ASSERT_EQ(got.deviceId, want->DeviceId) << a;
    ASSERT_EQ(got.interfaceId, want->SNMPId) << a;
    ASSERT_EQ(got.netClass, want->NetworkBoundary) << a;
    ASSERT_EQ(got.connType, want->ConnectivityType) << a;
  }
  EXPECT_EQ(hits, 256 * 4 + 4);  // 10.43.3.0/30 and the alias's /16 of the third net
  // The codes of the names, and the IPv6 interface; the link-local one is not added.
  ICInfo alias = tables.LookupICForIP(v4("10.143.200.1"), {});
  EXPECT_EQ(
      (std::vector<uint32_t>{alias.deviceId, alias.interfaceId, alias.netClass, alias.connType}),
      (std::vector<uint32_t>{43, 3, 10, 65}));
  ICInfo six = tables.LookupICForIP(0, v6("2001:db8:44::99"));
  EXPECT_EQ((std::vector<uint32_t>{six.deviceId, six.interfaceId, six.netClass, six.connType}),
            (std::vector<uint32_t>{44, 5, 10, 45}));
  EXPECT_EQ(tables.LookupICForIP(0, v6("fe80::1")).deviceId, 0u);

  // A flow in through port 2 (VRF 1): of device 43's interfaces for ASN 65001 only 4 is in it.
  for (int i = 0; i < 50; i++) {
    auto r = tables.LookupInterface(v4("10.43.4.9"), {}, 65001, 2, 1);
    ASSERT_TRUE(r.okUE && r.okIC);
    ASSERT_EQ(r.deviceId, 43u);
    ASSERT_EQ(r.snmpId, 4u);
    ASSERT_EQ(r.flags, 2u);  // the same site
    ASSERT_EQ(r.ueNetClass, 20u);
    ASSERT_EQ(r.ueConnType, 75u);
    ASSERT_EQ(r.srcNetClass, 10u);
    ASSERT_EQ(r.srcConnType, 15u);
    ASSERT_EQ(r.inVrfId, uint64_t{281474976710657});
    ASSERT_EQ(r.dstConnType, 35u);
  }
  EXPECT_EQ(tables.LookupInterfaceVRF(2, 1).inVrf, uint64_t{281474976710657});
  // Device 44 is on another site.
  EXPECT_EQ(tables.LookupInterface(0, v6("2001:db8:44::2"), 0, 1, 1).flags, 0u);

  // The next load replaces the tables whole.
  t_->Exec("DELETE FROM mn_interface WHERE snmp_id = 4");
  ASSERT_TRUE(tables.loadCidrs().ok());
  EXPECT_EQ(tables.LookupICForIP(v4("10.43.4.9"), {}).deviceId, 0u);
  EXPECT_EQ(mets_->IfcsSeen->Value(), 7);
}

TEST_F(RelayTables, AFailedLoadKeepsTheTables) {
  t_->Exec(ROWS);
  runtime::Random rng(3);
  InterfaceTables tables(log_, t_->client.get(), COMPANY, DEVICE, mets_.get(), rng);
  ASSERT_TRUE(tables.loadCidrs().ok());
  // A row the query cannot read (a device id beyond 32 bits) fails the whole answer.
  t_->Exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES (4294967338, 5, 'wide');"
      "INSERT INTO mn_interface VALUES (5, 4294967338, 1, '10.99.0.1', '255.255.255.0', NULL, "
      "NULL, NULL, NULL, NULL)");
  snmptest::LogCapture cap;
  runtime::Error err = tables.loadCidrs();
  EXPECT_TRUE(err);
  EXPECT_NE(cap.Text().find("Error loading ifcs "), std::string::npos);
  EXPECT_EQ(tables.LookupICForIP(v4("10.43.4.9"), {}).deviceId, 43u);
  EXPECT_EQ(mets_->IfcsSeen->Value(), 8);
  // The relay gone: the same.
  t_->server->Close();
  EXPECT_TRUE(tables.loadCidrs());
  EXPECT_EQ(tables.LookupICForIP(v4("10.42.1.7"), {}).deviceId, 42u);
}

// Hands every call to the client it currently points at.
class Switch final : public sqlrelay::SQLClient {
 public:
  std::atomic<sqlrelay::SQLClient*> to{nullptr};
  runtime::Result<Credentials> GetAPICredentials(int64_t c) override {
    return to.load()->GetAPICredentials(c);
  }
  runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t c, int64_t d,
                                                             const std::string& p,
                                                             uint32_t s) override {
    return to.load()->GetFlxServerInfo(c, d, p, s);
  }
  runtime::Result<std::vector<sqlrelay::ApplicationIdent>> GetCustomApplications(
      int64_t c) override {
    return to.load()->GetCustomApplications(c);
  }
  runtime::Result<std::map<std::string, uint32_t>> GetCustomColumnsForCompany(int64_t c,
                                                                              int64_t d) override {
    return to.load()->GetCustomColumnsForCompany(c, d);
  }
  runtime::Result<std::vector<sqlrelay::ExtensibleColumn>> GetExtensibleColumnsForDevice(
      int64_t d) override {
    return to.load()->GetExtensibleColumnsForDevice(d);
  }
  runtime::Result<std::vector<sqlrelay::Interface>> GetInterfaces(int64_t c) override {
    return to.load()->GetInterfaces(c);
  }
  runtime::Error GetLeaderInfo(uint32_t c, uint32_t d, const std::string& n,
                               sqlrelay::GroupLeaders* l) override {
    return to.load()->GetLeaderInfo(c, d, n, l);
  }
  runtime::Result<std::vector<sqlrelay::NetworkRule>> GetNetworkRules(int64_t c) override {
    return to.load()->GetNetworkRules(c);
  }
  runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t c, int64_t d) override {
    return to.load()->GetSampleRateFromDataStore(c, d);
  }
  runtime::Result<sqlrelay::SynthInfoMap> GetSynthAgentInfo(uint32_t d) override {
    return to.load()->GetSynthAgentInfo(d);
  }
  runtime::Result<sqlrelay::VlanMap> GetVlanMap(int64_t c, uint32_t d) override {
    return to.load()->GetVlanMap(c, d);
  }
  runtime::Error UpdateSynthTaskFlowTime(const sqlrelay::SynthInfo& t) override {
    return to.load()->UpdateSynthTaskFlowTime(t);
  }
};

TEST_F(RelayTables, TheInterfaceLoaderGoesOnPastAStalledRelay) {
  t_->Exec(ROWS);
  // A relay that takes connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto stalled = sqlrelay::NewRemoteSQLClient(
      log_, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), 500ms, {COMPANY, DEVICE, "x"});
  Switch sw;
  sw.to = stalled.get();

  runtime::ManualClock clock{runtime::TimePoint(std::chrono::seconds(1700000000))};
  runtime::Random rng(11);
  InterfaceTables tables(log_, &sw, COMPANY, DEVICE, mets_.get(), rng);
  snmptest::LogCapture cap;
  LoaderOptions o;
  o.clock = &clock;
  o.rng = &rng;
  InterfaceLoader loader(log_, tables, o);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);  // past the first pause (under a minute)
  bool failed = false;
  for (int i = 0; i < 500 && !failed; i++) {
    failed = cap.Text().find("Error loading ifcs ") != std::string::npos;
    if (!failed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(failed) << cap.Text();
  EXPECT_TRUE(tables.AnswersZeros());
  // The loop waits for its next tick; by then the database answers.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  sw.to = t_->client.get();
  clock.Advance(3h);
  for (int i = 0; i < 500 && tables.AnswersZeros(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(tables.AnswersZeros());
  EXPECT_EQ(tables.LookupICForIP(v4("10.42.1.7"), {}).deviceId, 42u);
  loader.Close();
  ::close(fd);
  EXPECT_NE(cap.Text().find("SNMP running interface loader, sleeping "), std::string::npos);
}

}  // namespace
}  // namespace flx::snmp
