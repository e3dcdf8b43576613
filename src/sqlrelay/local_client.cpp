#include "sqlrelay/local_client.h"

#include <arpa/inet.h>

#include <charconv>
#include <pqxx/pqxx>

#include "api/json_read.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "sqlrelay/vocab.h"

namespace flx::sqlrelay {
namespace {

constexpr std::string_view PREFIX = runtime::LOG_PREFIX;

// The kept statements (prepared once per connection of the read-write pool).
const std::string SERVER_STMT = "flx_get_or_assign_servers";
const std::string SERVER_SQL = "SELECT _interface, _server_port FROM get_or_assign_servers($1, $2)";
const std::string SYNTH_STMT = "flx_update_synth_task";
const std::string SYNTH_SQL = "UPDATE mn_synth_task SET flow_first_seen = $1 WHERE id = $2";
const std::string SYNTH_DEV_STMT = "flx_update_synth_task_of_device";
const std::string SYNTH_DEV_SQL =
    "UPDATE mn_synth_task SET flow_first_seen = $1 WHERE id = $2 AND device_id = $3";
// The name of the statement a per-call query prepares and drops again.
const std::string CALL_STMT = "flx_call";

// One query prepared for this call on a connection of the pool, run with its bound values and
// dropped again. *atPrepare tells a failure to prepare from a failure to run.
template <class... Args>
runtime::Result<pqxx::result> perCall(PgPool& pool, const std::string& sql, bool* atPrepare,
                                      const Args&... args) {
  pqxx::result res;
  runtime::Error err;
  bool prep = false;
  auto open = pool.With([&](PgConn& c) {
    try {
      c.conn().prepare(CALL_STMT, sql);
      prep = true;
      c.conn().prepare_now(CALL_STMT);
      prep = false;
      pqxx::nontransaction tx(c.conn());
      res = tx.exec_prepared(CALL_STMT, args...);
    } catch (const pqxx::broken_connection& e) {
      c.broken = true;
      err = runtime::Error(c.ErrorText(e));
    } catch (const std::exception& e) {
      err = runtime::Error(c.ErrorText(e));
    }
    try {
      c.conn().unprepare(CALL_STMT);
    } catch (const std::exception&) {
      c.broken = true;  // a connection that cannot drop a statement is not reused
    }
  });
  if (atPrepare) *atPrepare = prep || !open.ok();
  if (open) return open;
  if (err) return err;
  return res;
}

// Runs a kept statement: prepared on the connection the first time it is used there.
// *atPrepare tells a failure to prepare (or to connect) from a failure to run.
template <class... Args>
runtime::Result<pqxx::result> kept(PgPool& pool, const std::string& name, const std::string& sql,
                                   bool* atPrepare, const Args&... args) {
  pqxx::result res;
  runtime::Error err;
  bool prep = false;
  auto open = pool.With([&](PgConn& c) {
    if (auto e = c.Prepare(name, sql)) {
      prep = true;
      err = e;
      return;
    }
    try {
      pqxx::nontransaction tx(c.conn());
      res = tx.exec_prepared(name, args...);
    } catch (const pqxx::broken_connection& e) {
      c.broken = true;
      err = runtime::Error(c.ErrorText(e));
    } catch (const std::exception& e) {
      err = runtime::Error(c.ErrorText(e));
    }
  });
  *atPrepare = prep || !open.ok();
  if (open) return open;
  if (err) return err;
  return res;
}

// Reads one row into the caller's fields; a failure is the text of the conversion's error.
template <class F>
runtime::Error readRow(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return runtime::Error(DbErrorText(e));
  }
  return {};
}

// A decimal integer cut to 32 bits; 0 when the text is not one.
uint32_t number32(std::string_view piece) {
  std::string_view t = runtime::TrimSpace(piece);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return 0;
  return static_cast<uint32_t>(v);
}

// Whether text is an address with a prefix length ("10.0.0.0/8", "2001:db8::/32").
bool isCIDR(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = text.substr(0, slash), len = text.substr(slash + 1);
  unsigned char buf[16];
  int maxLen;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1)
    maxLen = 32;
  else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1)
    maxLen = 128;
  else
    return false;
  int n = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  return ec == std::errc() && p == len.data() + len.size() && !len.empty() && n >= 0 && n <= maxLen;
}

