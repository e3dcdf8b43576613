#include "flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "runtime/format.h"

namespace flx::cmd {

namespace {

const FlagDef TABLE[] = {
    {"host", FlagType::Text, &Flags::host, "Address on which flow is received"},
    {"port", FlagType::Int, &Flags::port,
     "Port on which flow is received (1 to 65535); the health port is this plus one, so at most "
     "65534 unless -healthcheck=off"},
    {"http", FlagType::Text, &Flags::http, "HTTP port of the proxy's listener"},
    {"listen", FlagType::Text, &Flags::listen,
     "Subscription address (part of the client's id string)"},
    {"servers", FlagType::Text, &Flags::servers,
     "Comma separated list of FLX Servers to talk to; this default, also when given, stands for "
     "https://flow.morvex.com, and -region replaces any list"},
    {"v", FlagType::Bool, &Flags::version, "Print the version banner and exit"},
    {"snmp_low", FlagType::Bool, &Flags::snmp_low, "SNMP at a low rate, without counter polls"},
    {"snmp", FlagType::Text, &Flags::snmp, "Local address to poll SNMP from"},
    {"snmp_community", FlagType::Text, &Flags::snmp_community, "SNMP v2c community"},
    {"snmp_v3", FlagType::Text, &Flags::snmp_v3, "SNMP v3 settings as JSON"},
    {"snmp_ip", FlagType::Text, &Flags::snmp_ip, "Device address to poll by SNMP"},
    {"metrics", FlagType::Text, &Flags::metrics,
     "Metrics Configuration. none|syslog|stderr|graphite:127.0.0.1:2003"},
    {"snmp_max", FlagType::Int, &Flags::snmp_max, "Interfaces taken from SNMP on the first poll"},
    {"snmp_max_cycle", FlagType::Int, &Flags::snmp_max_cycle,
     "Interfaces taken from SNMP on later polls"},
    {"log_level", FlagType::Text, &Flags::log_level,
     "Logging Level: access|debug|info|warn|error|panic|off"},
    {"force_bgp", FlagType::Bool, &Flags::force_bgp, "Force BGP (unused)"},
    {"client_id", FlagType::Text, &Flags::client_id,
     "Client ID (company_id:device_name:device_id)"},
    {"realtime", FlagType::Bool, &Flags::realtime, "Proxy: forward flow in real time"},
    {"type", FlagType::Text, &Flags::type,
     "Client Type: sflow|ipfix|v5|v9|proxy|mvflow|snmp_check; also syslog|internal. proxy runs "
     "the proxy; any other type runs a client, under a guardian process that restarts it unless "
     "-fg is given"},
    {"device_type", FlagType::Text, &Flags::device_type, "Device type"},
    {"device_subtype", FlagType::Text, &Flags::device_subtype, "Device subtype"},
    {"tag_url", FlagType::Text, &Flags::tag_url, "The device's tag URL in the service's API"},
    {"tag_update", FlagType::Int, &Flags::tag_update, "Tag update period, seconds (unused)"},
    {"geo", FlagType::Text, &Flags::geo, "Geo file"},
    {"verbose", FlagType::Bool, &Flags::verbose, "Verbose client output"},
    {"sample_rate", FlagType::Int, &Flags::sample_rate,
     "sample rate - default of 0 means we'll get it from the server"},
    {"num_http_send", FlagType::Int, &Flags::num_http_send, "Number of post workers"},
    {"max_http_send", FlagType::Int, &Flags::max_http_send, "Limit of waiting posts"},
    {"syslog", FlagType::Bool, &Flags::to_syslog, "Log to syslog instead of standard output"},
    {"stdout", FlagType::Bool, &Flags::to_stdout, "Log to standard output (wins over -syslog)"},
    {"max", FlagType::Int, &Flags::max, "Max FPS"},
    {"geo_small", FlagType::Bool, &Flags::geo_small, "Proxy: use the small geo table"},
    {"dump", FlagType::Int, &Flags::dump, "Batch period, milliseconds"},
    {"max_big", FlagType::Int, &Flags::max_big, "Max Big FPS"},
    {"fg", FlagType::Bool, &Flags::fg,
     "Run in foreground, not using a guarding process. Without it every -type but proxy starts "
     "a guardian that runs the client as its child and starts it again when it ends"},
    {"update_on_restart", FlagType::Bool, &Flags::update_on_restart, "Update on restart (unused)"},
    {"sleep", FlagType::Int, &Flags::sleep,
     "Sleep this long (MS) before proceeding to init Client"},
    {"healthcheck", FlagType::Text, &Flags::healthcheck,
     "Bind to this interface to allow healthchecks (127.0.0.1)"},
    {"forked_pprof_host", FlagType::Text, &Flags::forked_pprof_host,
     "Proxy: interface on which each child serves its profiling endpoint"},
    {"sql_proxy_listen", FlagType::Text, &Flags::sql_proxy_listen, "SQL relay address"},
    {"base_port", FlagType::Int, &Flags::base_port, "First port of the child clients"},
    {"api", FlagType::Text, &Flags::api, "Base URL of the service's API"},
    {"api_email", FlagType::Text, &Flags::api_email, "Email to use when connecting to the TW API"},
    {"api_pass", FlagType::Text, &Flags::api_pass, "Password to use when connecting to the TW API"},
    {"api_token", FlagType::Text, &Flags::api_token,
     "Password to use when connecting to the TW API"},
    {"snmp_file", FlagType::Text, &Flags::snmp_file, "Proxy: per-device SNMP settings file"},
    {"remap_file", FlagType::Text, &Flags::remap_file, "Proxy: device remap file"},
    {"local_proxy", FlagType::Text, &Flags::local_proxy, "Outbound HTTP proxy"},
    {"proxy_host", FlagType::Text, &Flags::proxy_host,
     "Proxy: address on which the children listen (default -host)"},
    {"proxy_snmp", FlagType::Text, &Flags::proxy_snmp,
     "Proxy: address from which the children poll SNMP (default -host)"},
    {"bgp_neighbor_asn", FlagType::Int, &Flags::bgp_neighbor_asn, "BGP neighbour AS"},
    {"bgp_proxy", FlagType::Text, &Flags::bgp_proxy, "IPv4 BGP feed address"},
    {"bgp_proxy6", FlagType::Text, &Flags::bgp_proxy6, "IPv6 BGP feed address"},
    {"exit_low_traffic", FlagType::Bool, &Flags::exit_low_traffic,
     "Exit if traffic is 0 for 15 min"},
    {"hostname", FlagType::Text, &Flags::hostname, "Host name (no effect)"},
    {"alert_fwd", FlagType::Text, &Flags::alert_fwd, "Alert forwarders, separated by commas"},
    {"custom_cols", FlagType::Text, &Flags::custom_cols, "Custom columns of the device"},
    {"extensible_cols", FlagType::Text, &Flags::extensible_cols,
     "Extensible columns of the device"},
    {"sampleInterval", FlagType::Int, &Flags::sample_interval,
     "Proxy's sampling interval, milliseconds"},
    {"device_stat", FlagType::Text, &Flags::device_stat, "Device-statistics server"},
    {"rcvbuf_size", FlagType::Int, &Flags::rcvbuf_size, "Proxy's UDP receive buffer, bytes"},
    {"mask_file", FlagType::Text, &Flags::mask_file, "Address-mask file"},
    {"proxy-http", FlagType::Text, &Flags::proxy_http, "Proxy: forward HTTP proxy address"},
    {"shard_num", FlagType::Int, &Flags::shard_num, "This process's shard number"},
    {"total_shards", FlagType::Int, &Flags::total_shards, "Number of shards of the device"},
    {"tls_cert_file", FlagType::Text, &Flags::tls_cert_file,
     "Client certificate file for posts to the flow servers"},
    {"tls_key_file", FlagType::Text, &Flags::tls_key_file, "Key file of that certificate"},
    {"tls_ca_file", FlagType::Text, &Flags::tls_ca_file,
     "CA file; setting it turns the three TLS files on"},
    {"device_stat_ssl_url", FlagType::Text, &Flags::device_stat_ssl_url,
     "Credential URL of the device-statistics server"},
    {"dns", FlagType::Text, &Flags::dns, "Resolver address of the reverse-DNS tagger"},
    {"dnstagd", FlagType::Text, &Flags::dnstagd, "DNS-tag server address"},
    {"region", FlagType::Text, &Flags::region, "Region preset"},
    {"test_snmp", FlagType::Bool, &Flags::test_snmp, "Run the SNMP test and exit"},
    {"rpki_cache", FlagType::Text, &Flags::rpki_cache, "RPKI data URL"},
    {"rpki_local_cache", FlagType::Text, &Flags::rpki_local_cache, "Local RPKI cache file"},
    {"rpki_bind", FlagType::Text, &Flags::rpki_bind, "RTR server address"},
    {"rpki_allow", FlagType::Text, &Flags::rpki_allow,
     "Networks the RTR server accepts routers from (comma-separated CIDR)"},
    {"site_id", FlagType::Int, &Flags::site_id, "ID of Morvex site to look devices up in"},
    {"st_v1", FlagType::Text, &Flags::st_v1, "Streaming-telemetry settings as JSON"},
    {"syslog_conf", FlagType::Text, &Flags::syslog_conf, "Syslog settings file"},
    {"auto_update", FlagType::Bool, &Flags::auto_update, "Try to auto-update this package"},
    {"st_dialout_listener", FlagType::Text, &Flags::st_dialout_listener,
     "Process dialout ST.  Supported types: junos|ios|auto"},
    {"st_tcp_bind", FlagType::Text, &Flags::st_tcp_bind,
     "Proxy: dial-out telemetry TCP bind address"},
    {"st_udp_bind", FlagType::Text, &Flags::st_udp_bind,
     "Proxy: dial-out telemetry UDP bind address"},
    {"tee_mvproxy", FlagType::Text, &Flags::tee_mvproxy,
     "If set, tee traffic to this location in the mvproxy case. Format is "
     "(<src-ip>:)<dst-ip>:<dst-port>"},
    {"http_udr", FlagType::Text, &Flags::http_udr, "Metrics-exposition listen address"},
    {"sample_metric", FlagType::Int, &Flags::sample_metric, "Sample rate given to metric records"},
    {"cloud_map", FlagType::Text, &Flags::cloud_map, "Cloud-range file"},
    {"my_network", FlagType::Text, &Flags::my_network,
     "Internal address ranges, CIDRs separated by commas"},
    {"just_active", FlagType::Bool, &Flags::just_active, "Active measurements only"},
    {"active_protocol", FlagType::Text, &Flags::active_protocol,
     "Active measurement protocol. (udp|tcp|icmp|http|synag)"},
    {"active_servers", FlagType::Text, &Flags::active_servers,
     "Active-measurement servers, separated by commas"},
    {"active_max_speed", FlagType::Real, &Flags::active_max_speed,
     "Rate cap of active measurements, bytes per second; 0 is none"},
    {"active_geo_url", FlagType::Text, &Flags::active_geo_url,
     "Geo service of posted test results (http mode)"},
    {"active_listen", FlagType::Text, &Flags::active_listen,
     "Proxy: active-measurement server listen address"},
    {"bootstrap_devices", FlagType::Text, &Flags::bootstrap_devices,
     "Spin up a pre-sent client for these devices. Comma separated list of device ids "
     "(12002,1221)"},
    {"pcap_flow_period", FlagType::Int, &Flags::pcap_flow_period, "Obsolete"},
    {"pcap_transmit_period", FlagType::Int, &Flags::pcap_transmit_period, "Obsolete"},
    {"proxy_pcap", FlagType::Bool, &Flags::proxy_pcap, "Obsolete"},
    {"rateLimit", FlagType::Uint, &Flags::rate_limit, "Obsolete"},
};

const Flags& defaults() {
  static const Flags f;
  return f;
}

// strconv.ParseInt/ParseUint with base 0: optional sign, then 0x, 0o, 0b or a leading 0 for
// octal. Returns "" on success, else "parse error" or "value out of range".
std::string parseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty()) return "parse error";
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
    if (s.empty()) return "parse error";
  }
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return "parse error";
    if (d >= base) return "parse error";
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      range = true;
    else
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (range) return "value out of range";
  *out = v;
  return "";
}

