// The dial-in subscriber against an in-process telemetry server: the subscription it asks for,
// plain text, TLS and mutual TLS with openssl-made certificates, the refusals of incomplete or
// wrong material, the login check, the retry policy by status, stalls, drops at the hand-off,
// and that no password or key reaches the log or an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "runtime/asan.h"
#include "st_server.h"
#include "support/log_capture.h"
#include "telemetry/st/dialin.h"

namespace flx::telemetry::st {
namespace {

using test::Msg;
using test::Security;
using test::TelemetryServer;
using test::TestPKI;
using namespace std::chrono_literals;

const std::string IF = "/interfaces/interface[name='xe-0/0/1']/";
constexpr const char* PASSWORD = "s3cret-Passw0rd";

TestPKI& pki() {
  static TestPKI p;
  return p;
}

// Waits (bounded) until cond holds.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Fixture {
  metrics::Registry reg;
  std::shared_ptr<metrics::ClientMetrics> mets = metrics::NewClientMetrics("1:dev:2", &reg);
  runtime::Logger log{runtime::Level::Debug};
  std::shared_ptr<const flow::CustomColumn> cols =
      flow::NewCustomColumn({{"APP_PROTOCOL", 1}, {"INT64_00", 10}, {"INT64_02", 12}});
  RecordQueue records{1000};
  snmp::APIQueue uploads{100};

  STOptions options(const std::string& server) {
    STOptions o;
    o.deviceId = "1:dev:2";
    o.server = server;
    o.flxChan = &records;
    o.snmpChan = &uploads;
    o.customCols = cols.get();
    o.met = mets.get();
    o.log = &log;
    o.initialSleep = 30ms;
    o.stallTimeout = 10s;
    o.timing.recordPeriod = 100ms;
    return o;
  }
  void tls(STOptions& o, const std::string& ca) {
    o.caCert = ca;
    o.clientCert = pki().clientCert;
    o.clientKey = pki().clientKey;
  }
  // Waits for a record of the ifIndex whose in-octets delta (column 10) is a positive multiple
  // of step.
  bool recordWith(uint32_t ifIndex, uint64_t step, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = records.PopFor(100ms);
      if (!r || r->InputPort() != ifIndex) continue;
      record::Custom_List l = r->Custom();
      for (uint32_t i = 0; i < l.Len(); i++) {
        const uint64_t v = l.At(i).Value().Uint64Val();
        if (l.At(i).Id() == 10 && v > 0 && v % step == 0) return true;
      }
    }
    return false;
  }
};

