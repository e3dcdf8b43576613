#include "active/results.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "active/json.h"
#include "runtime/format.h"
#include "runtime/json_string.h"
#include "runtime/utf8.h"

namespace flx::active {

std::string_view BodyFaultName(BodyFault f) {
  switch (f) {
    case BodyFault::NotJSON:
      return "not JSON";
    case BodyFault::NotArray:
      return "not an array of results";
    case BodyFault::TooManyResults:
      return "too many results";
  }
  return "";
}

std::string_view ResultFaultName(ResultFault f) {
  switch (f) {
    case ResultFault::NotObject:
      return "not a result object";
    case ResultFault::WrongType:
      return "member of the wrong type";
    case ResultFault::TooLarge:
      return "arrays over their bounds";
  }
  return "";
}

std::optional<Addr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= 64) return std::nullopt;
  char buf[64];
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  Addr a;
  if (inet_pton(AF_INET, buf, a.bytes) == 1) {
    a.v4 = true;
    return a;
  }
  uint8_t b6[16];
  if (inet_pton(AF_INET6, buf, b6) != 1) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(b6, mapped, 12) == 0) {
    a.v4 = true;
    memcpy(a.bytes, b6 + 12, 4);
  } else {
    memcpy(a.bytes, b6, 16);
  }
  return a;
}

namespace {

// Decoding errors of one result.
struct Bad {
  ResultFault kind;
  std::string why;
};

std::string cutText(std::string_view s) {
  if (s.size() <= MAX_TEXT_COLUMN) return std::string(s);
  size_t n = MAX_TEXT_COLUMN;
  // Back to the start of the character the limit falls in.
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s.substr(0, n));
}

// A JSON number as read: an unsigned integer, a negative integer or any other number.
struct Number {
  enum { Unsigned, Negative, Float } kind = Unsigned;
  uint64_t u = 0;
  double d = 0;
};

