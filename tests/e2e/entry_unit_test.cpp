// The entry's pure parts: the flag table and its parser, the guardian's child command, secret
// masking, region presets, the trust rules for pid files, and the pages of zeros handed back at
// start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "entry.h"
#include "flags.h"
#include "process.h"
#include "region.h"
#include "runtime/asan.h"
#include "zero_pages.h"

namespace flx::cmd {
namespace {

struct Row {
  const char* name;
  char type;
  const char* def;
};

// Every flag of the command line with its type and default.
const Row FLAG_ROWS[] = {
    {"host", 'T', "127.0.0.1"},
    {"port", 'I', "9995"},
    {"http", 'T', "off"},
    {"listen", 'T', "tcp://127.0.0.1:9997"},
    {"servers", 'T', "tcp://127.0.0.1:9996"},
    {"v", 'B', "false"},
    {"snmp_low", 'B', "false"},
    {"snmp", 'T', ""},
    {"snmp_community", 'T', ""},
    {"snmp_v3", 'T', ""},
    {"snmp_ip", 'T', ""},
    {"metrics", 'T', ""},
    {"snmp_max", 'I', "750"},
    {"snmp_max_cycle", 'I', "500"},
    {"log_level", 'T', "info"},
    {"force_bgp", 'B', "false"},
    {"client_id", 'T', "100:default:110"},
    {"realtime", 'B', "true"},
    {"type", 'T', "proxy"},
    {"device_type", 'T', ""},
    {"device_subtype", 'T', ""},
    {"tag_url", 'T',
     "https://api.morvex.com/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags"},
    {"tag_update", 'I', "1200"},
    {"geo", 'T', "/usr/share/tidewell/country.csv"},
    {"verbose", 'B', "false"},
    {"sample_rate", 'I', "0"},
    {"num_http_send", 'I', "5"},
    {"max_http_send", 'I', "10"},
    {"syslog", 'B', "false"},
    {"stdout", 'B', "false"},
    {"max", 'I', "4000"},
    {"geo_small", 'B', "false"},
    {"dump", 'I', "1000"},
    {"max_big", 'I', "30"},
    {"fg", 'B', "false"},
    {"update_on_restart", 'B', "false"},
    {"sleep", 'I', "0"},
    {"healthcheck", 'T', "127.0.0.1"},
    {"forked_pprof_host", 'T', ""},
    {"sql_proxy_listen", 'T', "127.0.0.1:20017"},
    {"base_port", 'I', "40010"},
    {"api", 'T', "https://api.morvex.com/api/internal"},
    {"api_email", 'T', ""},
    {"api_pass", 'T', ""},
    {"api_token", 'T', ""},
    {"snmp_file", 'T', ""},
    {"remap_file", 'T', ""},
    {"local_proxy", 'T', ""},
    {"proxy_host", 'T', ""},
    {"proxy_snmp", 'T', ""},
    {"bgp_neighbor_asn", 'I', "0"},
    {"bgp_proxy", 'T', ""},
    {"bgp_proxy6", 'T', ""},
    {"exit_low_traffic", 'B', "false"},
    {"hostname", 'T', ""},
    {"alert_fwd", 'T', ""},
    {"custom_cols", 'T', ""},
    {"extensible_cols", 'T', ""},
    {"sampleInterval", 'I', "15000"},
    {"device_stat", 'T', ""},
    {"rcvbuf_size", 'I', "0"},
    {"mask_file", 'T', ""},
    {"proxy-http", 'T', ""},
    {"shard_num", 'I', "0"},
    {"total_shards", 'I', "0"},
    {"tls_cert_file", 'T', ""},
    {"tls_key_file", 'T', ""},
    {"tls_ca_file", 'T', ""},
    {"device_stat_ssl_url", 'T', ""},
    {"dns", 'T', ""},
    {"dnstagd", 'T', ""},
    {"region", 'T', ""},
    {"test_snmp", 'B', "false"},
    {"rpki_cache", 'T', ""},
    {"rpki_local_cache", 'T', "/data/blob-storage/rpki/local.cache"},
    {"rpki_bind", 'T', ""},
    {"rpki_allow", 'T', "127.0.0.0/8,::1/128"},
    {"site_id", 'I', "0"},
    {"st_v1", 'T', ""},
    {"syslog_conf", 'T', ""},
    {"auto_update", 'B', "false"},
    {"st_dialout_listener", 'T', ""},
    {"st_tcp_bind", 'T', ""},
    {"st_udp_bind", 'T', ""},
    {"tee_mvproxy", 'T', ""},
    {"http_udr", 'T', ""},
    {"sample_metric", 'I', "1"},
    {"cloud_map", 'T', ""},
    {"my_network", 'T', ""},
    {"just_active", 'B', "false"},
    {"active_protocol", 'T', "tcp"},
    {"active_servers", 'T', ""},
    {"active_max_speed", 'R', "0"},
    {"active_geo_url", 'T', "http://127.0.0.1:20300/ip_addresses/search"},
    {"active_listen", 'T', ""},
    {"bootstrap_devices", 'T', ""},
    {"pcap_flow_period", 'I', "0"},
    {"pcap_transmit_period", 'I', "0"},
    {"proxy_pcap", 'B', "false"},
    {"rateLimit", 'U', "12000"},
};

char typeLetter(FlagType t) {
  switch (t) {
    case FlagType::Text:
      return 'T';
    case FlagType::Int:
      return 'I';
    case FlagType::Bool:
      return 'B';
    case FlagType::Uint:
      return 'U';
    case FlagType::Real:
      return 'R';
  }
  return '?';
}

TEST(FlagTable, NamesTypesAndDefaults) {
  ASSERT_EQ(FlagTable().size(), std::size(FLAG_ROWS));
  for (size_t i = 0; i < std::size(FLAG_ROWS); i++) {
    const Row& r = FLAG_ROWS[i];
    const FlagDef& d = FlagTable()[i];
    EXPECT_EQ(d.name, r.name);
    EXPECT_EQ(typeLetter(d.type), r.type) << r.name;
    EXPECT_EQ(DefaultText(d), r.def) << r.name;
    EXPECT_FALSE(d.help.empty()) << r.name;
  }
}

TEST(FlagTable, FixedHelpTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"st_dialout_listener", "Process dialout ST.  Supported types: junos|ios|auto"},
      {"api_token", "Password to use when connecting to the TW API"},
      {"rateLimit", "Obsolete"},
      {"max", "Max FPS"},
  };
  for (auto [name, help] : cases) EXPECT_EQ(FindFlag(name)->help, help) << name;
}

