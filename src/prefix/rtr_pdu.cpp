#include "prefix/rtr_pdu.h"

#include <arpa/inet.h>

#include "runtime/format.h"

namespace flx::prefix::rtr {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
void put32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
void header(std::string& out, uint8_t version, uint8_t type, uint16_t field, uint32_t len) {
  out.push_back(char(version));
  out.push_back(char(type));
  put16(out, field);
  put32(out, len);
}

ReadResult bad(uint16_t code, std::string text, size_t quote, uint8_t version) {
  ReadResult r;
  r.kind = ReadResult::BAD;
  r.code = code;
  r.text = std::move(text);
  r.quote = quote;
  r.replyVersion = version;
  return r;
}

}  // namespace

ReadResult ReadRouterPdu(std::span<const uint8_t> buf, RouterPdu* out, uint8_t maxVersion) {
  ReadResult r;
  if (buf.size() < HEADER_LEN) {
    r.need = HEADER_LEN;
    return r;
  }
  const uint8_t* p = buf.data();
  const uint8_t version = p[0], type = p[1];
  const uint32_t len = be32(p + 4);
  if (version > maxVersion)
    return bad(UNSUPPORTED_VERSION, runtime::Sprintf("unsupported protocol version %d", version),
               HEADER_LEN, maxVersion);
  size_t want = 0;
  switch (type) {
    case SERIAL_QUERY:
      want = 12;
      break;
    case RESET_QUERY:
      want = 8;
      break;
    case ERROR_REPORT:
      if (len < 16 || len > MAX_ROUTER_PDU) {
        ReadResult b = bad(CORRUPT_DATA, "", HEADER_LEN, version);
        b.sendReport = false;
        return b;
      }
      want = len;
      break;
    case SERIAL_NOTIFY:
    case CACHE_RESPONSE:
    case IPV4_PREFIX:
    case IPV6_PREFIX:
    case END_OF_DATA:
    case CACHE_RESET:
    case ROUTER_KEY:
      return bad(INVALID_REQUEST, runtime::Sprintf("PDU type %d is not sent by a router", type),
                 HEADER_LEN, version);
    default:
      return bad(UNSUPPORTED_PDU_TYPE, runtime::Sprintf("unsupported PDU type %d", type),
                 HEADER_LEN, version);
  }
  if (len != want)
    return bad(CORRUPT_DATA, runtime::Sprintf("PDU type %d with length %d", type, len), HEADER_LEN,
               version);
  if (buf.size() < want) {
    r.need = want;
    return r;
  }
  *out = RouterPdu{};
  out->version = version;
  out->type = type;
  if (type == SERIAL_QUERY) {
    out->session = be16(p + 2);
    out->serial = be32(p + 8);
  } else if (type == ERROR_REPORT) {
    out->errorCode = be16(p + 2);
    const uint32_t encLen = be32(p + 8);
    // 12 bytes of header and quoted length, the quote, 4 bytes of text length, the text.
    if (encLen > len - 16) {
      ReadResult b = bad(CORRUPT_DATA, "", HEADER_LEN, version);
      b.sendReport = false;
      return b;
    }
    const uint32_t textLen = be32(p + 12 + encLen);
    if (textLen != len - 16 - encLen) {
      ReadResult b = bad(CORRUPT_DATA, "", HEADER_LEN, version);
      b.sendReport = false;
      return b;
    }
    out->errorText = std::string_view(reinterpret_cast<const char*>(p + 16 + encLen), textLen);
  }
  r.kind = ReadResult::PDU;
  r.consumed = want;
  return r;
}

void AppendSerialNotify(std::string& out, uint8_t version, uint16_t session, uint32_t serial) {
  header(out, version, SERIAL_NOTIFY, session, 12);
  put32(out, serial);
}

void AppendCacheResponse(std::string& out, uint8_t version, uint16_t session) {
  header(out, version, CACHE_RESPONSE, session, 8);
}

void AppendPrefix(std::string& out, uint8_t version, const Vrp& v, bool announce) {
  const bool six = v.v6 != 0;
  header(out, version, six ? IPV6_PREFIX : IPV4_PREFIX, 0, six ? 32 : 20);
  out.push_back(char(announce ? 1 : 0));
  out.push_back(char(v.len));
  out.push_back(char(v.maxLen));
  out.push_back(0);
  out.append(reinterpret_cast<const char*>(v.addr.data()), six ? 16 : 4);
  put32(out, v.asn);
}

void AppendEndOfData(std::string& out, uint8_t version, uint16_t session, uint32_t serial,
                     const Intervals& iv) {
  if (version == 0) {
    header(out, version, END_OF_DATA, session, 12);
    put32(out, serial);
    return;
  }
  header(out, version, END_OF_DATA, session, 24);
  put32(out, serial);
  put32(out, iv.refresh);
  put32(out, iv.retry);
  put32(out, iv.expire);
}

void AppendCacheReset(std::string& out, uint8_t version) {
  header(out, version, CACHE_RESET, 0, 8);
}

void AppendErrorReport(std::string& out, uint8_t version, uint16_t code,
                       std::span<const uint8_t> quoted, std::string_view text) {
  header(out, version, ERROR_REPORT, code, uint32_t(16 + quoted.size() + text.size()));
  put32(out, uint32_t(quoted.size()));
  out.append(reinterpret_cast<const char*>(quoted.data()), quoted.size());
  put32(out, uint32_t(text.size()));
  out.append(text);
}

std::string VrpText(const Vrp& v) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v.v6 ? AF_INET6 : AF_INET, v.addr.data(), buf, sizeof buf);
  return runtime::Sprintf("%s/%d-%d AS%d", buf, v.len, v.maxLen, v.asn);
}

}  // namespace flx::prefix::rtr