// Streams ifIndex 5 and in-octets that grow by 50 each message, one message per 20 ms, until
// the client goes (or 600 messages).
TelemetryServer::Script counting() {
  return [](int, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
    for (uint64_t i = 0; i < 600 && !ctx->IsCancelled(); i++) {
      ::telemetry::OpenConfigData sync;
      sync.set_sync_response(true);
      if (i == 1 && !w->Write(sync)) break;
      if (!w->Write(Msg("edge1", {{"state/ifindex", 5}, {"state/counters/in-octets", 100 + 50 * i}},
                        IF))) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return grpc::Status::OK;
  };
}

TEST(STPem, BareBodyAndWholeBlockAgree) {
  const std::string body = "MIIBszCCAVmgAwIBAgIUQ\nabc=";
  const std::string want = "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----";
  for (const std::string& in : {body, body + "\n", want, want + "\n",
                                "-----BEGIN CERTIFICATE-----" + body + "-----END CERTIFICATE-----",
                                "-----BEGIN CERTIFICATE-----\n" + body + "\n"}) {
    EXPECT_EQ(mkPEM("CERTIFICATE", in), want) << in;
  }
  // Another label's lines are body, not boundaries.
  EXPECT_EQ(mkPEM("RSA PRIVATE KEY", "x"),
            "-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----");
  // The real key and certificate survive a round trip.
  ASSERT_TRUE(pki().ok);
  EXPECT_EQ(mkPEM("CERTIFICATE", pki().clientCert) + "\n", pki().clientCert);
  EXPECT_EQ(mkPEM("RSA PRIVATE KEY", pki().clientKey) + "\n", pki().clientKey);
}

// The messages as the generated parser reads them, for comparison with our own decoding.
bool sameAsGenerated(const std::string& wire, std::string* why) {
  ::telemetry::OpenConfigData want;
  const bool parsed = want.ParseFromString(wire);
  STMessage got;
  const WireError e =
      DecodeSTMessage(Bytes(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), got);
  if (parsed != (e == WireError::None)) {
    *why = parsed ? std::string("refused: ") + std::string(WireErrorText(e)) : "accepted";
    return false;
  }
  if (!parsed) return true;
  if (got.systemId != want.system_id() || got.syncResponse != want.sync_response() ||
      got.kv.size() != size_t(want.kv_size())) {
    *why = "message fields differ";
    return false;
  }
  const MessageScan scan =
      ScanSTMessage(Bytes(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  if (scan.entries != got.kv.size() || scan.syncResponse != got.syncResponse) {
    *why = "scan differs";
    return false;
  }
  for (int i = 0; i < want.kv_size(); i++) {
    const auto& w = want.kv(i);
    const STKeyValue& g = got.kv[size_t(i)];
    bool same = g.key == w.key();
    switch (w.value_case()) {
      case ::telemetry::KeyValue::kDoubleValue:
        same = same && g.val.kind == Value::Double && g.val.d == w.double_value();
        break;
      case ::telemetry::KeyValue::kIntValue:
        same = same && g.val.kind == Value::Int && g.val.i == w.int_value();
        break;
      case ::telemetry::KeyValue::kUintValue:
        same = same && g.val.kind == Value::Uint && g.val.u == w.uint_value();
        break;
      case ::telemetry::KeyValue::kSintValue:
        same = same && g.val.kind == Value::Sint && g.val.i == w.sint_value();
        break;
      case ::telemetry::KeyValue::kBoolValue:
        same = same && g.val.kind == Value::Bool && g.val.b == w.bool_value();
        break;
      case ::telemetry::KeyValue::kStrValue:
        same = same && g.val.kind == Value::Str && g.val.s == w.str_value();
        break;
      case ::telemetry::KeyValue::kBytesValue:
        same = same && g.val.kind == Value::Bytes && g.val.s == w.bytes_value();
        break;
      default:
        same = same && g.val.kind == Value::None;
    }
    if (!same) {
      *why = "entry " + std::to_string(i) + " differs";
      return false;
    }
  }
  return true;
}

// Our decoding of a message's wire form agrees with the generated parser, on every value kind,
// unknown and mistyped fields, repeated value fields, and the faults it refuses.
TEST(STWire, DecodingAgreesWithTheGeneratedParser) {
  ::telemetry::OpenConfigData m = Msg("router-1", {{"state/ifindex", 5}}, IF);
  m.set_sync_response(false);
  auto add = [&](const std::string& k) {
    auto* kv = m.add_kv();
    kv->set_key(k);
    return kv;
  };
  add("d")->set_double_value(-2.5);
  add("i")->set_int_value(-7);
  add("s")->set_sint_value(-123456789);
  add("b")->set_bool_value(true);
  add("t")->set_str_value("caf\xc3\xa9");
  add("y")->set_bytes_value(std::string("\xff\x00\x01", 3));
  add("none");
  const std::string base = m.SerializeAsString();
  ::telemetry::OpenConfigData sync;
  sync.set_sync_response(true);
  // A KeyValue of its own bytes, as field 2 of the message.
  auto entry = [](const std::string& kvBytes) {
    return std::string(1, char(0x12)) + char(kvBytes.size()) + kvBytes;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"every kind", base},
      {"sync response", sync.SerializeAsString()},
      {"empty", ""},
      {"unknown fields", base + "\x78\x01" + entry("\x0a\x01k\x48\x05\x20\x07")},
      {"two values: the last counts", entry("\x0a\x01k\x20\x07\x3a\x02hi")},
      {"a value field in another wire type", entry("\x0a\x01k\x25\x01\x02\x03\x04")},
      {"system id twice", std::string("\x0a\x01") + "a" + "\x0a\x01" + "b"},
      {"bad UTF-8 in a key", entry("\x0a\x02\xc3\x28")},
      {"bad UTF-8 in a text value", entry("\x0a\x01k\x3a\x01\xff")},
      {"bad UTF-8 in bytes is fine", entry("\x0a\x01k\x42\x01\xff")},
      {"bad UTF-8 in the system id", "\x0a\x01\xff"},
      {"entry cut short", base + "\x12\x05\x0a\x01"},
      {"length past the end inside an entry", entry("\x0a\x09k")},
      {"overlong varint", "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
      {"a length in ten bytes", "\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x22"},
      {"a length in six bytes", std::string("\x0a\x81\x80\x80\x80\x80\x00", 7)},
      {"a length of 2 GiB", "\x0a\x80\x80\x80\x80\x08"},
      {"a length in five bytes", std::string("\x0a\x81\x80\x80\x80\x00", 6) + "k"},
      {"an unknown field's length in ten bytes", "\x7a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x22"},
      {"field number 0", std::string("\x02\x00", 2)},
      {"wire type 7", "\x0f"},
  };
  for (const auto& [name, wire] : cases) {
    std::string why;
    EXPECT_TRUE(sameAsGenerated(wire, &why)) << name << ": " << why;
  }
}

TEST(STDialIn, PlainTextSubscribesAndRecordsFlow) {
  TelemetryServer srv;
  srv.SetScript(counting());
  Fixture f;
  auto st = RunST(f.options(srv.Address()));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(f.mets->STSeen->Value(), 1);
  // Deltas of 50 per message: some record carries a multiple of 50 above 0 for ifIndex 5.
  bool sawDelta = false;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!sawDelta && std::chrono::steady_clock::now() < end) {
    auto r = f.records.PopFor(100ms);
    if (!r) continue;
    EXPECT_EQ(r->InputPort(), 5u);
    EXPECT_EQ(r->Protocol(), 30u);
    record::Custom_List l = r->Custom();
    for (uint32_t i = 0; i < l.Len(); i++) {
      if (l.At(i).Id() == 10 && l.At(i).Value().Uint64Val() > 0) {
        EXPECT_EQ(l.At(i).Value().Uint64Val() % 50, 0u);
        sawDelta = true;
      }
    }
  }
  EXPECT_TRUE(sawDelta);
  // The subscription asked for: every path at its interval, nothing else; no login.
  auto reqs = srv.Requests();
  ASSERT_GE(reqs.size(), 1u);
  std::map<std::string, uint32_t> got;
  for (const auto& p : reqs[0].path_list()) got[p.path()] = p.sample_frequency();
  std::map<std::string, uint32_t> want;
  for (const auto& p : ST_PATHS) want[std::string(p.path)] = p.sampleFrequencyMs;
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 8u);
  EXPECT_EQ(want["/interfaces/interface/state/counters"], 30000u);
  EXPECT_EQ(want["/interfaces/interface/subinterfaces/subinterface/ipv6/addresses/address/state"],
            300000u);
  EXPECT_TRUE(srv.Logins().empty());
}

// Full material against a TLS device and a device that demands the client's certificate; a
// wrong CA is refused and dialled again after the pause, never in plain text.
TEST(STDialIn, TLSAndMutualTLS) {
  ASSERT_TRUE(pki().ok);
  for (Security sec : {Security::TLS, Security::MutualTLS}) {
    TelemetryServer srv(sec, &pki());
    srv.SetScript(counting());
    srv.SetLoginResult(true);
    Fixture f;
    STOptions o = f.options(srv.Address());
    f.tls(o, pki().ca);
    o.username = "flx";
    o.password = PASSWORD;
    auto st = RunST(o);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(f.recordWith(5, 50)) << int(sec);
    auto logins = srv.Logins();
    ASSERT_GE(logins.size(), 1u);
    EXPECT_EQ(logins[0].user, "flx");
    EXPECT_EQ(logins[0].password, PASSWORD);
    EXPECT_EQ(logins[0].clientId, "1:dev:2");
    if (sec == Security::MutualTLS) {
      ASSERT_GE(srv.Peers().size(), 1u);
      EXPECT_EQ(srv.Peers()[0], "flx-client");
    }
  }
  TelemetryServer srv(Security::MutualTLS, &pki());
  srv.SetScript(counting());
  Fixture f;
  STOptions o = f.options(srv.Address());
  f.tls(o, pki().otherCA);
  auto st = RunST(o);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(eventually([&] { return st.value()->Failures() >= 3; }));
  EXPECT_EQ(srv.Subscriptions(), 0);
  EXPECT_FALSE(st.value()->Stopped());
}

// TLS without a client certificate: the CA alone. The device's certificate is checked (a wrong
// CA never subscribes), the login goes encrypted, and a device that demands a client
// certificate refuses the handshake.
TEST(STDialIn, TLSWithoutAClientCertificate) {
  ASSERT_TRUE(pki().ok);
  struct Case {
    Security device;
    const std::string* ca;
    bool subscribes;
  };
  for (const Case& c :
       {Case{Security::TLS, &pki().ca, true}, Case{Security::TLS, &pki().otherCA, false},
        Case{Security::MutualTLS, &pki().ca, false}}) {
    TelemetryServer srv(c.device, &pki());
    srv.SetScript(counting());
    Fixture f;
    STOptions o = f.options(srv.Address());
    o.caCert = *c.ca;
    o.username = "flx";
    o.password = PASSWORD;
    auto st = RunST(o);
    ASSERT_TRUE(st.ok()) << st.error().message();
    if (c.subscribes) {
      EXPECT_TRUE(f.recordWith(5, 50));
      ASSERT_GE(srv.Logins().size(), 1u);
      EXPECT_EQ(srv.Logins()[0].password, PASSWORD);
      ASSERT_GE(srv.Peers().size(), 1u);
      EXPECT_EQ(srv.Peers()[0], "") << "no client certificate shown";
    } else {
      EXPECT_TRUE(eventually([&] { return st.value()->Failures() >= 2; }));
      EXPECT_EQ(srv.Subscriptions(), 0);
      EXPECT_TRUE(srv.Logins().empty());
    }
  }
}

// Settings that are refused before any dial, with what the error says and never says.
TEST(STDialIn, RefusedSettings) {
  ASSERT_TRUE(pki().ok);
  TelemetryServer srv;
  struct Case {
    std::string name;
    std::function<void(STOptions&)> set;
    std::string want;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"CA and certificate without key",
       [](STOptions& o) {
         o.caCert = pki().ca;
         o.clientCert = pki().clientCert;
       },
       "TLS material incomplete (missing clientKey)"},
      {"key alone", [](STOptions& o) { o.clientKey = pki().clientKey; },
       "TLS material incomplete (missing caCert, clientCert)"},
      {"certificate and key without CA",
       [](STOptions& o) {
         o.clientCert = pki().clientCert;
         o.clientKey = pki().clientKey;
       },
       "TLS material incomplete (missing caCert)"},
      {"CA without a certificate that is no certificate",
       [](STOptions& o) { o.caCert = "bm90IGEgY2VydA=="; }, "Could not append the caCert"},
      {"login without TLS and without plainText",
       [](STOptions& o) {
         o.username = "u";
         o.password = PASSWORD;
       },
       "the password would go in clear"},
      {"CA that is no certificate",
       [](STOptions& o) {
         o.caCert = "bm90IGEgY2VydA==";
         o.clientCert = pki().clientCert;
         o.clientKey = pki().clientKey;
       },
       "Could not append the caCert"},
      {"certificate and key not a pair",
       [](STOptions& o) {
         o.caCert = pki().ca;
         o.clientCert = pki().clientCert;
         o.clientKey = pki().otherKey;
       },
       "tls: "},
  };
  for (const Case& c : cases) {
    Fixture f;
    STOptions o = f.options(srv.Address());
    c.set(o);
    auto st = RunST(o);
    ASSERT_FALSE(st.ok()) << c.name;
    const std::string msg = st.error().message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find(PASSWORD), std::string::npos) << msg;
    EXPECT_EQ(msg.find("MII"), std::string::npos) << msg;  // no certificate or key text
    EXPECT_EQ(f.mets->STErrors->Count(), 1) << c.name;
  }
  EXPECT_EQ(srv.Subscriptions(), 0);
  EXPECT_TRUE(srv.Logins().empty());
}

