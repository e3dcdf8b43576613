#include "prefix/rpki_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/flock.h"
#include "runtime/format.h"
#include "runtime/http_client.h"
#include "runtime/read_file.h"
#include "runtime/url.h"

namespace flx::prefix::rpki {

namespace {

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The host of an http(s) URL (brackets of an IPv6 literal removed), lower-cased.
std::string hostOf(const std::string& url) {
  size_t s = url.find("://");
  if (s == std::string::npos) return "";
  s += 3;
  size_t e = url.find_first_of("/?#", s);
  std::string auth = url.substr(s, e == std::string::npos ? std::string::npos : e - s);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string host;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    host = auth.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return host;
}

bool loopbackIP(const char* ip) {
  uint8_t b[16];
  if (inet_pton(AF_INET, ip, b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, ip, b) == 1) {
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, one, 16) == 0) return true;
    return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

bool loopbackHost(const std::string& host) {
  return host == "localhost" || loopbackIP(host.c_str());
}

// What the head of an answer told.
struct Transfer {
  std::string statusLine;  // "404 Not Found"
  std::string etag;
  bool haveEtag = false;
  const std::string* storedEtag = nullptr;  // abort when the answer's tag equals it
  bool identical = false;
  long status = 0;
};

std::string trim(std::string s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  size_t i = s.find_first_not_of(" \t");
  return i == std::string::npos ? "" : s.substr(i);
}

// One header line of the answer; false ends the transfer.
bool onHeader(Transfer* t, std::string_view text) {
  std::string line(text);
  if (startsWith(line, "HTTP/")) {  // a new response (after a 100 Continue, for one)
    size_t sp = line.find(' ');
    t->statusLine = sp == std::string::npos ? "" : trim(line.substr(sp + 1));
    t->status = std::atol(t->statusLine.c_str());
    t->etag.clear();
    t->haveEtag = false;
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of the head: a 200 whose tag equals the stored one ends here, body unread.
    if (t->status == 200 && t->storedEtag && t->haveEtag && !t->etag.empty() &&
        t->etag == *t->storedEtag) {
      t->identical = true;
      return false;
    }
    return true;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos && colon == 4) {
    std::string name = line.substr(0, 4);
    for (auto& c : name) c = char(std::tolower(uint8_t(c)));
    if (name == "etag") {
      t->etag = trim(line.substr(colon + 1));
      t->haveEtag = true;
    }
  }
  return true;
}

}  // namespace

bool IsURL(const std::string& source) {
  return source.size() > 8 && (startsWith(source, "http://") || startsWith(source, "https://"));
}

runtime::Error CheckURL(const std::string& url) {
  if (startsWith(url, "https://")) return {};
  if (startsWith(url, "http://")) {
    if (loopbackHost(hostOf(url))) return {};
    return runtime::Errorf(
        "refusing %s: plain http is allowed to loopback only (use https, whose certificate is "
        "verified)",
        runtime::MaskURL(url));
  }
  return runtime::Errorf("refusing %s: not an http(s) URL", runtime::MaskURL(url));
}

Fetched Fetcher::get(const std::string& first) {
  Fetched f;
  std::string url = first;
  for (int hop = 0;; hop++) {
    if (runtime::Error e = CheckURL(url)) {
      f.err = e;
      return f;
    }
    const bool plain = startsWith(url, "http://");
    Transfer t;
    auto tag = etags_.find(first);
    if (tag != etags_.end()) t.storedEtag = &tag->second;
    runtime::http::Request r;
    r.url = url;
    r.headers = {"Accept: text/json"};
    // An empty stored tag is sent as an empty header (libcurl's form for one is "Name;").
    if (tag != etags_.end())
      r.headers.push_back(tag->second.empty() ? "If-None-Match;" : "If-None-Match: " + tag->second);
    r.user_agent = o_.userAgent;
    runtime::http::Transport& tr = r.transport;
    // Loopback is never reached through an outbound proxy; elsewhere the proxy environment
    // variables name it, as libcurl reads them.
    tr.proxy.reset();
    tr.no_proxy = loopbackHost(hostOf(url));
    tr.connect_timeout = o_.connectTimeout;
    tr.timeout = o_.transferTimeout;
    tr.stall_time = o_.stallTime;
    tr.keepalive = std::chrono::seconds(30);
    tr.ca_file = o_.caFile;
    r.max_reply_bytes = o_.maxBody;
    // Plain http reaches loopback only: checked on the address actually connected.
    if (plain)
      r.allow_peer = [](std::string_view ip) { return loopbackIP(std::string(ip).c_str()); };
    r.on_header = [&t](std::string_view line) { return onHeader(&t, line); };
    runtime::http::Reply reply = runtime::http::Do(r);
    if (t.identical) {
      f.kind = Fetched::IDENTICAL_ETAG;
      f.err = runtime::Errorf("File %s is identical according to Etag: %s", first, t.etag);
      return f;
    }
    if (reply.too_long) {
      f.err =
          runtime::Errorf("Get %q: body larger than %d bytes", runtime::MaskURL(url), o_.maxBody);
      return f;
    }
    if (reply.aborted && plain) {
      f.err = runtime::Errorf("Get %q: plain http reached an address that is not loopback",
                              runtime::MaskURL(url));
      return f;
    }
    if (!reply.ok()) {
      f.err = runtime::Errorf("Get %q: %s", runtime::MaskURL(url), reply.code_text);
      return f;
    }
    const long status = reply.status;
    if (status >= 300 && status < 400 && status != 304 && !reply.redirect_url.empty()) {
      if (hop + 1 > o_.maxRedirects) {
        f.err = runtime::Errorf("Get %q: stopped after %d redirects", runtime::MaskURL(first),
                                o_.maxRedirects);
        return f;
      }
      url = reply.redirect_url;
      continue;
    }
    if (status == 304) {
      f.kind = Fetched::NOT_MODIFIED;
      f.err = runtime::Errorf("HTTP 304 Not modified for %s", first);
      return f;
    }
    if (status != 200) {
      etags_.erase(first);
      std::string line = t.statusLine.empty() ? std::to_string(status) : t.statusLine;
      f.err = runtime::Errorf("HTTP %s", line);
      return f;
    }
    etags_[first] = t.etag;
    f.kind = Fetched::OK;
    f.bytes = std::move(reply.body);
    return f;
  }
}

Fetched Fetcher::Fetch(const std::string& source, const std::string& localPath, bool skipLocal) {
  Fetched f;
  if (!IsURL(source)) {
    if (runtime::Error e = runtime::ReadFile(source, &f.bytes)) {
      f.err = e;
      return f;
    }
    f.kind = Fetched::OK;
    return f;
  }
  if (!localPath.empty() && !skipLocal) {
    auto local = FetchFileFromLocal(localPath, o_.localFresh, *o_.clock);
    if (!local.ok()) {
      log_.Errorf(prefix_, "Cannot use local cache for web data %v", local.error());
    } else if (local.value()) {
      log_.Infof(prefix_, "Pulled rpki from Web via Cache");
      f.kind = Fetched::OK;
      f.bytes = std::move(*local.value());
      f.fromLocal = true;
      return f;
    }
  }
  f = get(source);
  if (f.kind != Fetched::OK) return f;
  if (!localPath.empty()) {
    if (runtime::Error e = WriteFileToLocal(localPath, f.bytes))
      log_.Errorf(prefix_, "Cannot write local cache for web data %s -> %v", localPath, e);
    else
      log_.Infof(prefix_, "Wrote rpki from Web to Cache");
  }
  return f;
}

runtime::Result<std::optional<std::string>> FetchFileFromLocal(const std::string& path,
                                                               std::chrono::minutes fresh,
                                                               runtime::Clock& clock) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto mtime = runtime::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (mtime + fresh < clock.Now()) return std::optional<std::string>();
  std::string data;
  runtime::Error err =
      runtime::WithLock(path + ".lock", [&] { return runtime::ReadFile(path, &data); });
  if (err) return err;
  return std::optional<std::string>(std::move(data));
}

runtime::Error WriteFileToLocal(const std::string& path, const std::string& bytes) {
  return runtime::WithLock(path + ".lock", [&]() -> runtime::Error {
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return runtime::Errorf("create %s: %s", tmp, runtime::ErrnoText(errno));
    auto fail = [&](const char* what) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return runtime::Errorf("%s %s: %s", what, tmp, runtime::ErrnoText(e));
    };
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write");
      off += size_t(n);
    }
    if (::fchmod(fd, 0644) != 0) return fail("chmod");
    if (::fsync(fd) != 0) return fail("fsync");
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return runtime::Errorf("close %s: %s", tmp, runtime::ErrnoText(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return runtime::Errorf("rename %s %s: %s", tmp, path, runtime::ErrnoText(e));
    }
    // The rename itself reaches the disk with the directory.
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (dir.empty()) dir = path.rfind('/') == 0 ? "/" : ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  });
}

}  // namespace flx::prefix::rpki