std::string parseSigned(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  std::string err = parseUnsigned(s, &u);
  if (!err.empty()) return err;
  if (!neg && u > static_cast<uint64_t>(INT64_MAX)) return "value out of range";
  if (neg && u > static_cast<uint64_t>(INT64_MAX) + 1) return "value out of range";
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return "";
}

std::string parseBool(std::string_view s, bool* out) {
  static constexpr std::string_view T[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view F[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : T)
    if (s == t) return *out = true, "";
  for (auto f : F)
    if (s == f) return *out = false, "";
  return "parse error";
}

std::string parseReal(std::string_view s, double* out) {
  if (s.empty()) return "parse error";
  std::string z(s);
  // Go's ParseFloat reads neither leading blanks nor "0x" without an exponent; refuse blanks.
  if (std::isspace(static_cast<unsigned char>(z[0]))) return "parse error";
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return "parse error";
  if (errno == ERANGE && std::isinf(v)) return "value out of range";
  *out = v;
  return "";
}

// Sets one flag from its text; "" on success, else the reason.
std::string setValue(const FlagDef& def, Flags* f, std::string_view value) {
  return std::visit(
      [&](auto m) -> std::string {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::string Flags::*>) {
          f->*m = std::string(value);
          return "";
        } else if constexpr (std::is_same_v<M, int64_t Flags::*>) {
          return parseSigned(value, &(f->*m));
        } else if constexpr (std::is_same_v<M, bool Flags::*>) {
          return parseBool(value, &(f->*m));
        } else if constexpr (std::is_same_v<M, uint64_t Flags::*>) {
          return parseUnsigned(value, &(f->*m));
        } else {
          return parseReal(value, &(f->*m));
        }
      },
      def.member);
}

