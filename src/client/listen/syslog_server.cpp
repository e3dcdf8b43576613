#include "client/listen/syslog_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/listen/local_addr.h"
#include "runtime/format.h"

namespace flx::client::listen {

runtime::Error SyslogServer::ListenUDP(const std::string& addr) {
  auto fd = runtime::ReusableListenPacket("udp", addr);
  if (!fd.ok()) return fd.error();
  udp_ = std::move(*fd);
  return {};
}

runtime::Error SyslogServer::ListenTCP(const std::string& addr) {
  auto fd = runtime::ReusableListener("tcp", addr);
  if (!fd.ok()) return fd.error();
  tcp_ = std::move(*fd);
  return {};
}

runtime::Error SyslogServer::Boot() {
  if (thread_.joinable()) return runtime::Error("syslog: server already booted");
  if (!udp_.valid() && !tcp_.valid()) return runtime::Error("syslog: no socket to serve");
  wake_ = runtime::OwnedFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return runtime::Errorf("eventfd: %s", std::strerror(errno));
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  return {};
}

void SyslogServer::Kill() {
  if (thread_.joinable()) {
    thread_.request_stop();
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  conns_.clear();
  udp_.reset();
  tcp_.reset();
}

void SyslogServer::deliver(std::string_view msg, const std::string& client) {
  runtime::Result<SyslogParts> parts = ParseSyslog(msg, client);
  if (!parts.ok()) {
    parseErrors_.fetch_add(1);
    if (onError_) onError_(client, parts.error());
    return;
  }
  if (handler_) handler_(std::move(*parts));
}

void SyslogServer::serve(std::stop_token st) {
  std::vector<char> buf(65536);
  while (!st.stop_requested()) {
    std::vector<pollfd> fds;
    fds.push_back({wake_.get(), POLLIN, 0});
    if (udp_.valid()) fds.push_back({udp_.get(), POLLIN, 0});
    if (tcp_.valid() && conns_.size() < MAX_CONNECTIONS) fds.push_back({tcp_.get(), POLLIN, 0});
    const size_t first = fds.size();
    for (const conn& c : conns_) fds.push_back({c.fd.get(), POLLIN, 0});
    int n = poll(fds.data(), fds.size(), 500);
    if (n <= 0) continue;
    if (fds[0].revents) break;
    for (size_t i = 1; i < first; i++) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      if (fds[i].fd == udp_.get()) {
        // A handful of datagrams per turn so TCP peers are served too.
        for (int k = 0; k < 64; k++) {
          sockaddr_storage from{};
          socklen_t flen = sizeof from;
          ssize_t r = recvfrom(udp_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &flen);
          if (r < 0) break;
          deliver(std::string_view(buf.data(), static_cast<size_t>(r)),
                  PeerOf(reinterpret_cast<sockaddr*>(&from), flen).String());
        }
      } else if (fds[i].fd == tcp_.get()) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        int cfd = accept4(tcp_.get(), reinterpret_cast<sockaddr*>(&from), &flen,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd >= 0) {
          conns_.push_back(conn{runtime::OwnedFd(cfd),
                                PeerOf(reinterpret_cast<sockaddr*>(&from), flen).String(),
                                SyslogFramer()});
        }
      }
    }
    // Read the connections; drop closed and broken ones.
    std::vector<bool> drop(conns_.size(), false);
    for (size_t i = first; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      conn& c = conns_[i - first];
      ssize_t r = recv(c.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        drop[i - first] = true;
        continue;
      }
      if (r < 0) continue;
      c.framer.Feed(std::string_view(buf.data(), static_cast<size_t>(r)));
      // Bounded: the framer yields at most one message per byte fed.
      while (std::optional<std::string> m = c.framer.Next()) deliver(*m, c.client);
      if (c.framer.Broken()) {
        parseErrors_.fetch_add(1);
        if (onError_) onError_(c.client, runtime::Error("syslog: broken octet-counted framing"));
        drop[i - first] = true;
      }
    }
    for (size_t i = conns_.size(); i-- > 0;) {
      if (drop[i]) conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace flx::client::listen
