// The cloud producers' messages as peers that share none of our producer code read them: kcat
// consumes both topics from the mock cluster's bootstrap address (partition, key and headers of
// every message, then each value alone), and protoc decodes each value against our .proto files.
// Checked for a table of companies, each on its own partition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "kafka/partition.h"
#include "kafka_test_support.h"
#include "runtime/format.h"
#include "support/peer_harness.h"
#include "unify/producers.h"

namespace flx::unify {
namespace {

using kafka::testing::CaptureLog;
using kafka::testing::MockCluster;
using testsupport::TempDir;

constexpr const char* KCAT = "/usr/bin/kcat";
constexpr const char* PROTOC = "/usr/bin/protoc";

// Runs a program (no shell) with its standard input from `in` (or /dev/null) and returns its
// standard output; its errors go to `err`.
std::string run(const std::vector<std::string>& args, const std::string& in,
                const std::string& outPath, const std::string& errPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "";
  // Bounded: kcat -e ends at the end of the partitions, protoc at the end of its input.
  if (!testsupport::WaitExit(pid, std::chrono::seconds(30))) ADD_FAILURE() << args[0] << " hung";
  std::ifstream f(outPath, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

class KcatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram(KCAT) || !testsupport::HaveProgram(PROTOC)) {
      GTEST_SKIP() << "kcat or protoc is not installed (scripts/install-deps installs them)";
    }
    kafka::InitializePartitionsPerTopic(kafka::StartupPartitionsPerTopic());
    cluster.CreateTopic(std::string(sample::Topic), 128);
    cluster.CreateTopic(std::string(hierarchy::Topic), 128);
    bootstrap = cluster.Brokers()[0];
  }
  std::string kcat(std::vector<std::string> extra) {
    std::vector<std::string> args = {KCAT, "-C", "-q", "-b", bootstrap, "-X", "log_level=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, "", dir.path / "kcat.out", dir.path / "kcat.err");
  }
  std::string decode(const std::string& type, const std::string& file, const std::string& value) {
    const std::string in = dir.path / "value.bin";
    std::ofstream(in, std::ios::binary) << value;
    return run({PROTOC, "--decode=" + type, "-I", FLX_SOURCE_DIR "/proto", "cloud/" + file}, in,
               dir.path / "protoc.out", dir.path / "protoc.err");
  }

  MockCluster cluster;
  CaptureLog log;
  TempDir dir{"flx-unify-kcat"};
  std::string bootstrap;
};

TEST_F(KcatTest, CompaniesLandOnTheirPartitionsWithKeysHeadersAndValues) {
  struct Company {
    uint32_t id;
    int32_t partition;
  };
  // Device 42 and shard 3: header bytes that the line format cannot mistake for its own.
  const Company companies[] = {{1001, 0}, {1012, 0}, {1013, 1}, {2536, 127}, {5000, 77}};
  const runtime::TimePoint start(std::chrono::seconds(1700000000));
  for (const Company& c : companies) {
    auto tp =
        NewProducer<sample::Producer>(log, "[FLX] ", cluster.Brokers(), c.id, ::cloud::GCP, 42, 3);
    ASSERT_TRUE(tp.ok()) << tp.error().message();
    EntityLookupPairingSample regions = {{c.id, {{7, {1500, 30, 2}}}}};
    ASSERT_FALSE((*tp)->SendTrafficSamples(start, start + std::chrono::seconds(60), regions, {}, {},
                                           {{c.id, "europe-west1"}, {7, "us-central1"}}));
    auto hp = NewProducer<hierarchy::Producer>(log, "[FLX] ", cluster.Brokers(), c.id, ::cloud::AWS,
                                               42, 3);
    ASSERT_TRUE(hp.ok());
    CloudHierarchy h;
    h.Region = 7;
    h.VPC = 8;
    h.Subnet = 9;
    h.VMInstance = c.id;
    ASSERT_FALSE((*hp)->SendCloudHierarchies({h}));
  }
  // Company 0 lands nowhere: its partition is negative.
  auto zero =
      NewProducer<sample::Producer>(log, "[FLX] ", cluster.Brokers(), 0, ::cloud::GCP, 42, 3);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE((*zero)
                  ->SendTrafficSamples(start, start, {{1, {{2, {}}}}}, {}, {}, {})
                  .message()
                  .find("invalid partition -83") != std::string::npos);

  // Partition, key and headers of every message, as kcat prints them. Its line format prints a
  // header value as a C string, which ends at the first zero byte of a big-endian id: its JSON
  // form gives every byte (control bytes escaped, the others raw).
  struct Seen {
    int32_t partition;
    std::string key;  // "null" when the message has none
    std::vector<std::pair<std::string, std::string>> headers;
  };
  auto consume = [&](std::string_view topic) {
    std::vector<Seen> out;
    std::istringstream in(kcat({"-t", std::string(topic), "-o", "beginning", "-e", "-J"}));
    std::string line;
    while (std::getline(in, line)) {
      // Raw bytes above 0x7f become \u00XX, so that the line is JSON; read back as bytes below.
      std::string text;
      for (unsigned char ch : line) {
        if (ch < 0x80) {
          text += char(ch);
        } else {
          text += runtime::Sprintf("\\u%04x", ch);
        }
      }
      auto j = nlohmann::json::parse(text);
      auto bytes = [](const std::string& utf8) {  // code points below 256 back to one byte each
        std::string b;
        for (size_t i = 0; i < utf8.size(); i++) {
          const unsigned char c = utf8[i];
          if (c < 0x80) {
            b += char(c);
          } else {
            b += char(((c & 0x1f) << 6) | (utf8[++i] & 0x3f));
          }
        }
        return b;
      };
      Seen s{j["partition"].get<int32_t>(), j["key"].is_null() ? "null" : bytes(j["key"]), {}};
      const auto& hs = j["headers"];
      for (size_t i = 0; i + 1 < hs.size(); i += 2) {
        s.headers.emplace_back(bytes(hs[i].get<std::string>()),
                               bytes(hs[i + 1].get<std::string>()));
      }
      out.push_back(std::move(s));
    }
    return out;
  };
  const std::vector<Seen> traffic = consume(sample::Topic), hier = consume(hierarchy::Topic);
  ASSERT_EQ(traffic.size(), std::size(companies));
  ASSERT_EQ(hier.size(), std::size(companies));
  for (const Company& c : companies) {
    SCOPED_TRACE(c.id);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"company_id", be32(c.id)}, {"device_id", be32(42)}, {"shard_number", be32(3)}};
    EXPECT_EQ(std::count_if(traffic.begin(), traffic.end(),
                            [&](const Seen& s) {
                              return s.partition == c.partition && s.key == "null" &&
                                     s.headers == headers;
                            }),
              1);
    const std::string key = "cid:" + std::to_string(c.id) +
                            ";cloud:aws;region:7;vpc:8;subnet:9;vm:" + std::to_string(c.id);
    EXPECT_EQ(std::count_if(hier.begin(), hier.end(),
                            [&](const Seen& s) {
                              return s.partition == c.partition && s.key == key &&
                                     s.headers == decltype(headers){{"company_id", be32(c.id)}};
                            }),
              1);
  }