// One step of the parser over args[i...]. Sets *next to the index after the flag.
enum class Step { FLAG, END, HELP, ERROR };
Step parseOne(std::span<const std::string> args, size_t i, Flags* flags, size_t* next,
              std::string* name_out, std::string* err) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return Step::END;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      *next = i + 1;
      return Step::END;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = "bad flag syntax: " + s;
    return Step::ERROR;
  }
  *next = i + 1;
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  *name_out = name;
  const FlagDef* def = FindFlag(name);
  if (!def) {
    if (name == "help" || name == "h") return Step::HELP;
    *err = "flag provided but not defined: -" + name;
    return Step::ERROR;
  }
  Flags scratch;
  Flags* target = flags ? flags : &scratch;
  if (def->type == FlagType::Bool) {
    if (has_value) {
      if (std::string why = setValue(*def, target, value); !why.empty()) {
        *err = runtime::Sprintf("invalid boolean value %q for -%s: %s", value, name, why);
        return Step::ERROR;
      }
    } else {
      setValue(*def, target, "true");
    }
    return Step::FLAG;
  }
  if (!has_value && i + 1 < args.size()) {
    has_value = true;
    value = args[i + 1];
    *next = i + 2;
  }
  if (!has_value) {
    *err = "flag needs an argument: -" + name;
    return Step::ERROR;
  }
  if (std::string why = setValue(*def, target, value); !why.empty()) {
    *err = runtime::Sprintf("invalid value %q for flag -%s: %s", value, name, why);
    return Step::ERROR;
  }
  return Step::FLAG;
}

}  // namespace

