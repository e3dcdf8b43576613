#include "proxy/http_proxy.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>

#include "runtime/format.h"
#include "runtime/log_limit.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::proxy {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using runtime::LOG_PREFIX;

namespace {

std::string unbracket(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// "host[:port]" of a URL's authority: the host without brackets and the port ("" when none).
bool splitAuthority(std::string_view a, std::string* host, std::string* port) {
  const bool portLess = a.starts_with('[') ? a.ends_with(']') : a.find(':') == a.npos;
  auto hp = runtime::SplitHostPort(portLess ? std::string(a) + ":" : std::string(a));
  if (!hp.ok()) return false;
  for (char c : hp->port)
    if (c < '0' || c > '9') return false;
  *host = std::move(hp->host);
  *port = std::move(hp->port);
  return !host->empty() || !port->empty();
}

// An absolute-form request target "http://authority/path": the authority and the origin form.
bool splitAbsolute(std::string_view target, std::string* authority, std::string* path) {
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || runtime::ToLower(target.substr(0, 7)) != scheme)
    return false;
  std::string_view rest = target.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  *authority = std::string(rest.substr(0, end));
  if (authority->find('@') != std::string::npos) return false;
  *path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!path->empty() && (*path)[0] == '?') *path = "/" + *path;
  return true;
}

void stripHopByHop(http::fields& f) {
  for (auto name : {http::field::connection, http::field::keep_alive,
                    http::field::proxy_authenticate, http::field::proxy_authorization,
                    http::field::te, http::field::trailer, http::field::upgrade})
    f.erase(name);
  f.erase("Proxy-Connection");
}

}  // namespace

bool ProxyDestination::AllowsTunnel(const std::string& h, const std::string& p) const {
  return !port.empty() && p == port && runtime::ToLower(unbracket(h)) == runtime::ToLower(host);
}

runtime::Result<ProxyDestination> ParseDestination(const std::string& servers) {
  size_t sep = servers.find("://");
  if (sep == std::string::npos || sep == 0)
    return runtime::Errorf("parse %q: missing scheme", runtime::MaskURL(servers));
  ProxyDestination d;
  const std::string scheme = runtime::ToLower(servers.substr(0, sep));
  std::string_view rest = std::string_view(servers).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (!splitAuthority(authority, &d.host, &d.port) || d.host.empty())
    return runtime::Errorf("parse %q: invalid host", runtime::MaskURL(servers));
  if (d.port.empty()) d.port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  d.shown = runtime::MaskURL(servers);
  return d;
}

struct ForwardProxy::Impl {
  runtime::Logger& log;
  ProxyDestination dest;
  ForwardProxyOptions opts;
  std::atomic<size_t> active{0};
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::atomic<bool> closed{false};
  // A failed accept (out of descriptors, a connection gone before it was taken) repeats at the
  // pace of the peers: the first of a minute, then the count.
  std::unique_ptr<runtime::LimitedLog> acceptErrors;

  Impl(runtime::Logger& l, ProxyDestination d, ForwardProxyOptions o)
      : log(l),
        dest(std::move(d)),
        opts(o),
        acceptErrors(runtime::NewLimitedLog(l, runtime::Level::Error)) {}
  void accept();
};