// JSON lists of the interface query.
runtime::Error readAddrs(const std::string& text, std::vector<Addr>* out) {
  auto doc = api::json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_array()) return runtime::Error("secondary addresses: not a list");
  for (const auto& e : *doc) {
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_object()) return runtime::Error("secondary address: not an object");
    api::json::Reader r(e, "Addr");
    Addr a;
    r.String("address", &a.Address);
    r.String("netmask", &a.Netmask);
    if (!r.ok()) return r.error();
    out->push_back(std::move(a));
  }
  return {};
}

runtime::Error readASNs(const std::string& text, std::vector<ASNStat>* out) {
  auto doc = api::json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_array()) return runtime::Error("top ASNs: not a list");
  for (const auto& e : *doc) {
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_object()) return runtime::Error("top ASN: not an object");
    api::json::Reader r(e, "ASNStat");
    ASNStat a;
    r.Integer("Asn", &a.Asn);
    r.Integer("Packets", &a.Packets);
    if (!r.ok()) return r.error();
    out->push_back(a);
  }
  return {};
}

runtime::Error readRule(const std::string& text, NetworkRule* out) {
  auto doc = api::json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object()) return runtime::Error("rule set: not an object");
  api::json::Reader r(*doc, "NetworkRule");
  r.Bool("use_private_subnets", &out->UsePrivateSubnets);
  r.Bool("use_private_asns", &out->UsePrivateAsns);
  r.String("internal_ips", &out->InternalIps);
  r.String("internal_asns", &out->InternalAsns);
  r.StringList("awsSubnets", &out->AWSSubnets);
  r.StringList("gceSubnets", &out->GCESubnets);
  r.StringList("azureSubnets", &out->AzureSubnets);
  r.StringList("ibmSubnets", &out->IBMSubnets);
  return r.error();
}

}  // namespace

std::vector<ApplicationIdent> processCustomApps(const std::string& ipRange,
                                                const std::string& protocol,
                                                const std::string& port, const std::string& asn,
                                                const std::string& name) {
  std::vector<ApplicationIdent> out;
  for (std::string_view a : runtime::SplitAll(ipRange, ",")) {
    std::string addr(runtime::TrimSpace(a));
    std::string probe = addr.find('/') == std::string::npos ? addr + "/32" : addr;
    if (!isCIDR(probe)) addr.clear();
    for (std::string_view p : runtime::SplitAll(protocol, ",")) {
      for (std::string_view o : runtime::SplitAll(port, ",")) {
        for (std::string_view s : runtime::SplitAll(asn, ",")) {
          out.push_back({number32(p), number32(o), number32(s), addr, name});
        }
      }
    }
  }
  return out;
}

