// One HTTP request to the service's API with a body, for the uploads: a method, a URL, header
// lines and a body; a connect time-out and a time-out for the whole request; the outbound proxy
// set explicitly ("" when none, so the environment is never read); no redirect followed; the
// reply read to its end (bounded).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace flx::api {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string proxy;  // "" means direct
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds timeout{60000};  // the whole request
  size_t max_reply_bytes = 64u << 20;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// The answer of any status, or the transport error (its text names the masked URL).
runtime::Result<HttpReply> DoRequest(const HttpRequest& r);

// Whether a proxy setting parses as a URL (the error when it does not).
runtime::Error CheckProxyURL(const std::string& proxy);

}  // namespace flx::api