namespace {

using Impl = ForwardProxy::Impl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& px, tcp::socket s) : px_(px), client_(std::move(s)), upstream_(px.ioc) {
    px_.active++;
  }
  ~Session() { px_.active--; }

  void Start() {
    head_.emplace();
    head_->header_limit(uint32_t(px_.opts.maxHeader));
    head_->body_limit(px_.opts.maxBody);  // checked against Content-Length with the head
    client_.expires_after(px_.opts.headerTimeout);
    http::async_read_header(
        client_, buf_, *head_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

 private:
  void onHead(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return reply(http::status::payload_too_large, "Request body too large\n");
    if (ec == http::error::header_limit)
      return reply(http::status::request_header_fields_too_large, "Request header too large\n");
    if (ec) return;  // the peer went away, sent garbage or stalled: nothing to answer
    const auto& req = head_->get();
    version_ = req.version();
    const std::string_view target(req.target().data(), req.target().size());
    if (req.method() == http::verb::connect) {
      std::string host, port;
      if (!splitAuthority(target, &host, &port) || port.empty())
        return reply(http::status::bad_request, "Bad CONNECT target\n");
      if (!px_.dest.AllowsTunnel(host, port)) return refuse();
      return connectUpstream(host, port, true);
    }
    std::string authority, host, port;
    if (!splitAbsolute(target, &authority, &path_) || !splitAuthority(authority, &host, &port))
      return reply(http::status::bad_request,
                   "This is a proxy server. It serves requests for absolute http URLs and "
                   "CONNECT tunnels only.\n");
    if (!px_.dest.AllowsRequest(host)) return refuse();
    isHead_ = req.method() == http::verb::head;
    const bool expect = beast::iequals(req[http::field::expect], "100-continue");
    body_.emplace(std::move(*head_));
    body_->body_limit(px_.opts.maxBody);
    if (!expect) return readBody(host, port);
    // The whole body is read here before the server sees anything: the client may send it now.
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(client_, net::buffer(cont),
                     [self = shared_from_this(), host, port](beast::error_code ec, size_t) {
                       if (ec) return self->shutdown();
                       self->readBody(host, port);
                     });
  }

  void readBody(const std::string& host, const std::string& port) {
    client_.expires_after(px_.opts.idleTimeout);
    http::async_read(client_, buf_, *body_,
                     [self = shared_from_this(), host, port](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit)
                         return self->reply(http::status::payload_too_large,
                                            "Request body too large\n");
                       if (ec) return;
                       self->connectUpstream(host, port.empty() ? "80" : port, false);
                     });
  }

  void refuse() {
    reply(http::status::forbidden,
          runtime::Sprintf("Only allowed to access %s via this proxy\n", px_.dest.shown));
  }

  void reply(http::status st, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(st, version_ ? version_ : 11);
    res->set(http::field::content_type, "text/plain");
    res->body() = std::move(body);
    res->keep_alive(false);
    res->prepare_payload();
    client_.expires_after(px_.opts.idleTimeout);
    http::async_write(client_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->shutdown();
    });
  }

  void shutdown() {
    beast::error_code ignored;
    client_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    client_.close();
    upstream_.close();
  }

  void connectUpstream(const std::string& host, const std::string& port, bool tunnel) {
    auto resolver = std::make_shared<tcp::resolver>(px_.ioc);
    resolver->async_resolve(
        host, port,
        [self = shared_from_this(), resolver, tunnel](beast::error_code ec,
                                                      tcp::resolver::results_type results) {
          if (ec) return self->reply(http::status::bad_gateway, "Cannot resolve the server\n");
          self->upstream_.expires_after(self->px_.opts.connectTimeout);
          self->upstream_.async_connect(
              results, [self, tunnel](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return self->reply(http::status::bad_gateway, "Cannot reach the server\n");
                if (tunnel) return self->openTunnel();
                self->forwardRequest();
              });
        });
  }

  // ---- Tunnels ----
  void openTunnel() {
    static const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    client_.expires_after(px_.opts.idleTimeout);
    net::async_write(client_, net::buffer(ok),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->shutdown();
                       // Bytes the client sent behind its request head go first.
                       if (self->buf_.size() == 0) return self->startPumps();
                       self->upstream_.expires_after(self->px_.opts.idleTimeout);
                       net::async_write(self->upstream_, self->buf_.data(),
                                        [self](beast::error_code ec, size_t n) {
                                          if (ec) return self->shutdown();
                                          self->buf_.consume(n);
                                          self->startPumps();
                                        });
                     });
  }

  void startPumps() {
    pump(client_, upstream_, up_);
    pump(upstream_, client_, down_);
  }

  void pump(beast::tcp_stream& from, beast::tcp_stream& to, std::array<char, 16384>& b) {
    from.expires_after(px_.opts.idleTimeout);
    from.async_read_some(net::buffer(b), [self = shared_from_this(), &from, &to, &b](
                                             beast::error_code ec, size_t n) {
      if (ec) return self->shutdown();
      to.expires_after(self->px_.opts.idleTimeout);
      net::async_write(to, net::buffer(b.data(), n),
                       [self, &from, &to, &b](beast::error_code ec, size_t) {
                         if (ec) return self->shutdown();
                         self->pump(from, to, b);
                       });
    });
  }

  // ---- Plain requests ----
  void forwardRequest() {
    auto req = std::make_shared<http::request<http::string_body>>(body_->release());
    stripHopByHop(*req);
    req->erase(http::field::expect);
    req->target(path_);
    req->keep_alive(false);
    req->prepare_payload();
    upstream_.expires_after(px_.opts.idleTimeout);
    http::async_write(
        upstream_, *req, [self = shared_from_this(), req](beast::error_code ec, size_t) {
          if (ec) return self->reply(http::status::bad_gateway, "Cannot send to the server\n");
          self->readResponse();
        });
  }

  void readResponse() {
    res_.emplace();
    res_->header_limit(uint32_t(px_.opts.maxHeader) * 4);
    res_->body_limit(px_.opts.maxBody);
    if (isHead_) res_->skip(true);
    upstream_.expires_after(px_.opts.idleTimeout);
    http::async_read(upstream_, upbuf_, *res_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       // An interim answer (1xx) is followed by the real one.
                       if (!ec && self->res_->get().result_int() / 100 == 1 && self->interim_++ < 8)
                         return self->readResponse();
                       self->onResponse(ec);
                     });
  }

  void onResponse(beast::error_code ec) {
    if (ec) return reply(http::status::bad_gateway, "No answer from the server\n");
    auto res = std::make_shared<http::response<http::string_body>>(res_->release());
    stripHopByHop(*res);
    res->keep_alive(false);
    const unsigned code = res->result_int();
    if (!isHead_ && code >= 200 && code != 204 && code != 304) res->prepare_payload();
    client_.expires_after(px_.opts.idleTimeout);
    http::async_write(client_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->shutdown();
    });
  }

  Impl& px_;
  beast::tcp_stream client_, upstream_;
  beast::flat_buffer buf_, upbuf_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::optional<http::response_parser<http::string_body>> res_;
  std::array<char, 16384> up_{}, down_{};
  std::string path_;
  unsigned version_ = 11;
  bool isHead_ = false;
  int interim_ = 0;
};

}  // namespace

