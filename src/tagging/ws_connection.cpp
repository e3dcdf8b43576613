#include "tagging/ws_connection.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>

#include "runtime/format.h"

namespace flx::tagging {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsConnection::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::atomic<int> fd{-1};
  std::atomic<bool> ended{false};  // the read loop is over: posted writes would never run
};

namespace {

struct ParsedURL {
  std::string host, port, target;
};

runtime::Result<ParsedURL> parseURL(const std::string& url) {
  constexpr std::string_view scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    return runtime::Errorf("malformed ws URL %q: scheme must be ws", url);
  }
  std::string rest = url.substr(scheme.size());
  ParsedURL p;
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (p.target[0] == '?') p.target = "/" + p.target;
  if (authority.empty()) return runtime::Errorf("malformed ws URL %q: no host", url);
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return runtime::Errorf("malformed ws URL %q", url);
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return runtime::Errorf("malformed ws URL %q", url);
      p.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) p.port = authority.substr(colon + 1);
  }
  if (p.port.empty()) p.port = "80";
  return p;
}

// Runs the io_context until the operation's handler ran or the time-out passed; a time-out
// cancels the socket's operations (the handler then sees operation_aborted).
template <typename Done>
bool runFor(asio::io_context& ioc, std::chrono::milliseconds timeout, Done&& done) {
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (ioc.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return true;
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

runtime::Result<std::shared_ptr<WsConnection>> WsConnection::Dial(const std::string& url,
                                                                  std::chrono::milliseconds timeout,
                                                                  size_t readMax) {
  auto parsed = parseURL(url);
  if (!parsed.ok()) return parsed.error();
  const ParsedURL& u = parsed.value();
  auto impl = std::make_unique<Impl>();
  Impl& im = *impl;

  // Resolve.
  tcp::resolver resolver(im.ioc);
  bool resolved = false;
  beast::error_code ec;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    resolved = true;
  });
  if (!runFor(im.ioc, timeout, [&] { return resolved; })) {
    resolver.cancel();
    runFor(im.ioc, std::chrono::seconds(1), [&] { return resolved; });
    return runtime::Errorf("dial tcp %s:%s: i/o timeout", u.host, u.port);
  }
  if (ec) return runtime::Errorf("dial tcp %s:%s: %s", u.host, u.port, ec.message());

  // Connect (tcp_stream's own time-out closes the socket when it passes).
  auto& stream = beast::get_lowest_layer(im.ws);
  stream.expires_after(timeout);
  bool connected = false;
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    connected = true;
  });
  im.ioc.restart();
  while (!connected && im.ioc.run_one() > 0) {
  }
  if (ec) {
    if (ec == beast::error::timeout) {
      return runtime::Errorf("dial tcp %s:%s: i/o timeout", u.host, u.port);
    }
    return runtime::Errorf("dial tcp %s:%s: %s", u.host, u.port, ec.message());
  }
  stream.expires_never();
  im.fd.store(stream.socket().native_handle());

  // Handshake: the websocket stream's own time-out; no idle time-out afterwards (the service may
  // stay silent for long), no pings of our own.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  im.ws.set_option(t);
  im.ws.read_message_max(readMax);
  im.ws.binary(true);
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  host += ":" + u.port;
  bool shook = false;
  im.ws.async_handshake(host, u.target, [&](beast::error_code e) {
    ec = e;
    shook = true;
  });
  im.ioc.restart();
  while (!shook && im.ioc.run_one() > 0) {
  }
  if (ec) {
    if (ec == beast::error::timeout) return runtime::Error("websocket: handshake timed out");
    return runtime::Errorf("websocket: bad handshake: %s", ec.message());
  }
  return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

WsConnection::ReadEnd WsConnection::ReadLoop(const std::function<void(std::string&&)>& onMessage) {
  Impl& im = *impl_;
  ReadEnd end;
  beast::flat_buffer buf;
  bool done = false;
  std::function<void()> readNext;
  readNext = [&] {
    im.ws.async_read(buf, [&](beast::error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          const websocket::close_reason& r = im.ws.reason();
          end.normalClosure = r.code == websocket::close_code::normal;
          end.err =
              runtime::Errorf("websocket: close %d%s%s", int(r.code), r.reason.empty() ? "" : ": ",
                              std::string(r.reason.data(), r.reason.size()));
        } else {
          end.err = runtime::Error(ec.message());
        }
        done = true;
        return;
      }
      std::string msg(static_cast<const char*>(buf.cdata().data()), buf.size());
      buf.consume(buf.size());
      onMessage(std::move(msg));
      readNext();
    });
  };
  im.ioc.restart();
  readNext();
  while (!done && im.ioc.run_one() > 0) {
  }
  im.ended.store(true);
  // Handlers of writes posted meanwhile run now and see the loop ended.
  im.ioc.poll();
  return end;
}

runtime::Error WsConnection::Write(std::string_view bytes, std::stop_token st) {
  Impl& im = *impl_;
  if (im.ended.load()) return runtime::Error("websocket: connection closed");
  auto result = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> f = result->get_future();
  auto data = std::make_shared<std::string>(bytes);
  asio::post(im.ioc, [&im, data, result] {
    if (im.ended.load()) {
      result->set_value(asio::error::operation_aborted);
      return;
    }
    im.ws.async_write(asio::buffer(*data),
                      [data, result](beast::error_code ec, size_t) { result->set_value(ec); });
  });
  while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (st.stop_requested() || im.ended.load()) {
      return runtime::Error("websocket: connection closed");
    }
  }
  beast::error_code ec = f.get();
  if (ec) return runtime::Error(ec.message());
  return {};
}

void WsConnection::Close() {
  int fd = impl_->fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace flx::tagging