TEST(STDialIn, LoginCheck) {
  struct Case {
    std::string name;
    bool result;
    grpc::Status status;
  };
  const std::vector<Case> cases = {
      {"refused", false, grpc::Status::OK},
      {"failed call", true, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad user")},
  };
  for (const Case& c : cases) {
    TelemetryServer srv;
    srv.SetScript(counting());
    srv.SetLoginResult(c.result, c.status);
    Fixture f;
    STOptions o = f.options(srv.Address());
    o.username = "flx";
    o.password = PASSWORD;
    o.plainText = true;
    auto st = RunST(o);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // A refused or failed login stops the subscriber for good, before any subscription.
    EXPECT_TRUE(eventually([&] { return st.value()->Stopped(); })) << c.name;
    EXPECT_EQ(srv.Logins().size(), 1u) << c.name;
    EXPECT_EQ(srv.Subscriptions(), 0) << c.name;
  }
}

// How each end of a stream is followed: dialled again at once after data, stopped for good on
// "Authorization failed" exactly; streams that end before any data are counted as failures and
// paused after.
TEST(STDialIn, RetryPolicyByStatus) {
  TelemetryServer srv;
  srv.SetScript([](int n, grpc::ServerContext*,
                   grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
    if (n <= 2) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "warming up");  // no data
    w->Write(Msg("edge1", {{"state/ifindex", 5}, {"state/counters/in-octets", uint64_t(n)}}, IF));
    switch (n) {
      case 3:
        return grpc::Status::OK;  // EOF
      case 4:
        return grpc::Status(grpc::StatusCode::INTERNAL, "boom");
      case 5:
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "authorization failed");
      default:
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Authorization failed");
    }
  });
  Fixture f;
  auto st = RunST(f.options(srv.Address()));
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(eventually([&] { return st.value()->Stopped(); }));
  EXPECT_EQ(srv.Subscriptions(), 6);
  EXPECT_EQ(st.value()->Failures(), 2u);
  // Counted: the two data-less failures, "boom", the lower-case one, and the final one.
  EXPECT_EQ(f.mets->STErrors->Count(), 5);
  EXPECT_EQ(f.mets->STSeen->Value(), 1);
}

