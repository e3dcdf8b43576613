// The pure parts of the database queries: the expansion of custom-application rows, the
// timestamps as PostgreSQL prints them and the classification codes.
#include <gtest/gtest.h>

#include "proxy/sqlrelay/local_client.h"
#include "proxy/sqlrelay/vocab.h"

namespace flx::sqlrelay {
namespace {

TEST(CustomApps, EveryCombinationAddressesOutermost) {
  EXPECT_EQ(processCustomApps("10.0.0.0/8, 192.168.1.1", "6,17", "443", "64512", "web"),
            (std::vector<ApplicationIdent>{{6, 443, 64512, "10.0.0.0/8", "web"},
                                           {17, 443, 64512, "10.0.0.0/8", "web"},
                                           {6, 443, 64512, "192.168.1.1", "web"},
                                           {17, 443, 64512, "192.168.1.1", "web"}}));
  EXPECT_EQ(processCustomApps("1.1.1.1,2.2.2.2", "6", "1,2,3", "0", "x").size(), 6u);
  struct Case {
    std::string addr, proto;
    ApplicationIdent want;
  };
  const Case cases[] = {
      {"0", "0", {0, 0, 0, "", "n"}},               // a row of NULLs
      {"not-an-address", "6", {6, 0, 0, "", "n"}},  // no address kept
      {"10.0.0.0/33", "6", {6, 0, 0, "", "n"}},     // prefix too long
      {" 2001:db8::/32 ", " 17 ", {17, 0, 0, "2001:db8::/32", "n"}},
      {"2001:db8::1", "-1", {4294967295u, 0, 0, "2001:db8::1", "n"}},  // cut to 32 bits
      {"10.1.1.1", "4294967302", {6, 0, 0, "10.1.1.1", "n"}},
      {"10.1.1.1", "6x", {0, 0, 0, "10.1.1.1", "n"}},
  };
  for (const auto& c : cases) {
    auto got = processCustomApps(c.addr, c.proto, "0", "0", "n");
    ASSERT_EQ(got.size(), 1u) << c.addr;
    EXPECT_EQ(got[0], c.want) << c.addr << " / " << c.proto;
  }
}

TEST(PgTimestamp, ReadAndWritten) {
  const gob::Time t = gob::Time::FromUnix(1700000000, 123456000);
  struct Case {
    std::string text;
    gob::Time want;
  };
  const Case cases[] = {
      {"2023-11-14 22:13:20.123456+00", t},
      {"2023-11-15 03:43:20.123456+05:30", t},
      {"2023-11-14 14:13:20.123456-08", t},
      {"2023-11-14 22:13:20", gob::Time::FromUnix(1700000000)},
      {"1969-12-31 23:59:59.5+00", gob::Time::FromUnix(-1, 500000000)},
      {"0001-01-01 00:00:00+00", gob::Time{}},
  };
  for (const auto& c : cases) {
    auto got = ParsePgTimestamp(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"", "infinity", "2023-13-01 00:00:00", "2023-11-14", "2023-11-14 22:13",
                          "2023-11-14 22:13:20.+00", "2023-11-14 22:13:20 UTC"}) {
    EXPECT_FALSE(ParsePgTimestamp(bad).ok()) << bad;
  }
  EXPECT_EQ(FormatPgTimestamp(t), "2023-11-14 22:13:20.123456+00");
  EXPECT_EQ(*ParsePgTimestamp(FormatPgTimestamp(t)), t);
}

TEST(Vocabularies, NamesToCodes) {
  EXPECT_EQ(ConnectivityTypeNameToInt("ix"), 75u);
  EXPECT_EQ(ConnectivityTypeNameToInt("datacenter_fabric"), 145u);
  EXPECT_EQ(ConnectivityTypeNameToInt("IX"), 0u);
  EXPECT_EQ(ConnectivityTypeNameToInt(""), 0u);
  EXPECT_EQ(NetworkBoundaryNameToInt("internal"), 20u);
  EXPECT_EQ(NetworkBoundaryNameToInt("external"), 10u);
  EXPECT_EQ(NetworkBoundaryNameToInt("other"), 0u);
}

}  // namespace
}  // namespace flx::sqlrelay
