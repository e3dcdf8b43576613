#include "runtime/http_client.h"

#include <mutex>

#include "runtime/format.h"
#include "runtime/http_curl.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::runtime::http {
namespace {

long millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

// What the callbacks of one transfer share.
struct Transfer {
  const Request* r = nullptr;
  Reply* reply = nullptr;
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->r->keep_body) return len;
  if (t->reply->body.size() + len > t->r->max_reply_bytes) {
    t->reply->too_long = true;
    return 0;  // makes libcurl fail the transfer
  }
  t->reply->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->r->on_header(std::string_view(p, len))) return len;
  t->reply->aborted = true;
  return 0;
}

int onPrereq(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->r->allow_peer(primary_ip ? primary_ip : "")) return CURL_PREREQFUNC_OK;
  t->reply->aborted = true;
  return CURL_PREREQFUNC_ABORT;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->r->cancel()) return 0;
  t->reply->aborted = true;
  return 1;
}

std::vector<std::string> certificates(CURL* h) {
  std::vector<std::string> out;
  curl_certinfo* info = nullptr;
  curl_easy_getinfo(h, CURLINFO_CERTINFO, &info);
  if (!info) return out;
  for (int i = 0; i < info->num_of_certs; ++i) {
    std::string pem;
    bool any = false;
    for (curl_slist* f = info->certinfo[i]; f; f = f->next) {
      if (std::string_view(f->data).starts_with("Cert:")) {
        any = true;
        pem += f->data + 5;
        if (pem.empty() || pem.back() != '\n') pem += '\n';
      }
    }
    if (any) out.push_back(std::move(pem));
  }
  return out;
}

// One request on a handle that holds no request settings of an earlier one.
Reply perform(CURL* h, const Request& r) {
  Reply reply;
  Transfer t{&r, &reply};
  Configure(h, r.transport);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  bool sends_body = true;
  if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    sends_body = false;
  } else if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  curl_slist* hdrs = nullptr;
  for (const std::string& line : r.headers) hdrs = curl_slist_append(hdrs, line.c_str());
  if (sends_body) hdrs = curl_slist_append(hdrs, "Expect:");  // never waits for a 100 Continue
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(hdrs, curl_slist_free_all);
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (!r.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, r.user_agent.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (r.on_header) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  }
  if (r.allow_peer) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
  if (r.cancel) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  if (r.cert_info) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) {
    reply.failure = FailureText(rc, errbuf);
    reply.code_text = curl_easy_strerror(rc);
  }
  if (reply.status >= 300 && reply.status < 400) {
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) reply.redirect_url = loc;
  }
  const char* scheme = nullptr;
  curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
  if (scheme) reply.scheme = ToLower(scheme);
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK)
    reply.retry_after = static_cast<long>(retry_after);
  if (r.cert_info && rc == CURLE_OK && reply.scheme == "https")
    reply.certificates = certificates(h);
  // The handle may be kept: nothing of it points at this frame any more.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  return reply;
}

Reply noHandle() {
  Reply r;
  r.failure = r.code_text = "cannot make an HTTP request handle";
  return r;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void Configure(CURL* h, const Transport& t) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (t.proxy) curl_easy_setopt(h, CURLOPT_PROXY, t.proxy->c_str());
  if (t.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.max_redirects > 0 ? 1L : 0L);
  if (t.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(t.max_redirects));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (t.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(t.connect_timeout));
  if (t.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(t.timeout));
  if (t.stall_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.stall_time.count()));
  }
  if (t.keepalive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(t.keepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(t.keepalive.count()));
  }
  if (t.max_conn_age.count() > 0)
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(t.max_conn_age.count()));
  if (!t.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.ca_file.c_str());
  if (t.clear_ca_path) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (!t.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, t.cert_file.c_str());
  if (!t.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, t.key_file.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, t.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, t.verify ? 2L : 0L);
  if (t.http11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (t.upload_buffer > 0) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, t.upload_buffer);
}

std::string FailureText(CURLcode rc, const char* errbuf) {
  return MaskURL(errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

Reply Do(const Request& r) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return noHandle();
  return perform(h.get(), r);
}

Error RequestError(std::string_view verb, std::string_view url, const Reply& reply) {
  return Errorf("%s %q: %s", verb, MaskURL(url), reply.failure);
}

HttpClient::HttpClient() {
  GlobalInit();
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Reply HttpClient::Do(const Request& r) {
  if (!handle_) return noHandle();
  CURL* h = static_cast<CURL*>(handle_);
  curl_easy_reset(h);  // keeps the handle's connections
  return perform(h, r);
}

Result<URLParts> ParseURL(std::string_view url, URLOptions o) {
  GlobalInit();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return Errorf("parse %q: out of memory", MaskURL(url));
  unsigned int flags = 0;
  if (o.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  if (o.guess_scheme) flags |= CURLU_GUESS_SCHEME;
  const std::string s(url);
  const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), flags);
  if (uc != CURLUE_OK) return Errorf("parse %q: %s", MaskURL(url), curl_url_strerror(uc));
  URLParts out;
  for (auto [part, to] : {std::pair{CURLUPART_SCHEME, &out.scheme}, {CURLUPART_HOST, &out.host}}) {
    char* p = nullptr;
    if (curl_url_get(u.get(), part, &p, 0) == CURLUE_OK && p) *to = p;
    curl_free(p);
  }
  return out;
}

bool IsHTTPS(std::string_view url) {
  auto parts = ParseURL(url, {.any_scheme = true});
  return parts.ok() && ToLower(parts->scheme) == "https";
}

bool HeaderSafe(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace flx::runtime::http
