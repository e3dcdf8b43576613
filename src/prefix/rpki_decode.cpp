#include "prefix/rpki_decode.h"

#include <arpa/inet.h>

#include <cstring>

#include "runtime/format.h"
#include "runtime/utf8.h"

namespace flx::prefix::rpki {

namespace {

bool keyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view d) : d_(d) {}

  runtime::Error Run(RoaVisitor& v) {
    ws();
    if (p_ >= d_.size()) return fail("unexpected end of JSON input");
    if (literal("null")) return {};
    if (d_[p_] != '{') return typeFail("ROA file");
    if (!object(1, [&](std::string_view key, int depth) {
          if (keyIs(key, "roas")) return roas(v, depth);
          if (keyIs(key, "metadata")) return metadata(depth);
          return skip(depth);
        }))
      return err_;
    return {};
  }

 private:
  runtime::Error fail(std::string_view what) {
    if (err_.ok()) err_ = runtime::Errorf("%s at offset %d", what, p_);
    return err_;
  }
  bool bad(std::string_view what) {
    fail(what).Ignore();  // kept in err_
    return false;
  }
  runtime::Error typeFail(std::string_view into) {
    return fail(runtime::Sprintf("json: cannot unmarshal %s into %s", kind(), into));
  }
  bool typeBad(std::string_view into) {
    typeFail(into).Ignore();  // kept in err_
    return false;
  }
  std::string kind() const {
    if (p_ >= d_.size()) return "end";
    switch (d_[p_]) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  void ws() {
    while (p_ < d_.size() && (d_[p_] == ' ' || d_[p_] == '\t' || d_[p_] == '\n' || d_[p_] == '\r'))
      p_++;
  }
  bool literal(std::string_view w) {
    if (d_.substr(p_, w.size()) == w) {
      p_ += w.size();
      return true;
    }
    return false;
  }
  bool isNull() {
    ws();
    return literal("null");
  }

  // Reads a string at p_ (the opening quote); the result is a view into the document when it
  // has no escapes, else into `scratch`.
  bool str(std::string_view* out, std::string& scratch) {
    if (p_ >= d_.size() || d_[p_] != '"') return bad("expected string");
    size_t start = ++p_;
    while (p_ < d_.size()) {
      unsigned char c = uint8_t(d_[p_]);
      if (c == '"') {
        *out = d_.substr(start, p_ - start);
        p_++;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return bad("invalid character in string literal");
      p_++;
    }
    scratch.assign(d_.data() + start, p_ - start);
    while (p_ < d_.size()) {
      unsigned char c = uint8_t(d_[p_]);
      if (c == '"') {
        p_++;
        *out = scratch;
        return true;
      }
      if (c < 0x20) return bad("invalid character in string literal");
      if (c != '\\') {
        scratch.push_back(char(c));
        p_++;
        continue;
      }
      if (++p_ >= d_.size()) break;
      char e = d_[p_++];
      switch (e) {
        case '"':
          scratch.push_back('"');
          break;
        case '\\':
          scratch.push_back('\\');
          break;
        case '/':
          scratch.push_back('/');
          break;
        case 'b':
          scratch.push_back('\b');
          break;
        case 'f':
          scratch.push_back('\f');
          break;
        case 'n':
          scratch.push_back('\n');
          break;
        case 'r':
          scratch.push_back('\r');
          break;
        case 't':
          scratch.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return bad("invalid escape in string literal");
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            size_t save = p_;
            if (literal("\\u") && hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          runtime::AppendRune(scratch, cp);
          break;
        }
        default:
          return bad("invalid escape in string literal");
      }
    }
    return bad("unexpected end of JSON input");
  }
  bool hex4(uint32_t* out) {
    if (p_ + 4 > d_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      char c = d_[p_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // A JSON number at p_; `integer` tells whether it has neither fraction nor exponent.
  bool number(std::string_view* text, bool* integer) {
    size_t s = p_;
    if (p_ < d_.size() && d_[p_] == '-') p_++;
    if (p_ >= d_.size()) return bad("invalid number");
    if (d_[p_] == '0') {
      p_++;
    } else if (d_[p_] >= '1' && d_[p_] <= '9') {
      while (p_ < d_.size() && d_[p_] >= '0' && d_[p_] <= '9') p_++;
    } else {
      return bad("invalid character looking for beginning of value");
    }
    *integer = true;
    if (p_ < d_.size() && d_[p_] == '.') {
      *integer = false;
      p_++;
      size_t f = p_;
      while (p_ < d_.size() && d_[p_] >= '0' && d_[p_] <= '9') p_++;
      if (p_ == f) return bad("invalid number");
    }
    if (p_ < d_.size() && (d_[p_] == 'e' || d_[p_] == 'E')) {
      *integer = false;
      p_++;
      if (p_ < d_.size() && (d_[p_] == '+' || d_[p_] == '-')) p_++;
      size_t f = p_;
      while (p_ < d_.size() && d_[p_] >= '0' && d_[p_] <= '9') p_++;
      if (p_ == f) return bad("invalid number");
    }
    *text = d_.substr(s, p_ - s);
    return true;
  }

  // An integer member within [lo, hi]; null leaves *out.
  bool integer(int64_t lo, uint64_t hi, uint64_t* out, bool* negative, std::string_view into) {
    if (isNull()) return true;
    if (p_ >= d_.size()) return bad("unexpected end of JSON input");
    char c = d_[p_];
    if (c != '-' && (c < '0' || c > '9')) return typeBad(into);
    std::string_view t;
    bool whole;
    size_t at = p_;
    if (!number(&t, &whole)) return false;
    bool neg = t[0] == '-';
    std::string_view digits = neg ? t.substr(1) : t;
    uint64_t v = 0;
    bool fits = whole && digits.size() <= 19;
    for (char d : digits) {
      if (!fits) break;
      v = v * 10 + uint64_t(d - '0');
    }
    if (fits && neg && (lo == 0 || v > (uint64_t(1) << 63))) fits = false;
    if (fits && !neg && v > hi) fits = false;
    if (!fits) {
      p_ = at;
      fail(runtime::Sprintf("json: cannot unmarshal number %s into %s", std::string(t), into))
          .Ignore();
      return false;
    }
    *out = v;
    *negative = neg;
    return true;
  }

  bool textMember(std::string_view* out, std::string& scratch, std::string_view into) {
    if (isNull()) return true;
    if (p_ >= d_.size()) return bad("unexpected end of JSON input");
    if (d_[p_] != '"') return typeBad(into);
    return str(out, scratch);
  }

  // Walks an object at p_, calling member(key, depth) positioned at each value.
  template <typename F>
  bool object(int depth, F&& member) {
    if (depth > MAX_DEPTH) return bad("exceeded max depth");
    p_++;  // '{'
    ws();
    if (p_ < d_.size() && d_[p_] == '}') {
      p_++;
      return true;
    }
    for (;;) {
      ws();
      std::string_view key;
      if (!str(&key, keyScratch_)) return false;
      std::string k(key);
      ws();
      if (p_ >= d_.size() || d_[p_] != ':') return bad("expected ':' after object key");
      p_++;
      ws();
      if (!member(std::string_view(k), depth + 1)) return false;
      ws();
      if (p_ >= d_.size()) return bad("unexpected end of JSON input");
      if (d_[p_] == ',') {
        p_++;
        continue;
      }
      if (d_[p_] == '}') {
        p_++;
        return true;
      }
      return bad("expected ',' or '}' after object value");
    }
  }

  template <typename F>
  bool array(int depth, F&& element) {
    if (depth > MAX_DEPTH) return bad("exceeded max depth");
    p_++;  // '['
    ws();
    if (p_ < d_.size() && d_[p_] == ']') {
      p_++;
      return true;
    }
    for (;;) {
      ws();
      if (!element(depth + 1)) return false;
      ws();
      if (p_ >= d_.size()) return bad("unexpected end of JSON input");
      if (d_[p_] == ',') {
        p_++;
        continue;
      }
      if (d_[p_] == ']') {
        p_++;
        return true;
      }
      return bad("expected ',' or ']' after array element");
    }
  }

  // Any value, checked and passed over.
  bool skip(int depth) {
    ws();
    if (p_ >= d_.size()) return bad("unexpected end of JSON input");
    switch (d_[p_]) {
      case '{':
        return object(depth, [&](std::string_view, int d) { return skip(d); });
      case '[':
        return array(depth, [&](int d) { return skip(d); });
      case '"': {
        std::string_view s;
        return str(&s, skipScratch_);
      }
      case 't':
        return literal("true") || bad("invalid literal");
      case 'f':
        return literal("false") || bad("invalid literal");
      case 'n':
        return literal("null") || bad("invalid literal");
      default: {
        std::string_view t;
        bool whole;
        return number(&t, &whole);
      }
    }
  }

  bool metadata(int depth) {
    if (isNull()) return true;
    if (p_ >= d_.size()) return bad("unexpected end of JSON input");
    if (d_[p_] != '{') return typeBad("metadata");
    return object(depth, [&](std::string_view key, int d) {
      uint64_t v;
      bool neg;
      std::string_view s;
      if (keyIs(key, "counts") || keyIs(key, "generated") || keyIs(key, "valid"))
        return integer(INT64_MIN, uint64_t(INT64_MAX), &v, &neg, "int");
      if (keyIs(key, "signature") || keyIs(key, "signatureDate"))
        return textMember(&s, skipScratch_, "string");
      return skip(d);
    });
  }

  bool roas(RoaVisitor& v, int depth) {
    if (isNull()) {
      v.Begin();
      return true;
    }
    if (p_ >= d_.size()) return bad("unexpected end of JSON input");
    if (d_[p_] != '[') return typeBad("roas");
    v.Begin();
    return array(depth, [&](int d) {
      RoaEntry e;
      if (isNull()) {
        v.Entry(e);
        return true;
      }
      if (p_ >= d_.size()) return bad("unexpected end of JSON input");
      if (d_[p_] != '{') return typeBad("roa");
      bool ok = object(d, [&](std::string_view key, int dd) {
        if (keyIs(key, "prefix")) return textMember(&e.prefix, prefix_, "string");
        if (keyIs(key, "asn")) return textMember(&e.asn, asn_, "string");
        if (keyIs(key, "ta")) return textMember(&e.ta, ta_, "string");
        if (keyIs(key, "maxLength")) {
          uint64_t m = e.maxLength;
          bool neg;
          if (!integer(0, 255, &m, &neg, "uint8")) return false;
          e.maxLength = uint8_t(m);
          return true;
        }
        return skip(dd);
      });
      if (!ok) return false;
      v.Entry(e);
      return true;
    });
  }

  std::string_view d_;
  size_t p_ = 0;
  runtime::Error err_;
  std::string keyScratch_, skipScratch_, prefix_, asn_, ta_;
};

uint64_t hashVrp(const rtr::Vrp& v) {
  uint64_t a, b;
  std::memcpy(&a, v.addr.data(), 8);
  std::memcpy(&b, v.addr.data() + 8, 8);
  uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= (uint64_t(v.asn) << 24 | uint64_t(v.len) << 8 | v.maxLen | uint64_t(v.v6) << 16) *
       0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

runtime::Error DecodeRoaFile(std::string_view doc, RoaVisitor& v) { return Parser(doc).Run(v); }

std::string_view SkipReasonText(int reason) {
  switch (reason) {
    case SKIP_PREFIX:
      return "a prefix that is not a network";
    case SKIP_ASN:
      return "an asn that is not a 32-bit AS number";
    case SKIP_MAXLEN:
      return "a maxLength outside the prefix length and the address width";
    default:
      return "";
  }
}

bool ParseCidr(std::string_view text, rtr::Vrp* out) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 45) return false;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int len = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    len = len * 10 + (c - '0');
  }
  char host[48];
  std::memcpy(host, text.data(), slash);
  host[slash] = 0;
  rtr::Vrp v;
  if (inet_pton(AF_INET, host, v.addr.data()) == 1) {
    if (len > 32) return false;
    v.v6 = 0;
  } else if (inet_pton(AF_INET6, host, v.addr.data()) == 1) {
    if (len > 128) return false;
    // IPv4-mapped notation: neither a plain IPv6 network nor, at this width, an IPv4 one.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v.addr.data(), mapped, 12) == 0 && std::memchr(host, '.', slash)) return false;
    v.v6 = 1;
  } else {
    return false;
  }
  v.len = uint8_t(len);
  const int width = v.v6 ? 16 : 4;
  for (int i = 0; i < width; i++) {
    int keep = len - i * 8;
    if (keep >= 8) continue;
    v.addr[i] &= keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
  }
  *out = v;
  return true;
}

bool ParseAsn(std::string_view text, uint32_t* out) {
  if (text.size() < 3 || text.size() > 12) return false;
  uint64_t v = 0;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

void RoaSet::Begin() {
  records_.clear();
  slots_.clear();
  entries_ = 0;
  for (auto& s : skipped_) s = 0;
  for (auto& e : example_) e.clear();
}

void RoaSet::grow() {
  size_t n = slots_.empty() ? 1024 : slots_.size() * 2;
  slots_.assign(n, 0);
  for (size_t i = 0; i < records_.size(); i++) {
    size_t h = hashVrp(records_[i]) & (n - 1);
    while (slots_[h]) h = (h + 1) & (n - 1);
    slots_[h] = uint32_t(i + 1);
  }
}

void RoaSet::Entry(const RoaEntry& e) {
  entries_++;
  rtr::Vrp v;
  int reason = -1;
  if (!ParseCidr(e.prefix, &v)) {
    reason = SKIP_PREFIX;
  } else if (!ParseAsn(e.asn, &v.asn)) {
    reason = SKIP_ASN;
  } else if (e.maxLength < v.len || e.maxLength > (v.v6 ? 128 : 32)) {
    reason = SKIP_MAXLEN;
  }
  if (reason >= 0) {
    if (skipped_[reason]++ == 0)
      example_[reason] =
          runtime::Sprintf("prefix %q asn %q maxLength %d", std::string(e.prefix.substr(0, 64)),
                           std::string(e.asn.substr(0, 64)), e.maxLength);
    return;
  }
  v.maxLen = e.maxLength;
  if ((records_.size() + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t h = hashVrp(v) & mask;
  while (uint32_t s = slots_[h]) {
    if (records_[s - 1] == v) return;  // seen before in this file
    h = (h + 1) & mask;
  }
  records_.push_back(v);
  slots_[h] = uint32_t(records_.size());
}

uint64_t RoaSet::SkippedTotal() const {
  uint64_t n = 0;
  for (auto s : skipped_) n += s;
  return n;
}

}  // namespace flx::prefix::rpki
