// The throughput test's two messages, `options` (client to server) and `ack` (server to
// client, TCP only), in the typed-record stream encoding of src/gob, and the operations that
// send and read them. Every message is written by a fresh encoder and read by a fresh decoder,
// so each carries its own type description.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "gob/gob.h"
#include "runtime/result.h"

namespace flx::active {

class Conn;

inline constexpr std::string_view ACK_MAGIC = "goben-ack";

// Bounds on the buffer sizes a peer may ask for: a UDP datagram's largest payload, and 1 MiB
// for one TCP read or write. Sizes of zero or less are refused too.
inline constexpr int64_t MAX_UDP_SIZE = 65507;
inline constexpr int64_t MAX_TCP_SIZE = 1 << 20;

struct options {
  int64_t ReportInterval = 0;  // nanoseconds
  int64_t ReadSize = 0;
  int64_t WriteSize = 0;
  bool PassiveServer = false;
  double MaxSpeed = 0;  // bytes per second; 0 means no cap
  std::map<std::string, std::string> Table;
  friend bool operator==(const options&, const options&) = default;
};

struct ack {
  std::string Magic;
  std::map<std::string, std::string> Table;
  friend bool operator==(const ack&, const ack&) = default;
};

// Limits of the decoder that reads a peer's options or ack: one small message.
gob::Limits MessageLimits();

// One options value as its own stream (description and value).
runtime::Result<std::string> EncodeOptions(const options& o);
// Decodes the options of one datagram (or any byte string holding exactly one stream).
runtime::Error DecodeOptions(std::string_view bytes, options* out);
// Refuses options whose sizes cannot be buffers on this network ("udp" or "tcp"), before
// anything is allocated from them. A passive server never writes: its WriteSize is not used.
runtime::Error CheckSizes(const options& o, bool udp);
// Reads one options value from a TCP connection (bounded by its read time-out).
runtime::Error RecvOptions(Conn& conn, options* out);

// The acknowledgement of the exchange. Failures are also written as one line, with the local
// date and time in front, to standard error.
runtime::Error ackSend(bool udp, Conn& conn, std::string_view magic,
                       const std::map<std::string, std::string>& table);
runtime::Error ackRecv(bool udp, Conn& conn, ack* out);

// Writes "2006/01/02 15:04:05 text" to standard error.
void StderrLine(std::string_view text);

}  // namespace flx::active

namespace flx::gob {
// clang-format off
template <> struct Codec<active::options> : StructCodec<active::options> {
  static constexpr std::string_view Name = "options", Qualified = "active.options";
  static constexpr auto Fields = std::make_tuple(
      Field("ReportInterval", &active::options::ReportInterval),
      Field("ReadSize", &active::options::ReadSize),
      Field("WriteSize", &active::options::WriteSize),
      Field("PassiveServer", &active::options::PassiveServer),
      Field("MaxSpeed", &active::options::MaxSpeed), Field("Table", &active::options::Table));
};
template <> struct Codec<active::ack> : StructCodec<active::ack> {
  static constexpr std::string_view Name = "ack", Qualified = "active.ack";
  static constexpr auto Fields = std::make_tuple(Field("Magic", &active::ack::Magic),
                                                 Field("Table", &active::ack::Table));
};
// clang-format on
}  // namespace flx::gob
