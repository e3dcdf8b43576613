// The agent's command line: one plain struct of every flag, the table that names them, and the
// parser. The struct is filled once at start-up and then handed down by reference; nothing
// else in the program keeps configuration of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flx::cmd {

// Deployment endpoints of the hosted service.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.morvex.com/api/internal";
inline constexpr std::string_view TAG_URL_SUFFIX = "/company/COMPANY_ID/device/DEVICE_ID/tags";
inline constexpr std::string_view DEFAULT_TAG_URL =
    "https://api.morvex.com/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
inline constexpr std::string_view DEFAULT_FLOW_URL = "https://flow.morvex.com";
// The built-in value of -servers that start-up replaces by DEFAULT_FLOW_URL.
inline constexpr std::string_view BUILTIN_SERVERS = "tcp://127.0.0.1:9996";

struct Flags {
  std::string host = "127.0.0.1";
  int64_t port = 9995;
  std::string http = "off";
  std::string listen = "tcp://127.0.0.1:9997";
  std::string servers = "tcp://127.0.0.1:9996";
  bool version = false;
  bool snmp_low = false;
  std::string snmp = "";
  std::string snmp_community = "";
  std::string snmp_v3 = "";
  std::string snmp_ip = "";
  std::string metrics = "";
  int64_t snmp_max = 750;
  int64_t snmp_max_cycle = 500;
  std::string log_level = "info";
  bool force_bgp = false;
  std::string client_id = "100:default:110";
  bool realtime = true;
  std::string type = "proxy";
  std::string device_type = "";
  std::string device_subtype = "";
  std::string tag_url = std::string(DEFAULT_TAG_URL);
  int64_t tag_update = 1200;
  std::string geo = "/usr/share/tidewell/country.csv";
  bool verbose = false;
  int64_t sample_rate = 0;
  int64_t num_http_send = 5;
  int64_t max_http_send = 10;
  bool to_syslog = false;
  bool to_stdout = false;
  int64_t max = 4000;
  bool geo_small = false;
  int64_t dump = 1000;
  int64_t max_big = 30;
  bool fg = false;
  bool update_on_restart = false;
  int64_t sleep = 0;
  std::string healthcheck = "127.0.0.1";
  std::string forked_pprof_host = "";
  std::string sql_proxy_listen = "127.0.0.1:20017";
  int64_t base_port = 40010;
  std::string api = std::string(DEFAULT_API_URL);
  std::string api_email = "";
  std::string api_pass = "";
  std::string api_token = "";
  std::string snmp_file = "";
  std::string remap_file = "";
  std::string local_proxy = "";
  std::string proxy_host = "";
  std::string proxy_snmp = "";
  int64_t bgp_neighbor_asn = 0;
  std::string bgp_proxy = "";
  std::string bgp_proxy6 = "";
  bool exit_low_traffic = false;
  std::string hostname = "";
  std::string alert_fwd = "";
  std::string custom_cols = "";
  std::string extensible_cols = "";
  int64_t sample_interval = 15000;
  std::string device_stat = "";
  int64_t rcvbuf_size = 0;
  std::string mask_file = "";
  std::string proxy_http = "";
  int64_t shard_num = 0;
  int64_t total_shards = 0;
  std::string tls_cert_file = "";
  std::string tls_key_file = "";
  std::string tls_ca_file = "";
  std::string device_stat_ssl_url = "";
  std::string dns = "";
  std::string dnstagd = "";
  std::string region = "";
  bool test_snmp = false;
  std::string rpki_cache = "";
  std::string rpki_local_cache = "/data/blob-storage/rpki/local.cache";
  std::string rpki_bind = "";
  std::string rpki_allow = "127.0.0.0/8,::1/128";
  int64_t site_id = 0;
  std::string st_v1 = "";
  std::string syslog_conf = "";
  bool auto_update = false;
  std::string st_dialout_listener = "";
  std::string st_tcp_bind = "";
  std::string st_udp_bind = "";
  std::string tee_mvproxy = "";
  std::string http_udr = "";
  int64_t sample_metric = 1;
  std::string cloud_map = "";
  std::string my_network = "";
  bool just_active = false;
  std::string active_protocol = "tcp";
  std::string active_servers = "";
  double active_max_speed = 0;
  std::string active_geo_url = "http://127.0.0.1:20300/ip_addresses/search";
  std::string active_listen = "";
  std::string bootstrap_devices = "";
  int64_t pcap_flow_period = 0;
  int64_t pcap_transmit_period = 0;
  bool proxy_pcap = false;
  uint64_t rate_limit = 12000;
};

enum class FlagType { Text, Int, Bool, Uint, Real };

using FlagMember = std::variant<std::string Flags::*, int64_t Flags::*, bool Flags::*,
                                uint64_t Flags::*, double Flags::*>;

struct FlagDef {
  std::string_view name;  // without the dash
  FlagType type;
  FlagMember member;
  std::string_view help;
};

// Every flag, in the order of the table above.
std::span<const FlagDef> FlagTable();
// The definition of a flag by its exact name, or nullptr.
const FlagDef* FindFlag(std::string_view name);

// The default of a flag as text ("" for an empty text, "false", "9995", ...).
std::string DefaultText(const FlagDef& def);

// Flags whose values are secrets: they are kept off logs and off the command lines of the
// processes the agent starts.
bool IsSecretFlag(std::string_view name);

struct ParseResult {
  enum Status { OK, HELP, ERROR } status = OK;
  std::string message;  // the parser's message for ERROR
};

// Parses the arguments after the program path into flags. Stops at the first argument that is
// not a flag, or after "--".
ParseResult ParseFlags(std::span<const std::string> args, Flags* flags);

// The usage text: "Usage of <prog>:" and every flag in name order with its help and default.
std::string Usage(std::string_view prog);

// One argument as the parser sees it; used to rewrite a command line for a child process.
struct ArgToken {
  size_t first = 0, count = 1;  // the arguments this flag spans (1, or 2 with a separate value)
  std::string name;             // flag name; empty for arguments after the end of the flags
};
// Splits args into flag tokens the way ParseFlags reads them; arguments from the end of the
// flags on come back as one token with an empty name. Call only on arguments that parsed.
std::vector<ArgToken> TokenizeFlags(std::span<const std::string> args);

}  // namespace flx::cmd