  // Each value alone, decoded by protoc against our .proto files.
  for (const Company& c : companies) {
    SCOPED_TRACE(c.id);
    const std::string p = std::to_string(c.partition);
    const int64_t offset = c.id == 1012 ? 1 : 0;  // 1001 came first on partition 0
    std::string value = kcat({"-t", std::string(sample::Topic), "-p", p, "-o",
                              std::to_string(offset), "-c", "1", "-e", "-f", "%s"});
    std::string text = decode("traffic.CompanyCloudTrafficSample", "traffic.proto", value);
    const std::string id = std::to_string(c.id);
    const std::string wantHead = "CompanyID: " + id +
                                 "\nCloudType: GCP\nTrafficSample {\n"
                                 "  WindowStartUnixSeconds: 1700000000\n"
                                 "  WindowEndUnixSeconds: 1700000060\n"
                                 "  CloudEntityType: Region\n"
                                 "  SourceEntity: " +
                                 id +
                                 "\n"
                                 "  ByteCounts {\n    key: 7\n    value {\n      Out: 1500\n"
                                 "      In: 30\n      FlowCount: 2\n    }\n  }\n";
    EXPECT_TRUE(text.starts_with(wantHead)) << text;
    EXPECT_NE(text.find("  LocalLookups {\n    key: " + id + "\n    value: \"europe-west1\"\n  }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  LocalLookups {\n    key: 7\n    value: \"us-central1\"\n  }"),
              std::string::npos);
    EXPECT_NE(text.find("\nRandInt: "), std::string::npos);

    value = kcat({"-t", std::string(hierarchy::Topic), "-p", p, "-o", std::to_string(offset), "-c",
                  "1", "-e", "-f", "%s"});
    EXPECT_EQ(decode("hierarchy.CloudHierarchy", "hierarchy.proto", value),
              "CompanyID: " + id +
                  "\nCloudType: AWS\nHierarchy {\n  Region: 7\n  VPC: 8\n  Subnet: 9\n"
                  "  VMInstance: " +
                  id + "\n}\n");
  }
}

}  // namespace
}  // namespace flx::unify
