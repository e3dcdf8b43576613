// Log-safe URLs and host:port addresses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace flx::runtime {

// The text with the secrets of every URL in it masked: the password of the user information
// ("scheme://user:xxxxx@host/...") and the value of every query parameter whose name looks like
// a password ("password", "passwd", "pwd", "token", "api_token", "secret", "key", "apikey", ...)
// ("...?db=a&token=xxxxx"). A URL begins at "://" and ends at a blank, a quote, "<", ">" or the
// scheme of the next URL, so comma-separated lists and messages that quote URLs are masked
// too. A text of one word without "://" is taken as a URL without a scheme. Anything else is
// returned unchanged.
std::string MaskURL(std::string_view text);

// Where the secrets MaskURL hides stand in the text: byte ranges [begin, end), in order (for
// masking in place, as in a process's own argument memory).
struct URLSecret {
  size_t begin = 0;
  size_t end = 0;
};
std::vector<URLSecret> URLSecrets(std::string_view text);
// The URL without its user information ("scheme://user:pass@host/x" -> "scheme://host/x");
// anything else unchanged.
std::string WithoutUserInfo(std::string_view url);

// The %-decoded text ("%41" -> "A"); an escape that is not two hex digits stays as it stands.
// With plusIsSpace, "+" is a blank (form encoding).
std::string PercentDecoded(std::string_view text, bool plusIsSpace = false);

// Whether the text holds a secret that MaskURL hides.
bool HoldsURLSecrets(std::string_view text);

// Flags whose values are URLs (or lists of them) that may carry secrets, and the environment
// variable that carries such a value to a child process: the child's command line shows the
// value masked, and the child's entry takes the variable, when set, in place of the flag.
struct SecretURLFlag {
  std::string_view flag;  // the flag's name, without the dash
  std::string_view env;
};
inline constexpr SecretURLFlag SECRET_URL_FLAGS[] = {
    {"servers", "FLX_SERVERS"},
    {"metrics", "FLX_METRICS"},
    {"tag_url", "FLX_TAG_URL"},
    {"api", "FLX_API"},
    {"device_stat_ssl_url", "FLX_DEVICE_STAT_SSL_URL"},
};
// The variable of a flag of SECRET_URL_FLAGS; empty for any other flag.
std::string_view SecretURLEnv(std::string_view flag);
// The value a child's command line gets for `flag`: `value` itself, or, when the flag is one of
// SECRET_URL_FLAGS and the value holds a secret, the value masked, with "VARIABLE=value"
// appended to `env`.
std::string ChildArgValue(std::string_view flag, const std::string& value,
                          std::vector<std::string>& env);

struct HostPort {
  std::string host;  // without the brackets of "[v6]:port"; empty for ":port"
  std::string port;  // may be empty ("host:")
};

// Splits "host:port", "[host]:port" or ":port". Refuses an address without a port separator,
// with a ":" in an unbracketed host, or with misplaced brackets; the error reads
// "address <address>: missing port in address" (or "too many colons in address", "missing ']'
// in address", "unexpected '[' in address", "unexpected ']' in address"). The port is not
// checked.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace flx::runtime
