#include "proxy/tcprec.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "netflow/read.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::proxy {

using netflow::read::ErrEOF;
using netflow::read::ErrUnexpectedEOF;

runtime::Error MemorySource::ReadFull(uint8_t* buf, size_t n) {
  const size_t have = Remaining();
  if (n == 0) return {};
  if (have == 0) return ErrEOF();
  const size_t take = have < n ? have : n;
  std::memcpy(buf, b_.data() + off_, take);
  off_ += take;
  return take == n ? runtime::Error() : ErrUnexpectedEOF();
}

void SocketSource::StartRecord(std::chrono::milliseconds idle, std::chrono::milliseconds record) {
  inRecord_ = false;
  record_ = record;
  deadline_ = std::chrono::steady_clock::now() + idle;
}

size_t SocketSource::ReadAtMost(uint8_t* buf, size_t n, runtime::Error* err) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *err = runtime::Error("i/o timeout");
      return got;
    }
    pollfd pf[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(pf, wake_ >= 0 ? 2 : 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = runtime::Errorf("poll: %s", std::strerror(errno));
      return got;
    }
    if (wake_ >= 0 && (pf[1].revents & POLLIN)) {
      *err = runtime::Error("use of closed network connection");
      return got;
    }
    if (r == 0) continue;  // the deadline is checked above
    ssize_t k = ::recv(fd_, buf + got, n - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k < 0) {
      *err = runtime::Errorf("read: %s", std::strerror(errno));
      return got;
    }
    if (k == 0) {
      *err = got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return got;
    }
    if (!inRecord_) {
      // The record has begun: from now on it must be whole within its own time.
      inRecord_ = true;
      deadline_ = std::chrono::steady_clock::now() + record_;
    }
    got += size_t(k);
  }
  *err = {};
  return got;
}

runtime::Error SocketSource::ReadFull(uint8_t* buf, size_t n) {
  runtime::Error err;
  size_t got = ReadAtMost(buf, n, &err);
  if (got > 0 && err.kind() == runtime::ErrorKind::EndOfStream) return ErrUnexpectedEOF();
  return err;
}

namespace {

void put32(std::string& s, int32_t v) {
  const uint32_t u = uint32_t(v);
  s.push_back(char(u >> 24));
  s.push_back(char(u >> 16));
  s.push_back(char(u >> 8));
  s.push_back(char(u));
}

runtime::Error read32(ByteSource& r, int32_t* v) {
  uint8_t b[4];
  runtime::Error err = r.ReadFull(b, 4);
  if (err)
    return err.kind() == runtime::ErrorKind::EndOfStream ? ErrUnexpectedEOF()
                                                         : err;  // inside a record
  *v = int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  return {};
}

runtime::Error readText(ByteSource& r, size_t n, std::string* out) {
  out->resize(n);
  runtime::Error err = r.ReadFull(reinterpret_cast<uint8_t*>(out->data()), n);
  if (err) return err.kind() == runtime::ErrorKind::EndOfStream ? ErrUnexpectedEOF() : err;
  return {};
}

}  // namespace

std::string TcpRec::Encoded() const {
  std::string b;
  b.reserve(12 + RecvAddr.size() + Data.size());
  b.append(reinterpret_cast<const char*>(TCPREC_SYNC.data()), TCPREC_SYNC.size());
  put32(b, int32_t(RecvAddr.size()));
  b += RecvAddr;
  put32(b, int32_t(Data.size()));
  b += Data;
  return b;
}

runtime::Error TcpRec::Encode(ByteSink& w) const {
  std::string b = Encoded();
  return w.Write(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

runtime::Error TcpRec::Decode(ByteSource& r, int32_t max) {
  int32_t ln = 0;
  try {
    uint8_t sync[4];
    if (runtime::Error err = r.ReadFull(sync, 4)) {
      if (err.kind() == runtime::ErrorKind::EndOfStream) return err;
      return runtime::Errorf("TcpRec.Decode: Did not get sync-up bytes: %v", err);
    }
    if (std::memcmp(sync, TCPREC_SYNC.data(), 4) != 0)
      return runtime::Error("TcpRec.Decode: Did not get sync-up bytes");
    if (runtime::Error err = read32(r, &ln)) return err;
    if (ln < TCPREC_MIN_ADDR || ln > TCPREC_MAX_ADDR)
      return runtime::Errorf("TcpRec.Decode: invalid recvAddr length: %d; expected 9-47", ln);
    if (runtime::Error err = readText(r, size_t(ln), &RecvAddr)) return err;
    if (runtime::Error err = read32(r, &ln)) return err;
    if (ln < 1 || ln > max)
      return runtime::Errorf(
          "TcpRec.Decode: Got a specified length of %d bytes of data; expected > 0 and <= %d", ln,
          max);
    return readText(r, size_t(ln), &Data);
  } catch (const std::bad_alloc& e) {
    return runtime::Errorf("Panic in TcpRec.Decode; ln: %d; panic: %v", ln, e.what());
  }
}

std::string WithForwardPort(std::string_view addr, std::string_view portFwd) {
  size_t cut = std::string_view::npos;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find("]:");
    if (close != std::string_view::npos) cut = close + 1;
  } else {
    size_t colon = addr.find(':');
    if (colon != std::string_view::npos && colon > 0) cut = colon;
  }
  if (cut == std::string_view::npos) return std::string(addr);
  return std::string(addr.substr(0, cut)) + std::string(portFwd);
}

runtime::Result<SourceAddr> ForwardAddr(std::string_view text, const std::string& portFwd) {
  std::string a = WithForwardPort(text, portFwd);
  if (!a.ends_with(portFwd)) return runtime::Errorf("address %s: missing port in address", a);
  auto s = SourceAddr::Parse(a);
  if (!s) return runtime::Errorf("address %s: not an IP address and port", a);
  return *s;
}

DialoutHeader ParseDialoutHeader(const uint8_t (&hdr)[DIALOUT_HEADER_LEN]) {
  DialoutHeader h;
  h.flags = uint16_t(hdr[6] << 8 | hdr[7]);
  h.msgLen = uint32_t(hdr[8]) << 24 | uint32_t(hdr[9]) << 16 | uint32_t(hdr[10]) << 8 | hdr[11];
  if (h.msgLen > uint32_t(MAX_RELAY_DATA)) {
    h.refusal = DialoutRefusal::TOO_LONG;
  } else if (h.flags != 0) {
    h.refusal = DialoutRefusal::FLAGS;
  }
  return h;
}

runtime::Result<RelayDatagram> ParseRelayDatagram(std::string_view d, const std::string& portFwd,
                                                  bool* empty) {
  *empty = d.size() <= RELAY_ADDR_PREFIX;
  if (*empty) return RelayDatagram{};
  const std::string_view head = runtime::TrimSpace(d.substr(0, RELAY_ADDR_PREFIX));
  auto from = ForwardAddr(head, portFwd);
  if (!from.ok()) return runtime::Errorf("[%s] %v", head, from.error());
  return RelayDatagram{*from, d.substr(RELAY_ADDR_PREFIX)};
}

}  // namespace flx::proxy
