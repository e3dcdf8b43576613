#include "active/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/dial.h"
#include "runtime/format.h"

namespace flx::active {

namespace {

std::string sysErr(const char* op, int e) { return runtime::Sprintf("%s: %s", op, strerror(e)); }
runtime::Error endOfStream() { return runtime::Error(runtime::ErrorKind::EndOfStream, "EOF"); }
runtime::Error readTimedOut() {
  return runtime::Error(runtime::ErrorKind::TimedOut, "read: i/o timeout");
}

std::string sslErr() {
  unsigned long e = ERR_get_error();
  if (!e) return "tls: handshake failed";
  char b[256];
  ERR_error_string_n(e, b, sizeof b);
  ERR_clear_error();
  return b;
}

// Waits until fd is ready for the direction SSL asks, within the deadline.
bool waitSSL(int fd, int want, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, short(want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, int(left.count())) > 0;
}

}  // namespace

std::string AddrText(const sockaddr_storage& sa) {
  char h[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &s->sin_addr, h, sizeof h);
    return runtime::Sprintf("%s:%d", h, ntohs(s->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &s->sin6_addr, h, sizeof h);
    return runtime::Sprintf("[%s]:%d", h, ntohs(s->sin6_port));
  }
  return "";
}

std::optional<Addr> HostAddr(std::string_view hp) {
  std::string_view host = hp;
  size_t c = hp.rfind(':');
  if (c != std::string_view::npos) host = hp.substr(0, c);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h(host);
  Addr a;
  if (inet_pton(AF_INET, h.c_str(), a.bytes) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, h.c_str(), a.bytes) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a.bytes, mapped, 12) == 0) {
      memmove(a.bytes, a.bytes + 12, 4);
      memset(a.bytes + 4, 0, 12);
      a.v4 = true;
    }
    return a;
  }
  return std::nullopt;
}

runtime::Result<sockaddr_storage> Resolve(std::string_view hp, int socktype, socklen_t* len) {
  size_t c = hp.rfind(':');
  if (c == std::string_view::npos)
    return runtime::Errorf("address %s: missing port in address", hp);
  std::string host(hp.substr(0, c)), port(hp.substr(c + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) return runtime::Errorf("lookup %s: %s", hp, gai_strerror(rc));
  sockaddr_storage ss{};
  memcpy(&ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return ss;
}

Conn::Conn(int fd, bool udp) : fd_(fd), udp_(udp) { names(); }

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

void Conn::names() {
  sockaddr_storage sa{};
  socklen_t l = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l) == 0) local_ = AddrText(sa);
  l = sizeof sa;
  sa = {};
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &l) == 0) remote_ = AddrText(sa);
}

runtime::Result<size_t> Conn::Read(uint8_t* p, size_t n) {
  for (;;) {
    if (ssl_) {
      int r = SSL_read(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return size_t(r);
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return endOfStream();
      if (e == SSL_ERROR_SYSCALL && errno == 0) return endOfStream();
      if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
        return readTimedOut();
      return runtime::Error("read: " + sslErr());
    }
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r > 0 || (r == 0 && udp_)) return size_t(r);
    if (r == 0) return endOfStream();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return readTimedOut();
    return runtime::Error(sysErr("read", errno));
  }
}

runtime::Result<size_t> Conn::Write(const uint8_t* p, size_t n) {
  if (shut_.load(std::memory_order_relaxed))
    return runtime::Error("write: use of closed network connection");
  for (;;) {
    if (ssl_) {
      int r = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return size_t(r);
      return runtime::Error("write: " + sslErr());
    }
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    return runtime::Error(sysErr("write", errno));
  }
}

runtime::Error Conn::WriteAll(std::string_view data) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    auto n = Write(p, left);
    if (!n.ok()) return n.error();
    p += n.value();
    left -= n.value();
  }
  return {};
}

void Conn::SetReadTimeout(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Conn::Shutdown() {
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

runtime::Error Conn::StartTLSClient(const std::string& serverName, const std::string& caFile,
                                    std::chrono::milliseconds timeout) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return runtime::Error("tls: " + sslErr());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return runtime::Errorf("tls: cannot load the trusted certificates %s: %s", caFile, sslErr());
  }
  ssl_ = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  if (!ssl_) return runtime::Error("tls: " + sslErr());
  SSL_set_fd(ssl_, fd_);
  // The name or address the certificate must name.
  Addr unused;
  (void)unused;
  in6_addr a6;
  in_addr a4;
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl_);
  if (inet_pton(AF_INET, serverName.c_str(), &a4) == 1 ||
      inet_pton(AF_INET6, serverName.c_str(), &a6) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(vp, serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int e = SSL_get_error(ssl_, r);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waitSSL(fd_, e, deadline))
      continue;
    long v = SSL_get_verify_result(ssl_);
    std::string why = v != X509_V_OK ? runtime::Sprintf("tls: failed to verify certificate: %s",
                                                        X509_verify_cert_error_string(v))
                                     : "tls: " + sslErr();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return runtime::Error(why);
  }
  return {};
}

runtime::Error Conn::StartTLSServer(ssl_ctx_st* ctx, std::chrono::milliseconds timeout) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) return runtime::Error("tls: " + sslErr());
  SSL_set_fd(ssl_, fd_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int r = SSL_accept(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waitSSL(fd_, e, deadline))
      continue;
    std::string why = "tls: " + sslErr();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return runtime::Error(why);
  }
}

runtime::Result<std::shared_ptr<Conn>> DialConn(std::string_view network, std::string_view hp,
                                                std::chrono::milliseconds timeout) {
  const bool udp = network == "udp";
  socklen_t len = 0;
  auto sa = Resolve(hp, udp ? SOCK_DGRAM : SOCK_STREAM, &len);
  if (!sa.ok()) return runtime::Errorf("dial %s %s: %v", network, hp, sa.error());
  auto fd = runtime::Dial(reinterpret_cast<const sockaddr*>(&sa.value()), len,
                          udp ? SOCK_DGRAM : SOCK_STREAM, timeout);
  if (!fd.ok()) return fd.error();
  return std::make_shared<Conn>(fd.value().release(), udp);
}

runtime::Result<std::shared_ptr<ssl_ctx_st>> ServerTLSContext(const std::string& certFile,
                                                              const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return runtime::Error("tls: " + sslErr());
  std::shared_ptr<ssl_ctx_st> p(ctx, SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return runtime::Errorf("open %s: %s", certFile, sslErr());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return runtime::Errorf("open %s: %s", keyFile, sslErr());
  return p;
}

}  // namespace flx::active