// A device that ends each stream with an error after one message is dialled again at once, as
// often as it likes: the lines of each subscription's start and end are the first of a minute,
// then the count.
TEST(STDialIn, AStreamEndedAgainAndAgainIsLoggedOnceAMinute) {
  constexpr int N = 40;
  TelemetryServer srv;
  srv.SetScript([](int n, grpc::ServerContext*,
                   grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
    if (n > N) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Authorization failed");
    w->Write(Msg("edge1", {{"state/ifindex", 5}, {"state/counters/in-octets", uint64_t(n)}}, IF));
    return grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  });
  runtime::Drain();  // the lines of the cases before, their counts among them, are not this one's
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  {
    Fixture f;
    auto st = RunST(f.options(srv.Address()));
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(eventually([&] { return st.value()->Stopped(); }));
    EXPECT_EQ(srv.Subscriptions(), N + 1);
  }
  runtime::Drain();
  runtime::LogToStdout(false);
  const std::string out = testing::internal::GetCapturedStdout();
  // The first of each and, when the subscription ends, the count of the others.
  for (const char* line : {"Connected 1:dev:2 to ", "TelemetrySubscribe Recv error: "}) {
    EXPECT_GE(testsupport::CountOf(out, line), 1u) << line << "\n" << out;
    EXPECT_LE(testsupport::CountOf(out, line), 2u) << line << "\n" << out;
  }
}