// Help texts that start with their fixed words and go on with what a new user would otherwise
// not learn: the other flow types, the guardian, the port's range.
TEST(FlagTable, HelpTextsSayWhatTheFixedWordsLeaveOut) {
  struct Case {
    const char* name;
    const char* fixed;
    std::vector<const char*> then;
  };
  const Case cases[] = {
      {"type",
       "Client Type: sflow|ipfix|v5|v9|proxy|mvflow|snmp_check",
       {"syslog", "internal", "guardian", "-fg"}},
      {"fg", "Run in foreground, not using a guarding process.", {"guardian", "-type", "proxy"}},
      {"port", "Port on which flow is received", {"65535"}},
      // -h shows the built-in value as the default; start-up posts to the hosted service then.
      {"servers",
       "Comma separated list of FLX Servers to talk to",
       {DEFAULT_FLOW_URL.data(), "-region"}},
  };
  for (const Case& c : cases) {
    const std::string help(FindFlag(c.name)->help);
    EXPECT_EQ(help.rfind(c.fixed, 0), 0u) << c.name << ": " << help;
    for (const char* word : c.then)
      EXPECT_NE(help.find(word, std::strlen(c.fixed)), std::string::npos)
          << c.name << " lacks " << word << ": " << help;
  }
}

struct ParseCase {
  std::string what;
  std::vector<std::string> args;
  ParseResult::Status status;
  std::string message;
  std::function<void(const Flags&)> check;
};

