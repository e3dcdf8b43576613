// The capnp tool as an independent peer: it decodes the batches we write and writes batches
// we read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "record/batch.h"

namespace flx::record {
namespace {

std::string schemaPath() { return std::string(FLX_SOURCE_DIR) + "/src/record/flx.capnp"; }

bool haveCapnp() { return std::system("capnp --version >/dev/null 2>&1") == 0; }

// Runs `cmd` through the shell with `input` on stdin; returns its stdout.
bool run(const std::string& cmd, const std::string& input, std::string* out) {
  char dir[] = "/tmp/flx_record_peerXXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  std::string in = std::string(dir) + "/in", res = std::string(dir) + "/out";
  std::ofstream(in, std::ios::binary) << input;
  int rc = std::system((cmd + " < " + in + " > " + res + " 2>" + dir + "/err").c_str());
  std::ifstream f(res, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  std::system((std::string("rm -rf ") + dir).c_str());
  return rc == 0;
}

TEST(CapnpPeer, DecodesOurPackedBatch) {
  if (!haveCapnp()) GTEST_SKIP() << "capnp tool not installed";
  Record r = NewFLX();
  r.SetInBytes(123456789);
  r.SetL4DstPort(443);
  r.SetSrcFlowTags("edge-1");
  r.SetSampleAdj(true);
  Custom_List l = NewCustomList(r.Seg(), 2);
  l.At(0).SetId(7);
  l.At(0).Value().SetStrVal("eth0");
  l.At(1).SetId(8);
  l.At(1).Value().SetUint16Val(8080);
  r.SetCustom(l);
  FLX recs[] = {r, r};
  std::string packed;
  BatchWriter().Pack(recs, &packed);
  std::string text;
  ASSERT_TRUE(run("capnp decode --short --packed " + schemaPath() + " PackedFLX", packed, &text));
  for (const char* want :
       {"inBytes = 123456789", "l4DstPort = 443", "srcFlowTags = \"edge-1\"", "sampleAdj = true",
        "(id = 7, value = (strVal = \"eth0\"), isDimension = false)",
        "(id = 8, value = (uint16Val = 8080), isDimension = false)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
}

TEST(CapnpPeer, WritesABatchWeRead) {
  if (!haveCapnp()) GTEST_SKIP() << "capnp tool not installed";
  const std::string literal =
      "(msgs = [(inBytes = 42, ipv4SrcAddr = 167838211, dstBgpAsPath = \"65001 65002\","
      " ipv6DstAddr = 0x\"20010db8000000000000000000000001\", isMetric = true,"
      " custom = [(id = 3, value = (float32Val = 2.5), isDimension = true),"
      " (id = 4, value = (addrVal = 0x\"c0000201\"))]), (timestamp = 9)])";
  for (bool packed : {true, false}) {
    std::string bytes;
    ASSERT_TRUE(run(
        std::string("capnp encode ") + (packed ? "--packed " : "") + schemaPath() + " PackedFLX",
        literal, &bytes));
    auto b = ReadBatch({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, packed);
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_EQ(b->Records().Len(), 2u);
    FLX r = b->Records().At(0);
    EXPECT_EQ(r.InBytes(), 42u);
    EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A010203u);
    EXPECT_EQ(r.DstBgpAsPath(), "65001 65002");
    EXPECT_EQ(r.Ipv6DstAddr().size(), 16u);
    EXPECT_TRUE(r.IsMetric());
    ASSERT_EQ(r.Custom().Len(), 2u);
    EXPECT_EQ(r.Custom().At(0).Value().Which(), CustomValue_Which::FLOAT32_VAL);
    EXPECT_EQ(r.Custom().At(0).Value().Float32Val(), 2.5f);
    EXPECT_TRUE(r.Custom().At(0).IsDimension());
    EXPECT_EQ(r.Custom().At(1).Value().AddrVal()[0], 0xC0);
    EXPECT_EQ(b->Records().At(1).Timestamp(), 9);
  }
}

}  // namespace
}  // namespace flx::record