// A reader of one JSON text that decodes as it goes (no document is built): the schema's
// readers below pull members and elements through it. Any syntax error, invalid UTF-8 or
// nesting over MAX_DEPTH marks the whole text bad.
class Cursor {
 public:
  static constexpr int MAX_DEPTH = 64;
  explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool bad() const { return bad_; }
  void fail() { bad_ = true; }
  // The first byte of the next value ('{', '[', '"', 'n', 't', 'f', '-', a digit), 0 at the end.
  char peek() {
    ws();
    return p_ < end_ ? *p_ : 0;
  }
  bool atEnd() {
    ws();
    return p_ == end_;
  }

  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      fail();
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool string(std::string* out) {
    if (peek() != '"') return fail(), false;
    p_++;
    if (out) out->clear();
    while (p_ < end_) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && uint8_t(*p_) >= 0x20 && uint8_t(*p_) < 0x80)
        p_++;
      if (out) out->append(run, p_);
      if (p_ == end_) break;
      const uint8_t c = uint8_t(*p_);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c < 0x20) break;  // a control character must be escaped
      if (c >= 0x80) {
        uint32_t cp;
        const size_t n = runtime::DecodeRune(std::string_view(p_, size_t(end_ - p_)), 0, &cp);
        if (n == 0) break;
        if (out) out->append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) break;
      const char e = *p_++;
      char one = 0;
      switch (e) {
        case '"':
          one = '"';
          break;
        case '\\':
          one = '\\';
          break;
        case '/':
          one = '/';
          break;
        case 'b':
          one = '\b';
          break;
        case 'f':
          one = '\f';
          break;
        case 'n':
          one = '\n';
          break;
        case 'r':
          one = '\r';
          break;
        case 't':
          one = '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return fail(), false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail(), false;
            p_ += 2;
            if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return fail(), false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(), false;
          }
          if (out) appendUTF8(out, cp);
          continue;
        }
        default:
          return fail(), false;
      }
      if (out) *out += one;
    }
    fail();
    return false;
  }

  bool number(Number* out) {
    ws();
    const char* start = p_;
    bool neg = false, integer = true;
    if (p_ < end_ && *p_ == '-') neg = true, p_++;
    if (p_ == end_ || !isDigit(*p_)) return fail(), false;
    if (*p_ == '0') {
      p_++;
    } else {
      while (p_ < end_ && isDigit(*p_)) p_++;
    }
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      p_++;
      if (p_ == end_ || !isDigit(*p_)) return fail(), false;
      while (p_ < end_ && isDigit(*p_)) p_++;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ == end_ || !isDigit(*p_)) return fail(), false;
      while (p_ < end_ && isDigit(*p_)) p_++;
    }
    if (integer && !neg) {
      auto r = std::from_chars(start, p_, out->u);
      if (r.ec == std::errc()) {
        out->kind = Number::Unsigned;
        out->d = double(out->u);
        return true;
      }
    }
    auto r = std::from_chars(start, p_, out->d);
    if (r.ec == std::errc::result_out_of_range) {
      // As strtod: beyond the range is infinite (tiny values are 0).
      out->d = std::strtod(std::string(start, p_).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return fail(), false;
    }
    out->kind = integer && neg ? Number::Negative : Number::Float;
    return true;
  }

  // Reads an object, calling f(key) for each member; f reads (or skips) the member's value.
  template <typename F>
  void object(F&& f) {
    if (peek() != '{' || !enter()) return fail();
    p_++;
    if (peek() == '}') {
      p_++;
      depth_--;
      return;
    }
    std::string key;
    for (;;) {
      if (!string(&key)) return;
      if (peek() != ':') return fail();
      p_++;
      f(key);
      if (bad_) return;
      const char c = peek();
      p_++;
      if (c == ',') continue;
      if (c == '}') break;
      return fail();
    }
    depth_--;
  }

  // Reads an array, calling f(index) for each element; f reads (or skips) it.
  template <typename F>
  void array(F&& f) {
    if (peek() != '[' || !enter()) return fail();
    p_++;
    if (peek() == ']') {
      p_++;
      depth_--;
      return;
    }
    for (size_t i = 0;; i++) {
      f(i);
      if (bad_) return;
      const char c = peek();
      p_++;
      if (c == ',') continue;
      if (c == ']') break;
      return fail();
    }
    depth_--;
  }

  // Reads any value and drops it.
  void skip() {
    switch (peek()) {
      case '{':
        return object([&](const std::string&) { skip(); });
      case '[':
        return array([&](size_t) { skip(); });
      case '"':
        string(nullptr);
        return;
      case 't':
        literal("true");
        return;
      case 'f':
        literal("false");
        return;
      case 'n':
        literal("null");
        return;
      default: {
        Number n;
        number(&n);
      }
    }
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }
  bool enter() { return ++depth_ <= MAX_DEPTH; }
  bool hex4(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; i++) {
      const char c = *p_++;
      *v <<= 4;
      if (c >= '0' && c <= '9')
        *v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        *v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        *v |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  static void appendUTF8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      *out += char(cp);
    } else if (cp < 0x800) {
      *out += char(0xC0 | (cp >> 6));
      *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += char(0xE0 | (cp >> 12));
      *out += char(0x80 | ((cp >> 6) & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    } else {
      *out += char(0xF0 | (cp >> 18));
      *out += char(0x80 | ((cp >> 12) & 0x3F));
      *out += char(0x80 | ((cp >> 6) & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    }
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool bad_ = false;
};

// A key in lower case when it can name a member (none is longer than 15 bytes); else empty.
std::string_view lowerKey(const std::string& k, char (&buf)[16]) {
  if (k.size() >= sizeof buf) return {};
  for (size_t i = 0; i < k.size(); i++) {
    const char c = k[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return std::string_view(buf, k.size());
}

// The readers of one result's members. A member of the wrong type marks the result bad and is
// skipped; the text goes on being read, so the next result is found.
class Reader {
 public:
  explicit Reader(Cursor& c) : c_(c) {}
  std::optional<Bad> bad;

  void fail(ResultFault k, std::string why) {
    if (!bad) bad = Bad{k, std::move(why)};
  }
  // Null: consumed, true. Otherwise false with nothing consumed.
  bool null() {
    if (c_.peek() != 'n') return false;
    c_.literal("null");
    return true;
  }
  void wrong(std::string_view name, std::string_view what) {
    fail(ResultFault::WrongType, runtime::Sprintf("%q is not %s", name, what));
    c_.skip();
  }
  bool isNumber() {
    const char c = c_.peek();
    return c == '-' || (c >= '0' && c <= '9');
  }
  void u64(std::string_view name, uint64_t* out) {
    if (null()) return;
    Number n;
    if (!isNumber()) return wrong(name, "an unsigned integer");
    if (!c_.number(&n)) return;
    if (n.kind != Number::Unsigned)
      return fail(ResultFault::WrongType, runtime::Sprintf("%q is not an unsigned integer", name));
    *out = n.u;
  }
  void u32(std::string_view name, uint32_t* out) {
    if (null()) return;
    Number n;
    if (!isNumber()) return wrong(name, "an unsigned 32-bit integer");
    if (!c_.number(&n)) return;
    if (n.kind != Number::Unsigned || n.u > std::numeric_limits<uint32_t>::max())
      return fail(ResultFault::WrongType,
                  runtime::Sprintf("%q is not an unsigned 32-bit integer", name));
    *out = uint32_t(n.u);
  }
  void f64(std::string_view name, double* out) {
    if (null()) return;
    Number n;
    if (!isNumber()) return wrong(name, "a number");
    if (c_.number(&n)) *out = n.d;
  }
  void text(std::string_view name, std::string* out) {
    if (null()) return;
    if (c_.peek() != '"') return wrong(name, "a text");
    if (c_.string(&scratch_)) *out = cutText(scratch_);
  }
  void boolean(std::string_view name, bool* out) {
    if (null()) return;
    const char c = c_.peek();
    if (c == 't') {
      if (c_.literal("true")) *out = true;
    } else if (c == 'f') {
      if (c_.literal("false")) *out = false;
    } else {
      wrong(name, "a boolean");
    }
  }
  // True when an object follows (to be read); null and other values are consumed.
  bool object(std::string_view name) {
    if (null()) return false;
    if (c_.peek() == '{') return true;
    wrong(name, "an object");
    return false;
  }
  // True when an array follows (to be read); null and other values are consumed.
  bool array(std::string_view name) {
    if (null()) return false;
    if (c_.peek() == '[') return true;
    wrong(name, "an array");
    return false;
  }
  void tooLarge(std::string_view what, size_t max) {
    fail(ResultFault::TooLarge, runtime::Sprintf("%s over %d", what, uint64_t(max)));
  }

  void ping(HttpPing* p) {
    if (!object("pings")) return;
    char buf[16];
    c_.object([&](const std::string& key) {
      const std::string_view k = lowerKey(key, buf);
      if (k == "timeout")
        boolean("timeout", &p->Timeout);
      else if (k == "ttl")
        u32("ttl", &p->Ttl);
      else if (k == "time")
        f64("time", &p->Time);
      else
        c_.skip();
    });
  }

  void pingSet(HttpPingSet* s) {
    if (!object("ping")) return;
    char buf[16];
    c_.object([&](const std::string& key) {
      const std::string_view k = lowerKey(key, buf);
      if (k == "pings") {
        s->Pings.reset();
        if (!array("pings")) return;
        s->Pings.emplace();
        c_.array([&](size_t i) {
          if (i >= MAX_PINGS) {
            if (i == MAX_PINGS) tooLarge("\"pings\" holds more elements than", MAX_PINGS);
            return c_.skip();
          }
          s->Pings->emplace_back();
          ping(&s->Pings->back());
        });
      } else if (k == "target") {
        text("target", &s->Target);
      } else if (k == "targetraw") {
        text("targetRaw", &s->TargetRaw);
      } else if (k == "sent") {
        u32("sent", &s->Sent);
      } else if (k == "received") {
        u32("received", &s->Received);
      } else {
        c_.skip();
      }
    });
  }

  void hop(HttpHop* h) {
    if (null()) return;
    if (c_.peek() != '{') return wrong("hops", "an array of objects");
    h->emplace();
    c_.object([&](const std::string& key) {
      if (h->value().size() >= MAX_HOP_ADDRS) {
        tooLarge("a hop's addresses", MAX_HOP_ADDRS);
        return c_.skip();
      }
      if (key.size() > MAX_HOP_KEY) {
        tooLarge("a hop's address text", MAX_HOP_KEY);
        return c_.skip();
      }
      HttpHopTimes times;
      if (array("a hop's times")) {
        times.emplace();
        c_.array([&](size_t i) {
          if (i >= MAX_HOP_TIMES) {
            if (i == MAX_HOP_TIMES) tooLarge("a hop's times", MAX_HOP_TIMES);
            return c_.skip();
          }
          double t = 0;
          f64("a hop's time", &t);
          times->push_back(t);
        });
      }
      // A key given twice keeps its last value, as in a map.
      for (auto& [k, v] : h->value())
        if (k == key) return void(v = std::move(times));
      h->value().emplace_back(key, std::move(times));
    });
  }

  void trace(HttpTrace* t) {
    if (!object("trace")) return;
    char buf[16];
    c_.object([&](const std::string& key) {
      const std::string_view k = lowerKey(key, buf);
      if (k == "hops") {
        t->Hops.reset();
        if (!array("hops")) return;
        t->Hops.emplace();
        c_.array([&](size_t i) {
          if (i >= MAX_HOPS) {
            if (i == MAX_HOPS) tooLarge("\"hops\" holds more elements than", MAX_HOPS);
            return c_.skip();
          }
          t->Hops->emplace_back();
          hop(&t->Hops->back());
        });
      } else if (k == "target") {
        text("target", &t->Target);
      } else if (k == "targetraw") {
        text("targetRaw", &t->TargetRaw);
      } else {
        c_.skip();
      }
    });
  }

  void result(HttpWrapper* w) {
    char buf[16];
    c_.object([&](const std::string& key) {
      const std::string_view k = lowerKey(key, buf);
      if (k == "test_id")
        u64("test_id", &w->TestId);
      else if (k == "agent_id")
        u64("agent_id", &w->AgentId);
      else if (k == "start")
        u64("start", &w->Start);
      else if (k == "end")
        u64("end", &w->End);
      else if (k == "agent_ip")
        text("agent_ip", &w->AgentIP);
      else if (k == "results") {
        if (!object("results")) return;
        char buf2[16];
        c_.object([&](const std::string& key2) {
          const std::string_view k2 = lowerKey(key2, buf2);
          if (k2 == "ping")
            pingSet(&w->Results.Ping);
          else if (k2 == "trace")
            trace(&w->Results.Trace);
          else
            c_.skip();
        });
      } else {
        c_.skip();
      }
    });
  }

 private:
  Cursor& c_;
  std::string scratch_;
};

void stats(HttpWrapper& w) {
  HttpPingSet& s = w.Results.Ping;
  s.Min = s.Max = s.Avg = 0;
  if (s.Pings && !s.Pings->empty()) {
    double sum = 0;
    s.Min = s.Max = (*s.Pings)[0].Time;
    for (const HttpPing& p : *s.Pings) {
      s.Min = std::min(s.Min, p.Time);
      s.Max = std::max(s.Max, p.Time);
      sum += p.Time;
    }
    s.Avg = sum / double(s.Pings->size());
  }
  s.WeightedMin = s.Min;
  s.WeightedMax = s.Max;
  s.WeightedAvg = s.Avg;
}

bool number(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  AppendJSONNumber(out, v);
  return true;
}

}  // namespace

runtime::Result<ParsedBody> parse(std::string_view body, BodyFault* fault) {
  auto refuse = [&](BodyFault f, runtime::Error e) -> runtime::Result<ParsedBody> {
    if (fault) *fault = f;
    return e;
  };
  Cursor c(body);
  if (c.peek() != '[') {
    c.skip();
    if (c.bad() || !c.atEnd()) return refuse(BodyFault::NotJSON, runtime::Error("not JSON"));
    return refuse(BodyFault::NotArray, runtime::Error("the body is not an array of results"));
  }
  ParsedBody out;
  bool tooMany = false;
  c.array([&](size_t i) {
    if (i >= MAX_RESULTS_PER_BODY) {
      tooMany = true;
      return c.fail();  // no need to read further
    }
    if (c.peek() != '{') {
      c.skip();
      const size_t k = size_t(ResultFault::NotObject);
      if (out.skipped[k]++ == 0) out.why[k] = "an element is not a result object";
      return;
    }
    Reader r(c);
    HttpWrapper w;
    r.result(&w);
    if (r.bad) {
      const size_t k = size_t(r.bad->kind);
      if (out.skipped[k]++ == 0) out.why[k] = std::move(r.bad->why);
      return;
    }
    w.src = ParseIP(w.AgentIP);
    stats(w);
    out.results.push_back(std::move(w));
  });
  if (tooMany)
    return refuse(BodyFault::TooManyResults, runtime::Errorf("the body holds more than %d results",
                                                             uint64_t(MAX_RESULTS_PER_BODY)));
  if (c.bad() || !c.atEnd()) return refuse(BodyFault::NotJSON, runtime::Error("not JSON"));
  return out;
}

uint32_t PackGeo(double lat, double lon) {
  auto half = [](double deg) -> uint32_t {
    const double x = std::trunc((deg + 180) * 100);
    // Outside the 32-bit range (or not a number) the conversion gives no value: 0.
    if (!(x >= -2147483648.0 && x <= 2147483647.0)) return 0;
    return uint32_t(int32_t(x)) & 0xFFFF;
  };
  return half(lat) << 16 | half(lon);
}

uint64_t TruncU64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

runtime::Result<std::string> PingsJSON(const std::optional<std::vector<HttpPing>>& pings) {
  if (!pings) return std::string("null");
  std::string out = "[";
  char b[16];
  for (size_t i = 0; i < pings->size(); i++) {
    const HttpPing& p = (*pings)[i];
    if (i) out += ',';
    out += p.Timeout ? "{\"timeout\":true,\"ttl\":" : "{\"timeout\":false,\"ttl\":";
    auto r = std::to_chars(b, b + sizeof b, p.Ttl);
    out.append(b, r.ptr);
    out += ",\"time\":";
    if (!number(out, p.Time)) return runtime::Error("json: unsupported value: a ping time");
    out += '}';
  }
  out += ']';
  return out;
}

runtime::Result<std::string> HopsJSON(const std::optional<std::vector<HttpHop>>& hops) {
  if (!hops) return std::string("null");
  std::string out = "[";
  for (size_t i = 0; i < hops->size(); i++) {
    const HttpHop& h = (*hops)[i];
    if (i) out += ',';
    if (!h) {
      out += "null";
      continue;
    }
    out += '{';
    for (size_t j = 0; j < h->size(); j++) {
      if (j) out += ',';
      runtime::AppendJSONString(out, (*h)[j].first, /*escapeHTML=*/false);
      out += ':';
      const HttpHopTimes& t = (*h)[j].second;
      if (!t) {
        out += "null";
        continue;
      }
      out += '[';
      for (size_t k = 0; k < t->size(); k++) {
        if (k) out += ',';
        if (!number(out, (*t)[k])) return runtime::Error("json: unsupported value: a hop time");
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace flx::active
