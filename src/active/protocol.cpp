#include "active/protocol.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "active/net.h"
#include "runtime/format.h"

namespace flx::active {

namespace {

// Reads the exchange's messages from a connection; the connection's read time-out bounds it.
class ConnSource final : public gob::ByteSource {
 public:
  explicit ConnSource(Conn& c) : c_(c) {}
  runtime::Result<size_t> Read(uint8_t* p, size_t n) override {
    auto r = c_.Read(p, n);
    if (!r.ok()) {
      if (r.error().kind() == runtime::ErrorKind::EndOfStream) return size_t(0);
      return r.error();
    }
    return r.value();
  }

 private:
  Conn& c_;
};

}  // namespace

gob::Limits MessageLimits() {
  gob::Limits l;
  l.maxMessage = 64 << 10;
  l.maxStream = 64 << 10;
  l.maxDecoded = 64 << 10;
  l.maxDepth = 8;
  l.maxTypes = 16;
  l.maxFields = 32;
  l.maxName = 64;
  return l;
}

void StderrLine(std::string_view text) {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char head[32];
  strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &t);
  std::string line = head;
  line.append(text);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

runtime::Result<std::string> EncodeOptions(const options& o) {
  gob::Encoder e;
  std::string out;
  runtime::Error err = e.Encode(o, &out);
  if (!err.ok()) return err;
  return out;
}

runtime::Error DecodeOptions(std::string_view bytes, options* out) {
  gob::MemorySource src(bytes);
  gob::Decoder d(src, MessageLimits());
  return d.Decode(out);
}

runtime::Error CheckSizes(const options& o, bool udp) {
  const int64_t max = udp ? MAX_UDP_SIZE : MAX_TCP_SIZE;
  if (o.ReadSize <= 0 || o.ReadSize > max)
    return runtime::Errorf("ReadSize %d outside 1..%d", o.ReadSize, max);
  if (!o.PassiveServer && (o.WriteSize <= 0 || o.WriteSize > max))
    return runtime::Errorf("WriteSize %d outside 1..%d", o.WriteSize, max);
  if (!(o.MaxSpeed >= 0)) return runtime::Errorf("MaxSpeed %v below 0", o.MaxSpeed);
  return {};
}

runtime::Error ackSend(bool udp, Conn& conn, std::string_view magic,
                       const std::map<std::string, std::string>& table) {
  auto fail = [](runtime::Error e) {
    StderrLine(e.message());
    return e;
  };
  if (magic != ACK_MAGIC)
    return fail(runtime::Errorf("ackSend: bad magic: expected=[%s] got=[%s]", ACK_MAGIC, magic));
  ack a{std::string(magic), table};
  gob::Encoder e;
  std::string out;
  runtime::Error err = e.Encode(a, &out);
  if (!err.ok())
    return fail(
        runtime::Errorf(udp ? "ackSend: UDP encoding: %v" : "ackSend: TCP failure: %v", err));
  err = conn.WriteAll(out);
  if (!err.ok())
    return fail(runtime::Errorf(udp ? "ackSend: UDP write: %v" : "ackSend: TCP failure: %v", err));
  return {};
}

runtime::Error ackRecv(bool udp, Conn& conn, ack* out) {
  if (udp) {
    runtime::Error e("ackRecv: UDP FIXME WRITEME");
    StderrLine(e.message());
    return e;
  }
  ConnSource src(conn);
  gob::Decoder d(src, MessageLimits());
  runtime::Error err = d.Decode(out);
  if (!err.ok()) {
    StderrLine(runtime::Sprintf("ackRecv: TCP failure: %v", err));
    return err;
  }
  if (out->Magic != ACK_MAGIC) {
    runtime::Error e =
        runtime::Errorf("ackRecv: bad magic: expected=[%s] got=[%s]", ACK_MAGIC, out->Magic);
    StderrLine(e.message());
    return e;
  }
  return {};
}

// Reads one options value from a TCP connection (the server's side of the exchange).
runtime::Error RecvOptions(Conn& conn, options* out) {
  ConnSource src(conn);
  gob::Decoder d(src, MessageLimits());
  return d.Decode(out);
}

}  // namespace flx::active
