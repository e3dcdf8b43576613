#include "runtime/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flx::runtime {
namespace {

TEST(MaskURL, HidesPasswordsAndSecretQueryValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // User information: the password goes, the user name stays.
      {"https://user:s3cret@tsdb.example/tsdb", "https://user:xxxxx@tsdb.example/tsdb"},
      {"http://user:pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"https://user:p@ss@host/path?q=1", "https://user:xxxxx@host/path?q=1"},
      {"https://a:b@h/flx?x=1", "https://a:xxxxx@h/flx?x=1"},
      {"http://user@h:8080/x", "http://user@h:8080/x"},
      {"http://host:8080/a@b", "http://host:8080/a@b"},
      {"udp://127.0.0.1:8089", "udp://127.0.0.1:8089"},
      {"http://127.0.0.1:8080/flx", "http://127.0.0.1:8080/flx"},
      // Password-like query values, any case, the fragment kept.
      {"https://h/tsdb?db=a&password=p1&api_token=t#f",
       "https://h/tsdb?db=a&password=xxxxx&api_token=xxxxx#f"},
      {"http://a:b@h?Passwd=z", "http://a:xxxxx@h?Passwd=xxxxx"},
      {"https://h/?pass=1&pwd=2&secret=3&key=4&apikey=5&api_key=6&user=me&token",
       "https://h/?pass=xxxxx&pwd=xxxxx&secret=xxxxx&key=xxxxx&apikey=xxxxx&api_key=xxxxx&user=me&"
       "token"},
      // URLs inside a message, in a comma-separated list, inside another URL.
      {"Failed to connect to proxy http://u:p@h:1 after 0 ms",
       "Failed to connect to proxy http://u:xxxxx@h:1 after 0 ms"},
      {"Post \"https://h/x?token=abc&a=1\": EOF", "Post \"https://h/x?token=xxxxx&a=1\": EOF"},
      {"https://u:pw@h/x,http://h2,http://v@h3", "https://u:xxxxx@h/x,http://h2,http://v@h3"},
      {"https://u:pw@h,tsdb+http://v:x@h3", "https://u:xxxxx@h,tsdb+http://v:xxxxx@h3"},
      {"http://h/?next=http://u:p@x/", "http://h/?next=http://u:xxxxx@x/"},
      // Without "://": one word is a URL without a scheme, anything else is left alone.
      {"u:pw@h:8080/api", "u:xxxxx@h:8080/api"},
      {"192.0.2.10:4242", "192.0.2.10:4242"},
      {"not a url", "not a url"},
      {"a b:c@d", "a b:c@d"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.in), c.want) << c.in;
}

TEST(MaskURL, SecretRangesForMaskingInPlace) {
  const std::string text = "-servers=https://u:pw@h/x?token=t1&a=1,http://v:@h2?key=";
  std::vector<std::string> got;
  for (const URLSecret& s : URLSecrets(text)) {
    ASSERT_LE(s.begin, s.end);
    ASSERT_LE(s.end, text.size());
    got.push_back(text.substr(s.begin, s.end - s.begin));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"pw", "t1", "", ""}));
  EXPECT_TRUE(URLSecrets("http://h/x?a=1").empty());
}

TEST(SplitHostPort, SplitsOrRefusesAddresses) {
  struct Case {
    std::string in;
    std::string host, port;  // when why is empty
    std::string why;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"[fe80::1%lo]:0", "fe80::1%lo", "0", ""},
      {":9996", "", "9996", ""},
      {"host:", "host", "", ""},
      {"[::1]:", "::1", "", ""},
      {"", "", "", "missing port in address"},
      {"127.0.0.1", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b]:80", "", "", "unexpected '[' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
      {"ab]:80", "", "", "unexpected ']' in address"},
      {"[a]:8]0", "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (c.why.empty()) {
      ASSERT_TRUE(hp.ok()) << hp.error().message();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp.ok());
      EXPECT_EQ(hp.error().message(), "address " + c.in + ": " + c.why);
    }
  }
}

}  // namespace
}  // namespace flx::runtime
