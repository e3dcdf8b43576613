// A small syslog receiver: RFC 3164 and RFC 5424 messages, told apart per message, over UDP (one
// message per datagram) and over TCP with RFC 6587 framing (octet counting or LF-terminated).
// Each parsed message is handed over as its parts by name:
//   RFC 3164: priority facility severity timestamp hostname tag content client
//   RFC 5424: priority facility severity version timestamp hostname app_name proc_id msg_id
//             structured_data message client
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.h"

namespace flx::client::listen {

using SyslogValue = std::variant<std::string, int64_t>;
using SyslogParts = std::map<std::string, SyslogValue, std::less<>>;

enum class SyslogFormat { RFC3164, RFC5424 };

inline constexpr size_t MAX_SYSLOG_MESSAGE = 64u << 10;

// Which format the message is written in: RFC 5424 when a version number follows the priority.
SyslogFormat DetectSyslogFormat(std::string_view msg);

// Parses one message in the format it is written in. RFC 3164 is read leniently, as a relay
// reads it (no priority: user.notice and the whole text is the content); a broken RFC 5424
// message is an error.
runtime::Result<SyslogParts> ParseSyslog(std::string_view msg, std::string_view client = {});

// Text of a part, or nullptr when the part is missing or not text.
const std::string* SyslogText(const SyslogParts& parts, std::string_view name);

// Splits a TCP byte stream into messages (RFC 6587): a frame that starts with a digit is
// octet-counted ("LEN SP MSG"), any other ends at LF. A frame longer than the limit breaks an
// octet-counted stream (the connection cannot be resynchronised) and is skipped up to the next
// LF in a LF-terminated one.
class SyslogFramer {
 public:
  explicit SyslogFramer(size_t maxMessage = MAX_SYSLOG_MESSAGE) : max_(maxMessage) {}

  void Feed(std::string_view bytes);
  // The next whole message, or nullopt when more bytes are needed (or the stream is broken).
  std::optional<std::string> Next();
  bool Broken() const { return broken_; }
  // Frames skipped because they were too long or malformed.
  uint64_t Skipped() const { return skipped_; }
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool broken_ = false;
  bool skipping_ = false;  // inside an over-long LF-terminated frame
  uint64_t skipped_ = 0;
};

}  // namespace flx::client::listen
