#include "tagging/ws_connection.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::tagging {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Rewrites the opcode of every text frame the server sends to binary as the bytes pass, so that
// the websocket layer takes a text message's bytes as they are: the service's messages are
// protobuf bytes whichever frame type carries them, and no UTF-8 check may end the connection.
// It follows the byte stream: first the handshake's HTTP response (up to its empty line), then
// frame headers and the payloads they announce. Continuation frames keep their opcode (the
// message's type is its first frame's).
class TextAsBinaryFilter {
 public:
  template <typename Buffers>
  void Pass(const Buffers& buffers, size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      const size_t len = std::min(n, b.size());
      pass(static_cast<unsigned char*>(b.data()), len);
      n -= len;
    }
  }

 private:
  void pass(unsigned char* p, size_t len) {
    size_t i = 0;
    while (i < len) {
      switch (state_) {
        case State::Http:
          last4_ = last4_ << 8 | p[i++];
          if (last4_ == 0x0D0A0D0A) startHeader();
          break;
        case State::Header: {
          unsigned char& c = p[i++];
          if (have_ == 0 && (c & 0x0F) == 0x1) c = (c & 0xF0) | 0x2;
          head_[have_++] = c;
          if (have_ == 2) {
            const unsigned len7 = head_[1] & 0x7F;
            need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
          }
          if (have_ >= 2 && have_ == need_) {
            uint64_t payload = head_[1] & 0x7F;
            if (payload >= 126) {
              const size_t ext = payload == 126 ? 2 : 8;
              payload = 0;
              for (size_t k = 0; k < ext; k++) payload = payload << 8 | head_[2 + k];
            }
            if (payload == 0) {
              startHeader();
            } else {
              remaining_ = payload;
              state_ = State::Payload;
            }
          }
          break;
        }
        case State::Payload: {
          const uint64_t skip = std::min<uint64_t>(remaining_, len - i);
          i += size_t(skip);
          remaining_ -= skip;
          if (remaining_ == 0) startHeader();
          break;
        }
      }
    }
  }
  void startHeader() {
    state_ = State::Header;
    have_ = 0;
    need_ = 2;
  }

  enum class State { Http, Header, Payload };
  State state_ = State::Http;
  uint32_t last4_ = 0;
  unsigned char head_[14] = {};
  size_t have_ = 0, need_ = 2;
  uint64_t remaining_ = 0;
};

// The TCP stream under the websocket layer, with the filter above on what it reads.
class TextAsBinaryStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit TextAsBinaryStream(asio::io_context& ioc) : next_(ioc) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }
  const beast::tcp_stream& next_layer() const { return next_; }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, size_t)>(
        [this](auto h, const Buffers& b) {
          next_.async_read_some(
              b, [this, b, h = std::move(h)](beast::error_code ec, size_t n) mutable {
                filter_.Pass(b, n);
                std::move(h)(ec, n);
              });
        },
        handler, buffers);
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  beast::tcp_stream next_;
  TextAsBinaryFilter filter_;
};

// What the websocket layer calls to end the stream after a close or a failure (the socket's).
template <typename Handler>
void async_teardown(beast::role_type role, TextAsBinaryStream& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

struct WsConnection::Impl {
  asio::io_context ioc;
  websocket::stream<TextAsBinaryStream> ws{ioc};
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
    return runtime::Errorf("malformed ws URL %q: scheme must be ws", runtime::MaskURL(url));
  }
  std::string rest = url.substr(scheme.size());
  ParsedURL p;
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (p.target[0] == '?') p.target = "/" + p.target;
  // User information is not part of the address dialled (and may hold a password).
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) {
    return runtime::Errorf("malformed ws URL %q: no host", runtime::MaskURL(url));
  }
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      return runtime::Errorf("malformed ws URL %q", runtime::MaskURL(url));
    }
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        return runtime::Errorf("malformed ws URL %q", runtime::MaskURL(url));
      }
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

WsConnection::ReadEnd WsConnection::ReadLoop(const std::function<void(std::string&&)>& onMessage,
                                             const ReadWatch& watch) {
  Impl& im = *impl_;
  ReadEnd end;
  // A message is gathered in its own string from reads of at most a chunk each, and handed over
  // whole: nothing of a large message stays with the connection once it is handed over.
  std::string chunk(READ_CHUNK, '\0');
  std::string msg;
  bool done = false;
  // Since when the connection has waited for bytes that are due: while a message is partly
  // read, or while an answer is awaited; none while nothing is due (an idle service is fine).
  std::optional<std::chrono::steady_clock::time_point> dueSince;
  asio::steady_timer timer(im.ioc);
  const bool watching = watch.stallTimeout.count() > 0;
  const auto tick = std::max(std::chrono::milliseconds(10),
                             std::min(std::chrono::milliseconds(250), watch.stallTimeout / 4));
  std::function<void()> readNext;
  readNext = [&] {
    im.ws.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, size_t n) {
      if (ec) {
        if (ec == websocket::error::closed) {
          const websocket::close_reason& r = im.ws.reason();
          end.normalClosure = r.code == websocket::close_code::normal;
          end.err =
              runtime::Errorf("websocket: close %d%s%s", int(r.code), r.reason.empty() ? "" : ": ",
                              std::string(r.reason.data(), r.reason.size()));
        } else if (end.stalled) {
          end.err = runtime::Errorf(
              "no read progress for %s",
              runtime::GoDuration(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(watch.stallTimeout)
                      .count()));
        } else {
          end.err = runtime::Error(ec.message());
        }
        done = true;
        timer.cancel();
        return;
      }
      if (!im.ws.is_message_done()) {
        // The rest of the frame is known from its header: the message's string gets the room
        // it needs at once, rather than doubling as it grows (a message of 130 MiB grown by
        // appends would hold 256 MiB). A message in many frames grows frame by frame.
        const size_t want = msg.size() + n + im.ws.read_size_hint(1);
        if (want > msg.capacity()) msg.reserve(want);
      }
      msg.append(chunk.data(), n);
      if (im.ws.is_message_done()) {
        dueSince.reset();
        // A message in many frames may have grown past its length: it holds what it needs.
        if (msg.capacity() - msg.size() > READ_CHUNK) msg.shrink_to_fit();
        onMessage(std::move(msg));
        msg = std::string();
      } else {
        dueSince = std::chrono::steady_clock::now();
      }
      readNext();
    });
  };
  std::function<void()> watchNext;
  watchNext = [&] {
    timer.expires_after(tick);
    timer.async_wait([&](beast::error_code ec) {
      if (ec || done) return;
      const auto now = std::chrono::steady_clock::now();
      if (!dueSince && watch.awaitingAnswer && watch.awaitingAnswer()) dueSince = now;
      if (dueSince && now - *dueSince >= watch.stallTimeout) {
        end.stalled = true;
        Close();  // the pending read fails and ends the loop
        return;
      }
      watchNext();
    });
  };
  im.ioc.restart();
  readNext();
  if (watching) watchNext();
  while (!done && im.ioc.run_one() > 0) {
  }
  im.ended.store(true);
  // Handlers of writes posted meanwhile (and the watch's last wait) run now and see the loop
  // ended.
  timer.cancel();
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
