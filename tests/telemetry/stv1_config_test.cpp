#include "telemetry/stv1_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace flx::telemetry {
namespace {

class STv1ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stv1_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keyFile_ = dir_ + "/client.key";
    std::ofstream(keyFile_) << "KEY FROM FILE";
  }
  void TearDown() override {
    std::remove(keyFile_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, keyFile_;
};

TEST_F(STv1ConfigTest, Parses) {
  const std::string full =
      R"({"dest":"10.0.0.1:57400","username":"u","password":"p","caCert":"CA","clientCert":"CC","clientKey":"CK"})";
  struct {
    std::string text;
    std::string err;  // empty: parses
    std::string dest, key, dialout;
    bool gen;
  } cases[] = {
      {"", "", "", "", "", false},
      {"{}", "", "", "", "", false},
      {"{ }", "Expected at least 6 key/values; got 0", "", "", "", false},
      {full, "", "10.0.0.1:57400", "CK", "", false},
      {R"({"dialoutServer":"auto"})", "", "", "", "auto", false},
      {R"({"dialoutServer":"ios","dest":"d","clientKeyFile":"/nonexistent","generateInterfaces":"true"})",
       "", "d", "", "ios", true},
      {R"({"dest":"d","username":"u","password":"","caCert":"a","clientCert":"b","clientKey":"c"})",
       "Key password in ST config is blank", "", "", "", false},
      {R"({"dest":"d","username":"u","password":"p","caCert":"a","clientCert":"b","x":"y"})",
       "Key clientKey/clientKeyFile in ST config is blank", "", "", "", false},
      {R"({"dest":"d","username":"u","password":"p","caCert":"a","clientCert":"b","clientKey":"c","generateInterfaces":"True"})",
       "", "d", "c", "", false},
      {R"({"dest":"d","username":"u","password":"p","caCert":"a","clientCert":"b","clientKey":"c","generateInterfaces":true})",
       "json: cannot unmarshal bool into Go value of type string", "", "", "", false},
      {R"({"dest":"d","username":"u","password":"p","caCert":"a","clientCert":"b","clientKey":"c","clientKeyFile":"/nonexistent/k"})",
       "open /nonexistent/k: No such file or directory", "", "", "", false},
      // TLS without a client certificate: the CA alone (neither certificate nor key).
      {R"({"dest":"d","username":"u","password":"p","caCert":"a","x":"1","y":"2"})", "", "d", "",
       "", false},
      {R"({"dest":"d","username":"u","password":"p","caCert":"a","clientKey":"c","x":"1"})",
       "Key clientCert/clientCertFile in ST config is blank", "", "", "", false},
      {R"({"dest":"d","username":"u","password":"p","clientCert":"b","clientKey":"c","x":"1"})",
       "Key caCert/caCertFile in ST config is blank", "", "", "", false},
      // Explicit plain text makes the material optional, and only the exact text "true" does.
      {R"({"dest":"d","username":"u","password":"p","plainText":"true","x":"1","y":"2"})", "", "d",
       "", "", false},
      {R"({"dest":"d","username":"u","password":"p","plainText":"yes","x":"1","y":"2"})",
       "Key caCert/caCertFile in ST config is blank", "", "", "", false},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]string", "", "", "",
       false},
      // The kind word of each other JSON type, as the decoding's messages name it.
      {R"("text")", "json: cannot unmarshal string into Go value of type map[string]string", "", "",
       "", false},
      {R"({"dest":1})", "json: cannot unmarshal number into Go value of type string", "", "", "",
       false},
      {R"({"dest":{}})", "json: cannot unmarshal object into Go value of type string", "", "", "",
       false},
  };
  for (const auto& c : cases) {
    auto r = GetSTCredentials(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->dest, c.dest) << c.text;
    EXPECT_EQ(r->clientKey, c.key) << c.text;
    EXPECT_EQ(r->dialoutServer, c.dialout) << c.text;
    EXPECT_EQ(r->generateInterfaces, c.gen) << c.text;
    EXPECT_EQ(r->plainText, c.text.find("\"plainText\":\"true\"") != std::string::npos);
  }
  EXPECT_FALSE(GetSTCredentials("{not json").ok());
  // A broken text never has a secret quoted back in its error.
  for (const char* bad :
       {R"({"dest":"d","password":"hunter2-secret)",
        R"({"dest":"d","password":"hunter2-secret" "x"})", "{\"password\":\"hunter2-secret\n\"}"}) {
    auto r = GetSTCredentials(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  }
}

TEST_F(STv1ConfigTest, FileKeyWinsOverInlineValue) {
  std::string text =
      R"({"dest":"d","username":"u","password":"p","caCert":"a","clientCert":"b","clientKey":"inline","clientKeyFile":")" +
      keyFile_ + R"("})";
  auto r = GetSTCredentials(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->clientKey, "KEY FROM FILE");
  EXPECT_EQ(r->caCert, "a");
  EXPECT_EQ(r->username, "u");
  EXPECT_EQ(r->password, "p");
}

}  // namespace
}  // namespace flx::telemetry
