// The pure parts of the database queries: the expansion of custom-application rows, the
// timestamps as PostgreSQL prints them and the classification codes; and the masking of the
// connection string's password in what libpq reports while reading it (no server needed).
#include <gtest/gtest.h>

#include <latch>

#include "metrics/client_metrics.h"
#include "metrics/registry.h"
#include "runtime/logger.h"
#include "sqlrelay/local_client.h"
#include "sqlrelay/pool.h"
#include "sqlrelay/remote_client.h"
#include "sqlrelay/vocab.h"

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

// libpq quotes the piece of a connection string it cannot read; when that is the password, the
// error that leaves the pool has it masked. These are libpq's own errors: each fails while the
// string is read, before any connection is tried.
TEST(PgPool, ConnectionStringErrorsMaskThePassword) {
  struct Case {
    std::string conninfo, secret, want;
  };
  const Case cases[] = {
      {"postgresql://flxuser:s3cr%zzet@127.0.0.1:1/db", "s3cr%zzet",
       "invalid percent-encoded token: \"xxxxx\""},
      {"postgres://flxuser:ab%00cdef@127.0.0.1:1/db", "ab%00cdef",
       "forbidden value %00 in percent-encoded value: \"xxxxx\""},
      {"postgresql://127.0.0.1:1/db?user=u&password=pa%zzss", "pa%zzss",
       "invalid percent-encoded token: \"xxxxx\""},
      // Unquoted, a blank ends the value: libpq takes "two" as the next keyword.
      {"host=127.0.0.1 port=1 password=hunter two dbname=x", "two",
       "missing \"=\" after \"xxxxx\" in connection info string"},
  };
  for (const auto& c : cases) {
    PgPool pool(c.conninfo, 1);
    const std::string err = pool.Ping().message();
    EXPECT_NE(err.find(c.want), std::string::npos) << c.conninfo << ": " << err;
    EXPECT_EQ(err.find(c.secret), std::string::npos) << c.conninfo << ": " << err;
  }
}

TEST(ConnSecrets, EveryFormOfThePassword) {
  struct Case {
    std::string conninfo, text, want;
  };
  const Case cases[] = {
      // A raw "@" in a URI password: libpq takes what follows it for the host.
      {"postgresql://u:p@ssw0rd@db.example/x",
       "could not translate host name \"ssw0rd@db.example\" to address",
       "could not translate host name \"xxxxx@db.example\" to address"},
      // Percent-encoded in the URI, quoted decoded.
      {"postgresql://u:p%40ss%2Fword@h/db", "bad \"p@ss/word\" and p%40ss%2Fword",
       "bad \"xxxxx\" and xxxxx"},
      // Quoted with an escaped quote and a blank, quoted back as read or as written.
      {"host=h password='se\\'cret word' dbname=d", "a \"se'cret word\" b 'se\\'cret word'",
       "a \"xxxxx\" b xxxxx"},
      {"password=plain host=h", "text with plain in it", "text with xxxxx in it"},
      // A short password is masked where it is quoted only.
      {"user=u password=ab", "about \"ab\" and 'ab'", "about \"xxxxx\" and 'xxxxx'"},
      // No password: nothing changes.
      {"host=/run/pg dbname=flx user=ro", "no password for user \"ro\"",
       "no password for user \"ro\""},
      {"postgresql://ro@h/db", "FATAL: role \"ro\" does not exist",
       "FATAL: role \"ro\" does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnSecrets(c.conninfo).Mask(c.text), c.want) << c.conninfo;
  }
}

// The path a database error takes out of the relay: the query's failure, the server's log line
// and the client's reply; none holds the password.
TEST(PgPool, RelayRepliesAndLogLinesHoldNoPassword) {
  const std::string secret = "Sup3r%zzSecret";
  auto pool = std::make_shared<PgPool>("postgresql://flxuser:" + secret + "@127.0.0.1:1/db", 1);
  metrics::Registry registry;
  runtime::Logger log{runtime::Level::Info};
  auto backend = std::make_shared<LocalSQLClient>(log, pool, pool,
                                                  metrics::NewProxyMetrics("1:proxy:2", &registry));
  Server server(log, "127.0.0.1:0", backend, RelayKey("k"));
  std::stop_source ctx;
  std::latch ready(1);
  ASSERT_TRUE(server.Listen(ctx.get_token(), &ready).ok());
  ready.wait();
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  auto client = NewRemoteSQLClient(log, server.Addr(), std::chrono::seconds(10),
                                   {7, 9, server.SecretFor(7, 9)});
  const std::string reply = client->GetSampleRateFromDataStore(7, 9).error().message();
  server.Close();
  runtime::Drain();
  const std::string logs = testing::internal::GetCapturedStdout();
  EXPECT_NE(reply.find("invalid percent-encoded token: \"xxxxx\""), std::string::npos) << reply;
  EXPECT_NE(logs.find("snmp/sample-rate database query failed: invalid percent-encoded token"),
            std::string::npos)
      << logs;
  EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
  EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
}

}  // namespace
}  // namespace flx::sqlrelay