TEST(STDialIn, StalledStreamIsGivenUp) {
  TelemetryServer srv;
  srv.SetScript([&srv](int n, grpc::ServerContext* ctx,
                       grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
    w->Write(Msg("edge1", {{"state/ifindex", 5}, {"state/counters/in-octets", uint64_t(n)}}, IF));
    if (n == 1) srv.StallUntilGone(ctx, 30s);
    return grpc::Status::OK;
  });
  Fixture f;
  STOptions o = f.options(srv.Address());
  o.stallTimeout = 300ms;
  auto st = RunST(o);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(eventually([&] { return srv.Subscriptions() >= 2; }));
}

// Unknown paths, wrong kinds and unparsable paths are counted; the updates after them in the
// same message and in later messages still count.
TEST(STDialIn, BadUpdatesDoNotStopProcessing) {
  TelemetryServer srv;
  srv.SetScript(
      [](int, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
        for (uint64_t i = 0; i < 600 && !ctx->IsCancelled(); i++) {
          ::telemetry::OpenConfigData m = Msg("edge1", {}, IF);
          auto add = [&](const std::string& k) {
            auto* kv = m.add_kv();
            kv->set_key(k);
            return kv;
          };
          add("state/counters/in-octets")->set_str_value("many");  // wrong kind
          add("state/counters/in-octets]")->set_uint_value(1);     // no parse
          add("state/high-speed/x")->set_uint_value(1);            // unlisted leaf: ignored
          add("foo/counters/out-octets")->set_uint_value(1);       // bad counter path
          add("state/ifindex")->set_uint_value(9);
          add("state/counters/in-octets")->set_uint_value(1000 + 10 * i);
          if (!w->Write(m)) break;
          std::this_thread::sleep_for(20ms);
        }
        return grpc::Status::OK;
      });
  Fixture f;
  auto st = RunST(f.options(srv.Address()));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(f.recordWith(9, 10));
  EXPECT_GE(f.mets->STErrors->Count(), 3);
}