TEST(FlagParser, Forms) {
  const ParseCase cases[] = {
      {"equals and next argument",
       {"-port=9000", "-host", "10.1.1.1", "--type", "v9", "--sleep=5"},
       ParseResult::OK,
       "",
       [](const Flags& f) {
         EXPECT_EQ(f.port, 9000);
         EXPECT_EQ(f.host, "10.1.1.1");
         EXPECT_EQ(f.type, "v9");
         EXPECT_EQ(f.sleep, 5);
       }},
      {"stops at the first non-flag",
       {"-fg", "-type", "v9", "-port=9000", "extra", "-sleep=5"},
       ParseResult::OK,
       "",
       [](const Flags& f) {
         EXPECT_TRUE(f.fg);
         EXPECT_EQ(f.port, 9000);
         EXPECT_EQ(f.sleep, 0);
       }},
      {"stops after two dashes",
       {"-port=1", "--", "-port=2"},
       ParseResult::OK,
       "",
       [](const Flags& f) { EXPECT_EQ(f.port, 1); }},
      {"a boolean takes no next argument",
       {"-fg", "false", "-port=7"},
       ParseResult::OK,
       "",
       [](const Flags& f) {
         EXPECT_TRUE(f.fg);
         EXPECT_EQ(f.port, 9995);
       }},
      {"a boolean after equals",
       {"-fg=false", "-realtime=0", "-v=T"},
       ParseResult::OK,
       "",
       [](const Flags& f) {
         EXPECT_FALSE(f.fg);
         EXPECT_FALSE(f.realtime);
         EXPECT_TRUE(f.version);
       }},
      {"the last of a repeated flag wins",
       {"-port=1", "-port=0x10", "-max=-0o17", "-rateLimit=0b101", "-active_max_speed=2.5"},
       ParseResult::OK,
       "",
       [](const Flags& f) {
         EXPECT_EQ(f.port, 16);
         EXPECT_EQ(f.max, -15);
         EXPECT_EQ(f.rate_limit, 5u);
         EXPECT_DOUBLE_EQ(f.active_max_speed, 2.5);
       }},
      {"obsolete flags are accepted",
       {"-hostname=x", "-rateLimit", "7", "-proxy_pcap"},
       ParseResult::OK,
       "",
       [](const Flags& f) { EXPECT_EQ(f.rate_limit, 7u); }},
      {"names are case-sensitive",
       {"-ratelimit=1"},
       ParseResult::ERROR,
       "flag provided but not defined: -ratelimit",
       nullptr},
      {"a bad integer",
       {"-port=abc"},
       ParseResult::ERROR,
       "invalid value \"abc\" for flag -port: parse error",
       nullptr},
      {"an integer out of range",
       {"-port=99999999999999999999"},
       ParseResult::ERROR,
       "invalid value \"99999999999999999999\" for flag -port: value out of range",
       nullptr},
      {"a bad boolean",
       {"-fg=yes"},
       ParseResult::ERROR,
       "invalid boolean value \"yes\" for -fg: parse error",
       nullptr},
      {"a missing value", {"-type"}, ParseResult::ERROR, "flag needs an argument: -type", nullptr},
      {"bad syntax", {"---type=x"}, ParseResult::ERROR, "bad flag syntax: ---type=x", nullptr},
      {"help", {"-port=1", "-h"}, ParseResult::HELP, "", nullptr},
      {"help spelled out", {"--help"}, ParseResult::HELP, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flags f;
    ParseResult r = ParseFlags(c.args, &f);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    if (c.check) c.check(f);
  }
}

TEST(FlagParser, UsageListsFlagsInNameOrderWithDefaults) {
  std::string u = Usage("prog");
  EXPECT_EQ(u.rfind("Usage of prog:\n", 0), 0u);
  EXPECT_NE(
      u.find("  -port int\n    \tPort on which flow is received (1 to 65535); the health port is "
             "this plus one, so at most 65534 unless -healthcheck=off (default 9995)\n"),
      std::string::npos);
  EXPECT_NE(u.find("  -v\tPrint the version banner and exit\n"), std::string::npos);
  EXPECT_NE(u.find("(default \"127.0.0.1\")"), std::string::npos);
  // Zero defaults are not shown.
  EXPECT_NE(u.find("  -sample_rate int\n    \tsample rate - default of 0 means we'll get it from "
                   "the server\n"),
            std::string::npos);
  EXPECT_LT(u.find("  -active_listen "), u.find("  -api "));
  EXPECT_LT(u.find("  -proxy-http "), u.find("  -proxy_host "));
}

struct ChildCase {
  std::string what;
  std::vector<std::string> argv, want;
};

TEST(GuardianChild, FgFirstNoOtherFgNoSecrets) {
  const ChildCase cases[] = {
      {"arguments keep their order",
       {"/bin/flx", "-type", "v9", "-client_id=1:a:2"},
       {"/bin/flx", "-fg", "-type", "v9", "-client_id=1:a:2"}},
      {"an explicit -fg=false is dropped",
       {"flx", "-fg=false", "-type=v9", "--fg=0"},
       {"flx", "-fg", "-type=v9"}},
      {"secrets in both forms are dropped",
       {"flx", "-api_token", "tok", "--api_pass=pw", "-snmp_community", "c", "-snmp_v3={}",
        "-st_v1", "{}", "-api_email=a@b"},
       {"flx", "-fg", "-api_email=a@b"}},
      {"a flow-server list with a URL password is dropped, one without stays",
       {"flx", "-servers=https://u:pw@flow.example/x,https://h2", "-type=v9", "--servers",
        "https://u:pw@h", "-servers=https://h3"},
       {"flx", "-fg", "-type=v9", "-servers=https://h3"}},
      {"every URL flag with a secret is dropped; the outbound proxy loses its user information",
       {"flx", "-api=https://a:pw@api", "-metrics", "tsdb:https://m:pw@t/tsdb",
        "-tag_url=https://t?token=tk", "-device_stat_ssl_url=https://d:pw@c", "-local_proxy",
        "http://u:pw@p:1", "-api_email=a@b", "-metrics=none"},
       {"flx", "-fg", "-local_proxy=http://p:1", "-api_email=a@b", "-metrics=none"}},
      {"arguments after the flags stay as they are",
       {"flx", "-type=v9", "extra", "-api_token=x"},
       {"flx", "-fg", "-type=v9", "extra", "-api_token=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GuardianChildArgs(c.argv), c.want);
  }
}

TEST(GuardianChild, SecretsTravelInTheEnvironment) {
  Flags f;
  f.api_pass = "tok";
  f.snmp_community = "public";
  f.st_v1 = "{\"password\":\"p\"}";
  Environment e = ChildEnvironment({{"PATH", "/bin"}, {"TW_SNMP_V3", "{}"}}, f);
  EXPECT_EQ(e["MORVEX_API_TOKEN"], "tok");
  EXPECT_EQ(e["TW_SNMP_COMM"], "public");
  EXPECT_EQ(e["TW_SNMP_V3"], "{}");  // kept: the flag is empty
  EXPECT_EQ(e["TW_ST_V1"], f.st_v1);
  EXPECT_EQ(e["PATH"], "/bin");
  EXPECT_EQ(e.count(SERVERS_ENV), 0u) << "a list without secrets stays on the command line";
  f.servers = "https://flow.example,https://u:pw@h";
  EXPECT_EQ(ChildEnvironment({}, f)[SERVERS_ENV], f.servers);
  f.api = "https://a:pw@api";
  f.metrics = "tsdb:https://m:pw@t/tsdb";
  f.tag_url = "https://t?token=tk";
  f.device_stat_ssl_url = "https://d:pw@c";
  f.local_proxy = "http://u:pw@p:1";
  e = ChildEnvironment({}, f);
  EXPECT_EQ(e["FLX_API"], f.api);
  EXPECT_EQ(e["FLX_METRICS"], f.metrics);
  EXPECT_EQ(e["FLX_TAG_URL"], f.tag_url);
  EXPECT_EQ(e["FLX_DEVICE_STAT_SSL_URL"], f.device_stat_ssl_url);
  EXPECT_EQ(e["TW_HTTP_LOCAL_PROXY"], f.local_proxy);
}

TEST(SecretArgs, MaskedInPlace) {
  std::vector<std::string> store = {"flx",
                                    "-api_token=abc",
                                    "-snmp_community",
                                    "pub",
                                    "-host=h",
                                    "--api_pass",
                                    "pw",
                                    "-servers=https://u:pw@h:1/x,http://h2,http://v:secret@h3",
                                    "-servers",
                                    "http://a:b@c",
                                    "-local_proxy=http://u:proxy-pw@p:3128",
                                    "-tee_mvproxy",
                                    "mvflows:h:1:2:3:e@x:tok,10.0.0.1:9,mvflow:h:1:2:3",
                                    "-api=https://a:api-pw@api/x",
                                    "-tee_mvproxy=mvflow:h:1:7:9:e@x:t2"};
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  MaskSecretArgs(static_cast<int>(argv.size()), argv.data());
  EXPECT_STREQ(argv[1], "-api_token=xxx");
  EXPECT_STREQ(argv[3], "xxx");
  EXPECT_STREQ(argv[4], "-host=h");
  EXPECT_STREQ(argv[6], "xx");
  EXPECT_STREQ(argv[7], "-servers=https://u:xx@h:1/x,http://h2,http://v:xxxxxx@h3");
  EXPECT_STREQ(argv[9], "http://a:x@c");
  EXPECT_STREQ(argv[10], "-local_proxy=http://u:xxxxxxxx@p:3128");
  EXPECT_STREQ(argv[12], "mvflows:h:1:2:3:xxxxxxx,10.0.0.1:9,mvflow:h:1:2:3");
  EXPECT_STREQ(argv[13], "-api=https://a:xxxxxx@api/x");
  EXPECT_STREQ(argv[14], "-tee_mvproxy=mvflow:h:1:7:9:xxxxxx");
}

TEST(Region, Presets) {
  struct Case {
    std::string region, api, servers;
  };
  const Case cases[] = {
      {"eu", "https://api.eu.morvex.com/api/internal", "https://flow.eu.morvex.com"},
      {"EU", "https://api.eu.morvex.com/api/internal", "https://flow.eu.morvex.com"},
      {"US", "https://api.morvex.com/api/internal", "https://flow.morvex.com"},
      {"Ab", "https://api.Ab.morvex.com/api/internal", "https://flow.Ab.morvex.com"},
  };
  runtime::Logger log(runtime::Level::Off);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    Flags f;
    f.region = c.region;
    f.servers = "http://127.0.0.1:1";
    f.metrics = "none";
    FixupRegion(f, log);
    EXPECT_EQ(f.api, c.api);
    EXPECT_EQ(f.tag_url, c.api + "/company/COMPANY_ID/device/DEVICE_ID/tags");
    EXPECT_EQ(f.servers, c.servers);
    EXPECT_EQ(f.metrics, "tsdb:" + c.servers + "/tsdb");
  }
  Flags f;
  FixupRegion(f, log);
  EXPECT_EQ(f.api, DEFAULT_API_URL);
  EXPECT_TRUE(ValidRegion("us-west-2"));
  EXPECT_FALSE(ValidRegion("x@evil.example"));
  EXPECT_FALSE(ValidRegion("a/b"));
}

TEST(FileIds, Refused) {
  for (const char* bad : {"1:a/b:2", "..", "1:..:2", "/x"}) EXPECT_FALSE(SafeFileId(bad)) << bad;
  EXPECT_FALSE(SafeFileId(std::string_view("1:a\0:2", 6)));
  for (const char* good : {"100:default:110", "1:dev#2:3", ""}) EXPECT_TRUE(SafeFileId(good));
}

class PidFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/flxentry_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& p : made_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string put(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    made_.push_back(p);
    return p;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(PidFiles, WrittenThroughRenameWithMode0644) {
  std::string path = dir_ + "/x.pid";
  made_.push_back(path);
  std::string target = put("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);  // a planted link is replaced
  ASSERT_TRUE(WritePidFile(path, 4242).ok());
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "4242");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream t(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), {}), "keep");
}

TEST_F(PidFiles, RemovedOnlyWhileTheyNameTheirWriter) {
  // A proxy's new child of the same client id wrote its pid over the old child's file: the old
  // child's end must leave it.
  std::string path = put("c.pid", "4242");
  RemovePidFileOf(path, 4343);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  RemovePidFileOf(path, 4242);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(PidFiles, OnlyTrustedContentIsRead) {
  struct Case {
    std::string what, content;
    mode_t mode;
    pid_t pid;
    bool refused;
  };
  const Case cases[] = {
      {"a plain pid", "4242", 0644, 4242, false},
      {"a line end", "4242\n", 0644, 0, true},
      {"init", "1", 0644, 0, true},
      {"zero", "0", 0644, 0, true},
      {"a sign", "+42", 0644, 0, true},
      {"text", "abc", 0644, 0, true},
      {"too large", "99999999999", 0644, 0, true},
      {"group writable", "4242", 0664, 0, true},
      {"world writable", "4242", 0646, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PidFileRead r = ReadPidFile(put("p" + std::to_string(n++), c.content, c.mode));
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(!r.refused.empty(), c.refused) << r.refused;
  }
  std::string link = dir_ + "/link";
  made_.push_back(link);
  ASSERT_EQ(::symlink(put("real", "4242").c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadPidFile(link).pid, 0);
  EXPECT_EQ(ReadPidFile(dir_ + "/missing").pid, 0);
  EXPECT_TRUE(ReadPidFile(dir_ + "/missing").refused.empty());
}

TEST_F(PidFiles, AnotherProgramIsLeftAlone) {
  auto child = Spawn("/bin/sleep", {"sleep", "5"}, {});
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(RunsOurExecutable(child->pid));
  EXPECT_TRUE(RunsOurExecutable(::getpid()));
  runtime::Logger log(runtime::Level::Off);
  std::string pf = put("sleep.pid", std::to_string(child->pid));
  EXPECT_TRUE(CheckAndKillLinger(log, pf, "sleep", std::chrono::milliseconds(100)).ok());
  EXPECT_EQ(::kill(child->pid, 0), 0);  // still running
  std::string list = put("list", ",x/..,sleep");
  EXPECT_TRUE(CheckAndKillLingerAll(log, list, std::chrono::milliseconds(100)).ok());
  ::kill(child->pid, SIGKILL);
  EXPECT_EQ(WaitChild(*child).message(), "signal: killed");
}

// Whose a process of this executable is: the client id its arguments were started with, read
// as the entry reads them.
TEST(LingerOwner, ClientIdOfACommandLine) {
  using Args = std::vector<std::string>;
  const std::optional<std::string> none;
  const struct Case {
    const char* what;
    Args argv;
    std::optional<std::string> id;
  } cases[] = {
      {"the flag with its value", {"flxclient", "-type=v9", "-client_id=7:a:1"}, "7:a:1"},
      {"two dashes, the value apart", {"flxclient", "--client_id", "7:a:1", "-fg"}, "7:a:1"},
      {"the last one given", {"flxclient", "-client_id=1:b:2", "-client_id=7:a:1"}, "7:a:1"},
      {"none given: the default", {"flxclient", "-type=v9", "-fg"}, "100:default:110"},
      {"after the end of the flags", {"flxclient", "stop", "-client_id=7:a:1"}, "100:default:110"},
      {"an argument this program does not take", {"flxclient", "-x", "-client_id=7:a:1"}, none},
      {"a help request", {"flxclient", "-h"}, none},
      {"no arguments at all", {}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClientIdOfArgs(c.argv), c.id);
  }
  // Read from the process's own command line: "sleep 5" reads as flags that end at "5".
  auto child = Spawn("/bin/sleep", {"sleep", "5"}, {});
  ASSERT_TRUE(child.ok());
  const std::string cmdline = "/proc/" + std::to_string(child->pid) + "/cmdline";
  auto args = [&] {
    std::ifstream in(cmdline);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  for (int i = 0; i < 500 && args().rfind("sleep", 0) != 0; i++)  // until it has exec'd
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(StartedForClientId(child->pid, "100:default:110"));
  EXPECT_FALSE(StartedForClientId(child->pid, "7:a:1"));
  EXPECT_FALSE(StartedForClientId(0x3fffffff, "100:default:110"));  // no such process
  ::kill(child->pid, SIGKILL);
  EXPECT_EQ(WaitChild(*child).message(), "signal: killed");
}

TEST(Spawn, ExitStatusAndErrors) {
  auto ok = Spawn("sh", {"sh", "-c", "exit 3"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(WaitChild(*ok).message(), "exit status 3");
  auto none = Spawn("no-such-program-here", {"x"}, {{"PATH", "/nonexistent"}});
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(WaitChild(Child{}).message(), "exec: not started");
}

TEST(Banner, Format) {
  BuildInfo b{"FLXAgent", "abc", "host", "distro", "date"};
  EXPECT_EQ(VersionBanner(b), "FLXAgent: abc Built on host distro (date) \n");
}

// Which pages of [p, p + pages) are resident.
std::vector<bool> residentPages(void* p, size_t pages) {
  std::vector<unsigned char> v(pages);
  if (::mincore(p, pages * size_t(::sysconf(_SC_PAGESIZE)), v.data()) != 0) return {};
  std::vector<bool> out;
  for (unsigned char c : v) out.push_back(c & 1);
  return out;
}

TEST(ZeroPages, OnlyResidentPagesOfZerosAreHandedBack) {
  // Pages written with zeros go back; a page with one byte set anywhere stays, with its content,
  // and so does a page never touched (not resident); across the look's chunks of pages as well.
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  enum Kind { UNTOUCHED, ZEROS, FIRST_BYTE, LAST_BYTE, MIDDLE };
  struct Case {
    const char* name;
    std::vector<Kind> pages;
  };
  std::vector<Kind> wide(2100, ZEROS);  // more pages than one look takes
  wide[1023] = LAST_BYTE;
  wide[1024] = FIRST_BYTE;
  wide[2099] = MIDDLE;
  const Case cases[] = {
      {"mixed", {ZEROS, LAST_BYTE, ZEROS, ZEROS, FIRST_BYTE, UNTOUCHED, ZEROS, MIDDLE, ZEROS}},
      {"no zeros", {FIRST_BYTE, UNTOUCHED, LAST_BYTE}},
      {"all zeros", {ZEROS, ZEROS, ZEROS, ZEROS}},
      {"wide", wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.pages.size();
    auto* base = static_cast<unsigned char*>(
        ::mmap(nullptr, n * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    size_t zeros = 0;
    for (size_t i = 0; i < n; i++) {
      unsigned char* p = base + i * page;
      switch (c.pages[i]) {
        case UNTOUCHED:
          break;
        case ZEROS:
          std::memset(p, 0, page), zeros++;
          break;
        case FIRST_BYTE:
          p[0] = 7;
          break;
        case LAST_BYTE:
          p[page - 1] = 9;
          break;
        case MIDDLE:
          p[page / 2 + 3] = 0x40;
          break;
      }
    }
    EXPECT_EQ(ReleaseZeroPagesIn(base, n * page), zeros);
    const std::vector<bool> resident = residentPages(base, n);
    ASSERT_EQ(resident.size(), n);
    for (size_t i = 0; i < n; i++) {
      const Kind k = c.pages[i];
      EXPECT_EQ(resident[i], k != UNTOUCHED && k != ZEROS) << "page " << i;
      const unsigned char* p = base + i * page;
      if (k == FIRST_BYTE) EXPECT_EQ(p[0], 7) << "page " << i;
      if (k == LAST_BYTE) EXPECT_EQ(p[page - 1], 9) << "page " << i;
      if (k == MIDDLE) EXPECT_EQ(p[page / 2 + 3], 0x40) << "page " << i;
      if (k == ZEROS) EXPECT_EQ(p[page / 3], 0) << "page " << i;
    }
    ::munmap(base, n * page);
  }
}

TEST(ZeroPages, OnlyPrivateAnonymousWritableMappingsAreLookedAt) {
  const struct {
    const char* line;
    bool taken;
  } rows[] = {
      {"55d06a1c4000-55d06a1e5000 rw-p 00000000 00:00 0                          [heap]", true},
      {"7f3701e1b000-7f3701e25000 rw-p 00000000 00:00 0 ", true},
      {"7f3701e1b000-7f3701e25000 rw-p 00000000 00:00 0", true},
      {"7ffc45231000-7ffc45252000 rw-p 00000000 00:00 0                          [stack]", false},
      {"556263617000-55626361f000 rw-p 00e0c000 fe:00 10953149                   /usr/bin/x",
       false},
      {"7f3702764000-7f3702768000 rw-p 00000000 fe:00 10953150                   /lib/y.so", false},
      {"7f0000000000-7f0000001000 rw-s 00000000 00:01 2048                       /dev/zero "
       "(deleted)",
       false},
      {"7f0000000000-7f0000001000 rw-s 00000000 00:00 0 ", false},
      {"7f0000000000-7f0000001000 r--p 00000000 00:00 0 ", false},
      {"7f0000000000-7f0000001000 rwxp 00000000 00:00 0 ", false},
      {"7f0000000000-7f0000001000 ---p 00000000 00:00 0 ", false},
      {"7f0000000000-7f0000001000 rw-p 00000000 00:00 0   [anon:named]", false},
      {"7f0000000000-7f0000001000 rw-p 00000000 00:00 0   [heap] x", false},
      {"7f0000001000-7f0000000000 rw-p 00000000 00:00 0 ", false},
      {"7f000000zz00-7f0000001000 rw-p 00000000 00:00 0 ", false},
      {"7f0000000000 rw-p 00000000 00:00 0 ", false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& r : rows) {
    uintptr_t b = 0, e = 0;
    EXPECT_EQ(ZeroPageCandidate(r.line, &b, &e), r.taken) << r.line;
    if (r.taken) EXPECT_LT(b, e) << r.line;
  }
  uintptr_t b = 0, e = 0;
  ASSERT_TRUE(ZeroPageCandidate("7f3701e1b000-7f3701e25000 rw-p 00000000 00:00 0 ", &b, &e));
  EXPECT_EQ(b, uintptr_t(0x7f3701e1b000));
  EXPECT_EQ(e, uintptr_t(0x7f3701e25000));
}

TEST(ZeroPages, TheProcessIsLookedAtOnlyWhileItHasOneThread) {
  // In a child process of its own: anonymous pages of zeros go back once no other thread runs,
  // and not while one does; a private file mapping written with zeros keeps them (handed back it
  // would read as the file again); a page holding data stays.
  if (FLX_ASAN) GTEST_SKIP() << "the process's memory is the address sanitizer's";
  char path[] = "/tmp/flx_zero_pages_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  std::string filled(page, 'x');
  ASSERT_EQ(::write(fd, filled.data(), page), ssize_t(page));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string why;
    auto* anon = static_cast<unsigned char*>(
        ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto* file = static_cast<unsigned char*>(
        ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    if (anon == MAP_FAILED || file == MAP_FAILED) why += "mmap; ";
    std::memset(anon, 0, 3 * page);
    anon[3 * page + 5] = 1;
    std::memset(file, 0, page);
    {
      int hold[2];
      if (::pipe(hold) != 0) why += "pipe; ";
      std::thread other([&] {
        char c;
        (void)!::read(hold[0], &c, 1);
      });
      if (ReleaseZeroPages() != 0) why += "pages handed back while another thread ran; ";
      if (residentPages(anon, 4) != std::vector<bool>{true, true, true, true})
        why += "anonymous pages gone while another thread ran; ";
      (void)!::write(hold[1], "x", 1);
      other.join();
    }
    // The thread's end shows in /proc a moment after the join.
    size_t released = 0;
    for (int i = 0; i < 200 && (released = ReleaseZeroPages()) == 0; i++) ::usleep(5000);
    if (released < 3) why += "fewer than the three pages of zeros handed back; ";
    if (residentPages(anon, 4) != std::vector<bool>{false, false, false, true})
      why += "the anonymous pages of zeros are still resident, or the page of data is not; ";
    if (anon[3 * page + 5] != 1) why += "the page of data lost its content; ";
    if (file[0] != 0 || file[page - 1] != 0) why += "the file mapping reads as the file again; ";
    const std::string res = why.empty() ? "ok" : why;
    (void)!::write(out[1], res.data(), res.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  ::unlink(path);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace flx::cmd
