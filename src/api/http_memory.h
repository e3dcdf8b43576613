// An HTTP server of the bundled HTTP library serving bytes held in memory instead of a socket:
// the requests one connection would carry go through the server's own reading and routes, and
// what it would write back is collected. For tests and fuzz targets of the HTTP servers. Include
// it only where the library's header is included anyway (it is heavy).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace flx::api {

class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool AtEnd() const { return pos_ == in_.size(); }

  std::string out;  // what the server wrote

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Server: httplib::Server or a server derived from it, its routes set as for a socket.
template <class Server>
class MemoryServer : public Server {
 public:
  using Server::Server;
  // Serves the requests of `connection` in turn (at most maxRequests, as long as the server keeps
  // the connection) and returns everything answered.
  std::string Answer(std::string_view connection, int maxRequests = 8) {
    MemoryStream strm(connection);
    bool closed = false;
    for (int i = 0; i < maxRequests && !closed && !strm.AtEnd(); i++) {
      if (!this->process_request(strm, false, closed, nullptr)) break;
    }
    return std::move(strm.out);
  }
};

}  // namespace flx::api