// A device faster than the processing costs counted drops at the hand-off, not growing queues:
// with the record queue full, the update task waits, the update queue fills, the splitter waits
// and the receive loop drops.
TEST(STDialIn, SlowProcessingDropsAtTheHandOff) {
  TelemetryServer srv;
  srv.SetScript(
      [](int, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
        std::vector<std::pair<std::string, uint64_t>> kvs;
        for (int k = 0; k < 200; k++) kvs.push_back({"state/counters/in-octets", uint64_t(k)});
        kvs.push_back({"state/ifindex", 5});
        for (int i = 0; i < 2000 && !ctx->IsCancelled(); i++) {
          if (!w->Write(Msg("edge1", kvs, IF))) break;
        }
        return grpc::Status::OK;
      });
  Fixture f;
  RecordQueue full(1);
  ASSERT_TRUE(full.Push(record::NewFLX()));
  STOptions o = f.options(srv.Address());
  o.flxChan = &full;
  auto st = RunST(o);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(eventually([&] { return st.value()->Dropped() > 0; }));
  // The processing goes on once the queue has room.
  EXPECT_TRUE(eventually([&] {
    while (full.TryPop()) {
    }
    return f.mets->STIntTotal->Value() == 1;
  }));
}

// The interface of ifIndex i as a message: its index and in-octets.
::telemetry::OpenConfigData ifMessage(uint64_t i, uint64_t octets) {
  return Msg("edge1", {{"state/ifindex", i}, {"state/counters/in-octets", octets}},
             "/interfaces/interface[name='xe-0/0/" + std::to_string(i) + "']/");
}

// Waits (bounded) until records of every ifIndex of `want` have come; the ifIndexes seen.
std::set<uint32_t> recordsOf(RecordQueue& q, const std::set<uint32_t>& want,
                             std::chrono::milliseconds limit = 20s) {
  std::set<uint32_t> seen;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end &&
         !std::includes(seen.begin(), seen.end(), want.begin(), want.end())) {
    if (auto r = q.PopFor(100ms)) seen.insert(r->InputPort());
  }
  return seen;
}

// A device's messages sent back to back all count: a burst waits at the hand-off while the
// splitter works through a long message, rather than losing the ones right behind it.
TEST(STDialIn, BackToBackMessagesWaitAtTheHandOff) {
  TelemetryServer srv;
  srv.SetScript(
      [&srv](int n, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
        if (n > 1) return grpc::Status::OK;
        // A long message first (more updates than the update queue holds), then four short ones.
        std::vector<std::pair<std::string, uint64_t>> kvs;
        for (int k = 0; k < 30000; k++) kvs.push_back({"state/counters/in-octets", uint64_t(k)});
        kvs.push_back({"state/ifindex", 5});
        if (!w->Write(Msg("edge1", kvs, IF))) return grpc::Status::OK;
        for (uint64_t i = 11; i <= 14; i++) {
          if (!w->Write(ifMessage(i, 1000 * i))) return grpc::Status::OK;
        }
        srv.StallUntilGone(ctx, 60s);
        return grpc::Status::OK;
      });
  Fixture f;
  auto st = RunST(f.options(srv.Address()));
  ASSERT_TRUE(st.ok());
  const std::set<uint32_t> want = {5, 11, 12, 13, 14};
  const std::set<uint32_t> seen = recordsOf(f.records, want);
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), want.begin(), want.end()))
      << seen.size() << " interfaces; dropped " << st.value()->Dropped();
  EXPECT_EQ(st.value()->Dropped(), 0u);
  EXPECT_EQ(st.value()->Received(), 5u);
}