void ForwardProxy::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (closed.load() || ec == net::error::operation_aborted) return;
      acceptErrors->Logf(LOG_PREFIX, "%v", ec.message());
      // A lasting failure (no descriptor left) is tried again after a pause, not in a spin.
      auto pause = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
      pause->async_wait([this, pause](beast::error_code) {
        if (!closed.load()) accept();
      });
      return;
    } else if (active.load() >= opts.maxConns) {
      beast::error_code ignored;
      s.close(ignored);  // over the bound: closed at once
    } else {
      std::make_shared<Session>(*this, std::move(s))->Start();
    }
    accept();
  });
}

ForwardProxy::ForwardProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ForwardProxy::~ForwardProxy() { Close(); }

runtime::Result<std::unique_ptr<ForwardProxy>> ForwardProxy::Start(runtime::Logger& log,
                                                                   const std::string& listen,
                                                                   ProxyDestination dest,
                                                                   ForwardProxyOptions opts) {
  auto hp = runtime::SplitHostPort(listen);
  if (!hp.ok()) return hp.error();
  auto impl = std::make_unique<Impl>(log, std::move(dest), opts);
  beast::error_code ec;
  net::ip::address addr = hp->host.empty() ? net::ip::address(net::ip::address_v6::any())
                                           : net::ip::make_address(hp->host, ec);
  if (ec) return runtime::Errorf("listen tcp %s: %s", listen, ec.message());
  unsigned long port = 0;
  try {
    port = hp->port.empty() ? 0 : std::stoul(hp->port);
  } catch (...) {
    return runtime::Errorf("listen tcp %s: invalid port", listen);
  }
  if (port > 65535) return runtime::Errorf("listen tcp %s: invalid port", listen);
  tcp::endpoint ep(addr, uint16_t(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return runtime::Errorf("listen tcp %s: %s", listen, ec.message());
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<ForwardProxy>(new ForwardProxy(std::move(impl)));
}

int ForwardProxy::Port() const {
  if (!impl_) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

size_t ForwardProxy::ActiveConns() const { return impl_ ? impl_->active.load() : 0; }

void ForwardProxy::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  net::post(impl_->ioc, [i = impl_.get()] {
    beast::error_code ignored;
    i->acceptor.close(ignored);
  });
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Pending handlers (and with them every session and its sockets) go with the context.
  impl_.reset();
}

std::unique_ptr<ForwardProxy> RunForwardProxy(runtime::Logger& log, const std::string& proxyHttp,
                                              const std::string& servers,
                                              ForwardProxyOptions opts) {
  auto dest = ParseDestination(servers);
  if (!dest.ok()) {
    log.Errorf(LOG_PREFIX, "Can't parse as host: %v, halting proxy", runtime::MaskURL(servers));
    return nullptr;
  }
  log.Infof(LOG_PREFIX, "Starting forward proxy to %s, via %s", dest->shown, proxyHttp);
  auto p = ForwardProxy::Start(log, proxyHttp, std::move(dest.value()), opts);
  if (!p.ok()) {
    log.Errorf(LOG_PREFIX, "%v", p.error());
    return nullptr;
  }
  return std::move(p.value());
}

}  // namespace flx::proxy
