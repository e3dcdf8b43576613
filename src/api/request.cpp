#include "api/request.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "api/api.h"
#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::api {
namespace {

bool lineSafe(const std::string& v) {
  return v.find_first_of("\r\n") == std::string::npos && v.find('\0') == std::string::npos;
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CurlWriteBody(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<CurlBody*>(user);
  size_t len = size * n;
  if (b->data.size() + len > b->limit) {
    b->too_long = true;
    return 0;  // makes libcurl fail the transfer
  }
  b->data.append(p, len);
  return len;
}

runtime::Error CheckProxyURL(const std::string& proxy) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), 0);
  if (uc != CURLUE_OK)
    return runtime::Errorf("parse %q: %s", runtime::MaskURL(proxy), curl_url_strerror(uc));
  return {};
}

runtime::Result<HttpReply> DoRequest(const HttpRequest& r) {
  CurlGlobalInit();
  const std::string masked = runtime::MaskURL(r.url);
  for (const std::string& h : r.headers)
    if (!lineSafe(h))
      return runtime::Errorf("invalid characters in a request header for %s", masked);
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return runtime::Errorf("cannot make an HTTP request handle for %s", masked);
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlBody sink{{}, r.max_reply_bytes};
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (r.method != "GET" || !r.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, r.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(r.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(r.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlWriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_slist* hdrs = nullptr;
  for (const std::string& line : r.headers) hdrs = curl_slist_append(hdrs, line.c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(hdrs, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (sink.too_long)
      return runtime::Errorf("%s %q: reply longer than %d bytes", r.method, masked,
                             r.max_reply_bytes);
    return runtime::Errorf("%s %q: %s", r.method, masked,
                           errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  HttpReply out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.data);
  return out;
}

}  // namespace flx::api