// The hand-off is bounded in bytes too: a burst over them drops what does not fit, counted.
TEST(STDialIn, HandOffIsBoundedInBytes) {
  Fixture f;
  TelemetryServer srv;
  std::atomic<bool> release{false};
  srv.SetScript(
      [&](int n, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
        if (n > 1) return grpc::Status::OK;
        // One interface, then (once the update task waits for the full record queue with its
        // record) eight long messages: the first fills the update queue and holds the splitter, the
        // next ones (372 KB each) meet a hand-off of 1 MiB: two wait, five are dropped.
        w->Write(ifMessage(5, 1));
        while (f.mets->STIntChanged->Value() != 1 && !ctx->IsCancelled()) {
          std::this_thread::sleep_for(5ms);
        }
        std::vector<std::pair<std::string, uint64_t>> kvs;
        for (int k = 0; k < 12000; k++) kvs.push_back({"state/counters/in-octets", uint64_t(k)});
        for (int m = 0; m < 8 && !ctx->IsCancelled(); m++) {
          if (!w->Write(Msg("edge1", kvs, IF))) break;
        }
        while (!release.load() && !ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
        w->Write(ifMessage(21, 1));
        srv.StallUntilGone(ctx, 60s);
        return grpc::Status::OK;
      });
  RecordQueue full(1);
  ASSERT_TRUE(full.Push(record::NewFLX()));
  STOptions o = f.options(srv.Address());
  o.flxChan = &full;
  o.handoffBytes = 1 << 20;
  auto st = RunST(o);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(eventually([&] { return st.value()->Received() + st.value()->Dropped() == 9; }))
      << st.value()->Received() << " + " << st.value()->Dropped();
  EXPECT_EQ(st.value()->Received(), 4u);
  EXPECT_EQ(st.value()->Dropped(), 5u);
  // Once the records flow again, the later message still counts.
  release = true;
  std::set<uint32_t> seen;
  EXPECT_TRUE(eventually([&] {
    while (auto r = full.TryPop()) seen.insert(r->InputPort());
    return seen.count(21) == 1;
  }));
}

// A message over the size bound ends its stream: counted, logged once, and the device dialled
// again; the messages around it on other streams still count.
TEST(STDialIn, OversizedMessageEndsTheStream) {
  TelemetryServer srv;
  srv.SetScript(
      [](int n, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
        if (n == 1) {
          w->Write(ifMessage(5, 100));
          ::telemetry::OpenConfigData big = Msg("edge1", {}, IF);
          auto* kv = big.add_kv();
          kv->set_key("state/description");
          kv->set_bytes_value(std::string(MAX_ST_MESSAGE_BYTES + 1024, 'x'));
          w->Write(big);
        }
        // The first stream goes on (for a minute at most) unless the client ends it.
        for (uint64_t i = 0; i < (n == 1 ? 3000u : 600u) && !ctx->IsCancelled(); i++) {
          if (!w->Write(ifMessage(uint64_t(6 + n), 1000 * i))) break;
          std::this_thread::sleep_for(20ms);
        }
        return grpc::Status::OK;
      });
  Fixture f;
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  auto st = RunST(f.options(srv.Address()));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(eventually([&] { return srv.Subscriptions() >= 2; }));
  EXPECT_EQ(recordsOf(f.records, {5, 8}).count(8), 1u) << "the second stream's messages count";
  EXPECT_EQ(st.value()->Oversized(), 1u);
  EXPECT_GE(f.mets->STErrors->Count(), 1);
  runtime::Drain();
  runtime::LogToStdout(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("over 67108864 bytes refused"), std::string::npos) << out;
}

// A message of more entries than the bound is refused before it is decoded: counted and logged
// once; the messages after it on the same stream count.
TEST(STDialIn, MessageOfTooManyEntriesIsRefused) {
  TelemetryServer srv;
  srv.SetScript(
      [](int, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
        std::vector<std::pair<std::string, uint64_t>> kvs(101, {"state/counters/in-octets", 1});
        w->Write(Msg("edge1", kvs, IF));  // 102 entries with the prefix
        kvs.resize(99);
        w->Write(Msg("edge1", kvs, IF));  // 100
        for (uint64_t i = 0; i < 600 && !ctx->IsCancelled(); i++) {
          if (!w->Write(ifMessage(9, 10 * i))) break;
          std::this_thread::sleep_for(20ms);
        }
        return grpc::Status::OK;
      });
  Fixture f;
  STOptions o = f.options(srv.Address());
  o.maxEntries = 100;
  auto st = RunST(o);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(recordsOf(f.records, {9}).count(9), 1u);
  EXPECT_EQ(st.value()->Refused(), 1u);
  EXPECT_EQ(srv.Subscriptions(), 1);
}

// Peak resident memory of this process, after its peak is set back to the current use.
int64_t peakKB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// What one message can make the subscriber hold is bounded: a 20 MiB message of 400 000 entries
// (once about 660 MB in a client) leaves the peak of the whole test process (its device
// included) within 200 MB, and the stream goes on.
TEST(STDialIn, OneMessageCannotTakeTheMemory) {
#if FLX_ASAN
  GTEST_SKIP() << "resident memory means little under the address sanitizer";
#endif
  ::telemetry::OpenConfigData huge = Msg("edge1", {}, IF);
  for (int k = 0; k < 400000; k++) {
    auto* kv = huge.add_kv();
    kv->set_key("state/counters/in-octets[unit='octets-counted-here']");
    kv->set_uint_value(uint64_t(k));
  }
  ASSERT_GT(huge.ByteSizeLong(), size_t(19) << 20);
  TelemetryServer srv;
  srv.SetScript(
      [&huge](int, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
        w->Write(huge);
        for (uint64_t i = 0; i < 600 && !ctx->IsCancelled(); i++) {
          if (!w->Write(ifMessage(7, 10 * i))) break;
          std::this_thread::sleep_for(20ms);
        }
        return grpc::Status::OK;
      });
  Fixture f;
  const int64_t before = peakKB(true);
  ASSERT_GT(before, 0);
  auto st = RunST(f.options(srv.Address()));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(recordsOf(f.records, {7}).count(7), 1u);
  const int64_t grown = peakKB(false) - before;
  EXPECT_LT(grown, 200 * 1024) << grown << " kB";
}

// No password or key in any log line: a failed login, refused settings and a TLS failure.
TEST(STDialIn, NoSecretInTheLog) {
  ASSERT_TRUE(pki().ok);
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  {
    TelemetryServer srv(Security::MutualTLS, &pki());
    srv.SetLoginResult(false);
    Fixture f;
    STOptions o = f.options(srv.Address());
    f.tls(o, pki().otherCA);  // wrong CA: TLS errors logged
    o.username = "flx";
    o.password = PASSWORD;
    auto st = RunST(o);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(eventually([&] { return st.value()->Failures() >= 2; }));
    STOptions p = f.options(srv.Address());
    p.clientKey = pki().clientKey;
    p.password = PASSWORD;
    p.username = "u";
    EXPECT_FALSE(RunST(p).ok());
  }
  {
    TelemetryServer srv;
    srv.SetLoginResult(false);
    Fixture f;
    STOptions o = f.options(srv.Address());
    o.username = "flx";
    o.password = PASSWORD;
    o.plainText = true;
    auto st = RunST(o);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(eventually([&] { return st.value()->Stopped(); }));
  }
  runtime::Drain();
  runtime::LogToStdout(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("loginCheckJunos failed"), std::string::npos) << out;
  EXPECT_NE(out.find("without transport security"), std::string::npos) << out;
  EXPECT_NE(out.find("Dial error"), std::string::npos) << out;
  EXPECT_EQ(out.find(PASSWORD), std::string::npos) << out;
  // No line of the key or certificates (each base64 line is long and unique).
  for (const std::string* pem : {&pki().clientKey, &pki().clientCert, &pki().ca}) {
    std::string line = pem->substr(pem->find('\n') + 1, 40);
    EXPECT_EQ(out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace flx::telemetry::st