runtime::Result<gob::Time> ParsePgTimestamp(std::string_view t) {
  auto bad = [&] { return runtime::Errorf("cannot read timestamp %q", t); };
  gob::Time::Civil c{};
  int32_t nsec = 0;
  int offsetSec = 0;
  auto num = [&](size_t& i, size_t n, int* v) {
    if (i + n > t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + i, t.data() + i + n, *v);
    if (ec != std::errc() || p != t.data() + i + n) return false;
    i += n;
    return true;
  };
  size_t i = 0;
  int y, mo, d, h, mi, s;
  size_t dash = t.find('-', 1);
  if (dash == std::string_view::npos || dash < 4) return bad();
  if (!num(i, dash, &y) || t[i++] != '-' || !num(i, 2, &mo) || i >= t.size() || t[i++] != '-' ||
      !num(i, 2, &d) || i >= t.size() || (t[i] != ' ' && t[i] != 'T') || !num(++i, 2, &h) ||
      i >= t.size() || t[i++] != ':' || !num(i, 2, &mi) || i >= t.size() || t[i++] != ':' ||
      !num(i, 2, &s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  if (i < t.size() && t[i] == '.') {
    ++i;
    int digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (digits < 9) nsec = nsec * 10 + (t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nsec *= 10;
  }
  if (i < t.size()) {
    char sign = t[i++];
    if (sign != '+' && sign != '-') return bad();
    int oh = 0, om = 0, os = 0;
    if (!num(i, 2, &oh)) return bad();
    if (i < t.size() && t[i] == ':' && !num(++i, 2, &om)) return bad();
    if (i < t.size() && t[i] == ':' && !num(++i, 2, &os)) return bad();
    if (i != t.size()) return bad();
    offsetSec = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  c = {y, mo, d, h, mi, s};
  gob::Time local = gob::Time::FromCivil(c, nsec);
  local.sec -= offsetSec;
  return local;
}

std::string FormatPgTimestamp(const gob::Time& t) {
  auto c = t.ToCivil();
  return runtime::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%06d+00", c.year, c.month, c.day, c.hour,
                          c.minute, c.second, t.nsec / 1000);
}

LocalSQLClient::LocalSQLClient(runtime::Logger& log, std::shared_ptr<PgPool> pgdb,
                               std::shared_ptr<PgPool> pgdbRW,
                               std::shared_ptr<metrics::ProxyMetrics> metrics,
                               const runtime::Clock& clock)
    : log_(log),
      pgdb_(std::move(pgdb)),
      pgdbRW_(std::move(pgdbRW)),
      metrics_(std::move(metrics)),
      clock_(clock) {}

std::unique_ptr<LocalSQLClient> NewLocalSQLClient(runtime::Logger& log,
                                                  std::shared_ptr<PgPool> pgdb,
                                                  std::shared_ptr<PgPool> pgdbRW,
                                                  std::shared_ptr<metrics::ProxyMetrics> metrics) {
  return std::make_unique<LocalSQLClient>(log, std::move(pgdb), std::move(pgdbRW),
                                          std::move(metrics));
}

std::unique_ptr<Server> NewSQLRelayServer(runtime::Logger& log, std::string listenAddress,
                                          std::shared_ptr<PgPool> pgdb,
                                          std::shared_ptr<PgPool> pgdbRW,
                                          std::shared_ptr<metrics::ProxyMetrics> metrics,
                                          RelayKey key, ServerOptions options) {
  std::shared_ptr<RelayBackend> backend =
      NewLocalSQLClient(log, std::move(pgdb), std::move(pgdbRW), std::move(metrics));
  return std::make_unique<Server>(log, std::move(listenAddress), std::move(backend), std::move(key),
                                  options);
}

runtime::Result<std::vector<std::string>> LocalSQLClient::GetFlxServerInfo(
    int64_t, int64_t deviceID, const std::string& protocol, uint32_t shard) {
  lines_.Logf(runtime::Level::Info, PREFIX, "Trying to get connection info: %s", protocol);
  bool atPrepare = false;
  auto res = kept(*pgdbRW_, SERVER_STMT, SERVER_SQL, &atPrepare, deviceID, shard);
  if (!res.ok() && atPrepare) {
    return runtime::Errorf("Cannot prepare SQL statement for GetFlxServerInfo query: %s",
                           res.error());
  }
  if (!res.ok()) {
    lines_.Logf(runtime::Level::Error, PREFIX,
                "Error executing GetServerInfo query. Trying reconnect: %v", res.error());
    res = kept(*pgdbRW_, SERVER_STMT, SERVER_SQL, &atPrepare, deviceID, shard);
    if (!res.ok()) {
      return runtime::Errorf("Error executing GetServerInfo query - twice. Giving up: %s",
                             res.error());
    }
  }
  std::vector<std::string> out;
  for (const auto& row : *res) {
    std::string iface;
    int32_t port = 0;
    if (auto e = readRow([&] {
          iface = row[0].as<std::string>();
          port = row[1].as<int32_t>();
        })) {
      return runtime::Errorf("Error scanning row from GetServerInfo query: %s", e);
    }
    out.push_back(runtime::Sprintf("%s://%s:%d", protocol, iface, port));
  }
  return out;
}

runtime::Result<uint32_t> LocalSQLClient::GetSampleRateFromDataStore(int64_t, int64_t deviceID) {
  auto res =
      perCall(*pgdb_, "SELECT device_sample_rate from mn_device where id = $1", nullptr, deviceID);
  runtime::Error err = res.error();
  if (err.ok() && res->empty()) err = runtime::Error("sql: no rows in result set");
  if (err) {
    lines_.Logf(runtime::Level::Error, PREFIX, "snmp/sample-rate database query failed: %v", err);
    return err;
  }
  const auto f = (*res)[0][0];
  if (f.is_null()) return runtime::Errorf("database has null sample rate for device %d", deviceID);
  int64_t v = 0;
  if (auto e = readRow([&] { v = f.as<int64_t>(); })) return e;
  if (v < 0 || v > 4294967295LL) {
    return runtime::Errorf("database has invalid sample rate %v for device %d", v, deviceID);
  }
  return static_cast<uint32_t>(v);
}

runtime::Result<std::map<std::string, uint32_t>> LocalSQLClient::GetCustomColumnsForCompany(
    int64_t companyID, int64_t deviceID) {
  // The prefixes are meant literally: their underscores are escaped, not wildcards.
  auto res =
      perCall(*pgdb_,
              "( SELECT field_id, col_name FROM twv_mvflow WHERE status = $1 AND "
              "device_id = $2 ) UNION ( SELECT id, col_name FROM mn_mvflow_field WHERE "
              "status = $1 AND (col_name ILIKE $4 OR col_name ILIKE $5) AND company_id = $3 )",
              nullptr, std::string("A"), deviceID, companyID, std::string("mv\\_aws\\_%"),
              std::string("mv\\_az\\_%"));
  if (!res.ok()) {
    return runtime::Errorf("Error running GetCustomColumnsForCompany query: %s", res.error());
  }
  std::map<std::string, uint32_t> out;
  for (const auto& row : *res) {
    int64_t id = 0;
    std::string name;
    if (auto e = readRow([&] {
          id = row[0].as<int64_t>();
          name = row[1].as<std::string>();
        })) {
      lines_.Logf(runtime::Level::Error, PREFIX,
                  "Error scanning row from GetCustomColumnsForCompany query: %s", e);
      continue;
    }
    out[name] = static_cast<uint32_t>(id);
  }
  lines_.Logf(runtime::Level::Info, PREFIX, "Found custom columns for %d with %d fields", deviceID,
              out.size());
  return out;
}

runtime::Result<SQLClient::Credentials> LocalSQLClient::GetAPICredentials(int64_t companyID) {
  auto res = perCall(*pgdb_,
                     "SELECT user_email, user_kvs -> 'api_token' AS api_token FROM mn_user WHERE "
                     "company_id=$1 AND user_level >= 1 AND user_group_id IS NULL AND (user_kvs "
                     "-> 'api_token') IS NOT NULL LIMIT 1;",
                     nullptr, companyID);
  if (!res.ok()) return runtime::Errorf("Error executing GetAPICredentials query: %s", res.error());
  Credentials c;
  if (!res->empty()) {
    if (auto e = readRow([&] {
          c.UserEmail = (*res)[0][0].as<std::string>();
          c.APIToken = (*res)[0][1].as<std::string>();
        })) {
      return runtime::Errorf("Error scanning row from GetAPICredentials query: %s", e);
    }
  }
  if (c.UserEmail.empty() || c.APIToken.empty()) {
    return runtime::Error("Could not find an API user or token from GetAPICredentials query");
  }
  return c;
}

runtime::Result<std::vector<Interface>> LocalSQLClient::GetInterfaces(int64_t companyID) {
  auto res = perCall(
      *pgdb_,
      "SELECT B.device_id::int, B.snmp_id::bigint, COALESCE(B.interface_ip::text, ''), "
      "COALESCE(B.interface_ip_netmask::text, ''), COALESCE(B.secondary_ips::text, 'null'), "
      "COALESCE(B.top_nexthop_asns::text, 'null'), COALESCE(B.connectivity_type, ''), "
      "COALESCE(B.network_boundary, ''), COALESCE(A.site_id, 0), "
      "COALESCE(C.ext_route_distinguisher, 0), COALESCE(C.route_target, '')\n"
      "FROM mn_device AS A JOIN mn_interface AS B ON (A.id = B.device_id AND A.company_id = "
      "B.company_id) LEFT JOIN mn_vrf AS C ON (B.vrf_id = C.id) WHERE A.company_id = $1",
      nullptr, companyID);
  if (!res.ok()) return res.error();
  std::vector<Interface> out;
  out.reserve(res->size());
  for (const auto& row : *res) {
    Interface i;
    std::string secondary, top, conn, boundary;
    if (auto e = readRow([&] {
          i.DeviceId = row[0].as<uint32_t>();
          i.SNMPId = row[1].as<uint32_t>();
          i.Addr_.Address = row[2].as<std::string>();
          i.Addr_.Netmask = row[3].as<std::string>();
          secondary = row[4].as<std::string>();
          top = row[5].as<std::string>();
          conn = row[6].as<std::string>();
          boundary = row[7].as<std::string>();
          i.SiteId = row[8].as<uint32_t>();
          i.VrfId = row[9].as<uint64_t>();
          i.VrfRT = row[10].as<std::string>();
        })) {
      return e;
    }
    if (readAddrs(secondary, &i.AliasAddr) || readASNs(top, &i.TopASN)) continue;
    i.ConnectivityType = ConnectivityTypeNameToInt(conn);
    i.NetworkBoundary = NetworkBoundaryNameToInt(boundary);
    out.push_back(std::move(i));
  }
  return out;
}

runtime::Result<std::vector<NetworkRule>> LocalSQLClient::GetNetworkRules(int64_t companyID) {
  bool atPrepare = false;
  auto res =
      perCall(*pgdb_, "SELECT id, rule_set FROM mn_network_traffic_rule WHERE company_id = $1",
              &atPrepare, companyID);
  if (!res.ok()) {
    return runtime::Errorf(atPrepare ? "Error preparing query for mn_network_traffic_rules: %s"
                                     : "Error querying mn_network_traffic_rule: %s",
                           res.error());
  }
  std::vector<NetworkRule> out;
  for (const auto& row : *res) {
    uint64_t id = 0;
    std::string text;
    if (auto e = readRow([&] {
          id = row[0].as<uint64_t>();
          text = row[1].as<std::string>();
        })) {
      return runtime::Errorf("Error scanning row from mn_network_traffic_rule: %s", e);
    }
    NetworkRule r;
    if (auto e = readRule(text, &r)) {
      lines_.Logf(runtime::Level::Error, PREFIX,
                  "Error JSON unmarshalling record from mn_network_traffic_rule at id=%d: %s", id,
                  e);
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

runtime::Result<std::vector<ExtensibleColumn>> LocalSQLClient::GetExtensibleColumnsForDevice(
    int64_t deviceID) {
  auto res = perCall(*pgdb_,
                     "SELECT custom_column, enterprise, element_id, metadata, dimension_label, "
                     "original_type FROM mn_device_subtype_cols AS A join mn_device AS B ON "
                     "(A.device_subtype = B.device_subtype) WHERE status = $1 AND B.id = $2",
                     nullptr, std::string("A"), deviceID);
  if (!res.ok()) return res.error();
  std::vector<ExtensibleColumn> out;
  for (const auto& row : *res) {
    ExtensibleColumn c;
    if (auto e = readRow([&] {
          c.ColumnName = row[0].as<std::string>();
          c.Enterprise = row[1].as<uint32_t>();
          c.Field = row[2].as<uint16_t>();
          c.Metadata = row[3].as<std::string>();
          c.Label = row[4].as<std::string>();
          c.IpfixType = row[5].as<std::string>();
        })) {
      return e;
    }
    out.push_back(std::move(c));
  }
  lines_.Logf(runtime::Level::Info, PREFIX, "Found extensible columns for %d with %d fields",
              deviceID, out.size());
  return out;
}

runtime::Result<std::vector<ApplicationIdent>> LocalSQLClient::GetCustomApplications(
    int64_t companyID) {
  auto res = perCall(*pgdb_,
                     "SELECT COALESCE(ip_range, '0'), COALESCE(protocol, '0'), COALESCE(port, "
                     "'0'), COALESCE(asn, '0'), name FROM mn_custom_application WHERE company_id "
                     "= $1",
                     nullptr, companyID);
  if (!res.ok()) return res.error();
  std::vector<ApplicationIdent> out;
  for (const auto& row : *res) {
    std::string f[5];
    if (auto e = readRow([&] {
          for (int k = 0; k < 5; ++k) f[k] = row[k].as<std::string>();
        })) {
      return e;
    }
    auto rules = processCustomApps(f[0], f[1], f[2], f[3], f[4]);
    out.insert(out.end(), rules.begin(), rules.end());
  }
  lines_.Logf(runtime::Level::Info, PREFIX, "Found %d custom applications for %d", out.size(),
              companyID);
  return out;
}

runtime::Error LocalSQLClient::GetLeaderInfo(uint32_t companyId, uint32_t deviceId,
                                             const std::string& deviceName, GroupLeaders* out) {
  GroupLeaders gl;
  gl.CompanyId = companyId;
  gl.CurrentLeaderId = gl.NextLeaderId = deviceId;
  gl.CurrentLeaderName = gl.NextLeaderName = deviceName;
  *out = gl;
  bool atPrepare = false;
  auto res = perCall(*pgdb_,
                     "SELECT g.leader_device_id, d.device_name, g.start_date, g.end_date FROM "
                     "mn_device_group AS g, mn_device AS d WHERE g.company_id = $1 AND "
                     "g.member_device_id = $2 AND d.company_id = $1 AND d.id = g.leader_device_id "
                     "ORDER BY start_date DESC LIMIT 2",
                     &atPrepare, companyId, deviceId);
  if (!res.ok()) {
    if (atPrepare) return res.error();
    return runtime::Errorf("Error running GetLeaderInfo query: %s", res.error());
  }
  const gob::Time now = gob::Time::FromTimePoint(clock_.Now());
  size_t n = 0;
  for (const auto& row : *res) {
    uint32_t leaderId = 0;
    std::string leaderName;
    gob::Time start, end;
    bool hasEnd = false;
    runtime::Error parseErr;
    if (auto e = readRow([&] {
          leaderId = row[0].as<uint32_t>();
          leaderName = row[1].as<std::string>();
          auto s = ParsePgTimestamp(row[2].as<std::string>());
          if (!s.ok()) throw std::runtime_error(s.error().message());
          start = *s;
          hasEnd = !row[3].is_null();
          if (hasEnd) {
            auto en = ParsePgTimestamp(row[3].as<std::string>());
            if (!en.ok()) throw std::runtime_error(en.error().message());
            end = *en;
          }
        })) {
      *out = gl;
      return e;
    }
    log_.Debugf(PREFIX,
                "GetLeaderInfo: %d:%s:%d: row %d: Read leader %s:%d, startDate %s, endDate %t/%s; "
                "now: %s",
                companyId, deviceName, deviceId, n, leaderName, leaderId, start.String(), hasEnd,
                end.String(), now.String());
    if (n == 0) {
      if (start > now) {
        gl.NextLeaderId = leaderId;
        gl.NextLeaderName = leaderName;
        gl.ChangeoverTime = start;
        ++n;
        continue;
      }
      if (!hasEnd) {
        gl.CurrentLeaderId = gl.NextLeaderId = leaderId;
        gl.CurrentLeaderName = gl.NextLeaderName = leaderName;
        gl.ChangeoverTime = start;
      } else if (end > now) {
        gl.CurrentLeaderId = leaderId;
        gl.CurrentLeaderName = leaderName;
        gl.ChangeoverTime = end;
      }
      break;
    }
    if (n == 1) {
      if (!hasEnd) {
        lines_.Logf(runtime::Level::Error, PREFIX, "Got a NULL leader end_date for %d:%s:%d",
                    companyId, deviceName, deviceId);
        if (metrics_) metrics_->SDMNullLeaderEndDate->Inc(1);
      }
      if (!(start < now)) {
        lines_.Logf(runtime::Level::Error, PREFIX,
                    "GetLeaderInfo: %d:%s:%d: 2nd row, startDate (%s) after now (%s)", companyId,
                    deviceName, deviceId, start.String(), now.String());
        if (metrics_) metrics_->SDMBadLeaderStartDate->Inc(1);
      } else if (!hasEnd || end > now) {
        gl.CurrentLeaderId = leaderId;
        gl.CurrentLeaderName = leaderName;
      }
      ++n;
      continue;
    }
    lines_.Logf(runtime::Level::Error, PREFIX,
                "GetLeaderInfo: %d:%s:%d: Got 3rd row; expected only 2!", companyId, deviceName,
                deviceId);
    break;
  }
  *out = gl;
  if (gl.CurrentLeaderId == deviceId && gl.NextLeaderId == deviceId) {
    lines_.Logf(runtime::Level::Info, PREFIX, "No leaders for %d:%s:%d; device is ungrouped",
                companyId, deviceName, deviceId);
  } else {
    lines_.Logf(runtime::Level::Info, PREFIX, "Found leaders for %d:%s:%d: %+v", companyId,
                deviceName, deviceId, gl);
  }
  return {};
}

runtime::Result<SynthInfoMap> LocalSQLClient::GetSynthAgentInfo(uint32_t deviceId) {
  auto res =
      perCall(*pgdb_,
              "SELECT task_id AS id, A.id, A.agent_name, task_type, task_status, config, "
              "A.ip, B.test_id, B.flow_first_seen FROM mn_synth_agent AS A JOIN "
              "mn_synth_agent_task_map AS C ON (A.id=C.agent_id) JOIN mn_synth_task AS B ON "
              "(C.task_id = B.id) JOIN mn_device AS D ON (D.id = B.device_id) WHERE D.id = $1",
              nullptr, deviceId);
  if (!res.ok()) return res.error();
  SynthInfoMap out;
  for (const auto& row : *res) {
    SynthInfo s;
    if (auto e = readRow([&] {
          s.TaskId = row[0].as<uint64_t>();
          s.AgentId = row[1].as<uint64_t>();
          s.AgentName = row[2].as<std::string>();
          s.TaskType = row[3].as<std::string>();
          s.TaskStatus = row[4].as<std::string>();
          s.Config = row[5].as<std::string>();
          s.IP = row[6].as<std::string>();
          s.TestId = row[7].as<uint64_t>();
          if (!row[8].is_null()) {
            auto t = ParsePgTimestamp(row[8].as<std::string>());
            if (!t.ok()) throw std::runtime_error(t.error().message());
            s.FlowFirstSeen = *t;
          }
        })) {
      return e;
    }
    out[s.AgentId][s.TaskId] = std::move(s);
  }
  lines_.Logf(runtime::Level::Info, PREFIX, "Found %d synth agents for %d", out.size(), deviceId);
  return out;
}

runtime::Error LocalSQLClient::updateSynth(const SynthInfo& task, const uint32_t* deviceId) {
  bool atPrepare = false;
  const std::string& name = deviceId ? SYNTH_DEV_STMT : SYNTH_STMT;
  const std::string& sql = deviceId ? SYNTH_DEV_SQL : SYNTH_SQL;
  runtime::Result<pqxx::result> res = runtime::Error("unset");
  const uint64_t id = task.TaskId;
  if (task.FlowFirstSeen) {
    std::string when = FormatPgTimestamp(*task.FlowFirstSeen);
    res = deviceId ? kept(*pgdbRW_, name, sql, &atPrepare, when, id, *deviceId)
                   : kept(*pgdbRW_, name, sql, &atPrepare, when, id);
  } else {
    res = deviceId ? kept(*pgdbRW_, name, sql, &atPrepare, nullptr, id, *deviceId)
                   : kept(*pgdbRW_, name, sql, &atPrepare, nullptr, id);
  }
  if (!res.ok() && atPrepare) {
    return runtime::Errorf("Cannot prepare SQL statement for UpdateSynthTaskFlowTime query: %s",
                           res.error());
  }
  if (!res.ok()) return res.error();
  auto rows = res->affected_rows();
  if (rows != 1) {
    lines_.Logf(runtime::Level::Warn, PREFIX,
                "Updating synth task flow time, got %d rows affected instead of 1. TID=%d", rows,
                task.TaskId);
  }
  return {};
}

void LocalSQLClient::FlushLogs() { lines_.Flush(); }

runtime::Error LocalSQLClient::UpdateSynthTaskFlowTime(const SynthInfo& task) {
  return updateSynth(task, nullptr);
}

runtime::Error LocalSQLClient::UpdateSynthTaskFlowTimeOf(uint32_t deviceId, const SynthInfo& task) {
  return updateSynth(task, &deviceId);
}

runtime::Result<VlanMap> LocalSQLClient::GetVlanMap(int64_t companyId, uint32_t deviceId) {
  auto res = perCall(*pgdb_,
                     "SELECT physical_snmp_id, vlan_id, vlan_snmp_id FROM "
                     "mn_interface_vlan_mapping WHERE company_id = $1 AND device_id = $2",
                     nullptr, companyId, deviceId);
  if (!res.ok()) return res.error();
  VlanMap out;
  for (const auto& row : *res) {
    PhysicalInterfaceVlan k;
    uint32_t v = 0;
    if (auto e = readRow([&] {
          k.PhysicalSnmpId = row[0].as<uint32_t>();
          k.VlanId = row[1].as<uint32_t>();
          v = row[2].as<uint32_t>();
        })) {
      return e;
    }
    out[k] = v;
  }
  lines_.Logf(runtime::Level::Info, PREFIX, "Found %d vlan mappings for %d:%d", out.size(),
              companyId, deviceId);
  return out;
}

}  // namespace flx::sqlrelay