std::span<const FlagDef> FlagTable() { return TABLE; }

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& d : TABLE)
    if (d.name == name) return &d;
  return nullptr;
}

std::string DefaultText(const FlagDef& def) {
  const Flags& f = defaults();
  return std::visit(
      [&](auto m) -> std::string {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::string Flags::*>) {
          return f.*m;
        } else if constexpr (std::is_same_v<M, bool Flags::*>) {
          return f.*m ? "true" : "false";
        } else if constexpr (std::is_same_v<M, double Flags::*>) {
          return runtime::Sprintf("%v", f.*m);
        } else {
          return runtime::Sprintf("%d", f.*m);
        }
      },
      def.member);
}

bool IsSecretFlag(std::string_view name) {
  return name == "api_token" || name == "api_pass" || name == "snmp_community" ||
         name == "snmp_v3" || name == "st_v1";
}

ParseResult ParseFlags(std::span<const std::string> args, Flags* flags) {
  size_t i = 0;
  while (i < args.size()) {
    size_t next = i;
    std::string name, err;
    switch (parseOne(args, i, flags, &next, &name, &err)) {
      case Step::FLAG:
        i = next;
        continue;
      case Step::END:
        return {};
      case Step::HELP:
        return {ParseResult::HELP, ""};
      case Step::ERROR:
        return {ParseResult::ERROR, err};
    }
  }
  return {};
}

std::vector<ArgToken> TokenizeFlags(std::span<const std::string> args) {
  std::vector<ArgToken> out;
  size_t i = 0;
  while (i < args.size()) {
    size_t next = i;
    std::string name, err;
    Step st = parseOne(args, i, nullptr, &next, &name, &err);
    if (st != Step::FLAG) {
      // "--" ends the flags and is kept with the rest.
      out.push_back({i, args.size() - i, ""});
      break;
    }
    out.push_back({i, next - i, name});
    i = next;
  }
  return out;
}

std::string Usage(std::string_view prog) {
  std::vector<const FlagDef*> sorted;
  for (const auto& d : TABLE) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
  std::string out = runtime::Sprintf("Usage of %s:\n", prog);
  for (const FlagDef* d : sorted) {
    std::string line = "  -" + std::string(d->name);
    std::string_view type;
    switch (d->type) {
      case FlagType::Text:
        type = "string";
        break;
      case FlagType::Int:
        type = "int";
        break;
      case FlagType::Uint:
        type = "uint";
        break;
      case FlagType::Real:
        type = "float";
        break;
      case FlagType::Bool:
        break;
    }
    if (!type.empty()) line += " " + std::string(type);
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += d->help;
    std::string def = DefaultText(*d);
    bool zero = def.empty() || def == "0" || def == "false";
    if (!zero) {
      if (d->type == FlagType::Text)
        runtime::Appendf(line, " (default %q)", def);
      else
        runtime::Appendf(line, " (default %s)", def);
    }
    out += line;
    out += "\n";
  }
  return out;
}

}  // namespace flx::cmd
