#include "active/results.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "active/json.h"
#include "runtime/format.h"

namespace flx::active {

using nlohmann::json;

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

// The key in lower case when it can name a member (no member name is longer than 16 bytes).
bool lowerKey(const std::string& k, char* out, size_t cap, std::string_view* view) {
  if (k.size() >= cap) return false;
  for (size_t i = 0; i < k.size(); i++) {
    char c = k[i];
    out[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  *view = std::string_view(out, k.size());
  return true;
}

// Iterates the members of an object with their keys in lower case.
template <typename F>
void members(const json& obj, F&& f) {
  char buf[24];
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string_view k;
    if (!lowerKey(it.key(), buf, sizeof buf, &k)) continue;
    f(k, it.value());
  }
}

std::string cutText(std::string_view s) {
  if (s.size() <= MAX_TEXT_COLUMN) return std::string(s);
  size_t n = MAX_TEXT_COLUMN;
  // Back to the start of the character the limit falls in.
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s.substr(0, n));
}

class Reader {
 public:
  std::optional<Bad> bad;

  void fail(ResultFault k, std::string why) {
    if (!bad) bad = Bad{k, std::move(why)};
  }
  void u64(const json& v, std::string_view name, uint64_t* out) {
    if (v.is_null()) return;
    if (!v.is_number_unsigned())
      return fail(ResultFault::WrongType, runtime::Sprintf("%q is not an unsigned integer", name));
    *out = v.get<uint64_t>();
  }
  void u32(const json& v, std::string_view name, uint32_t* out) {
    if (v.is_null()) return;
    if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return fail(ResultFault::WrongType,
                  runtime::Sprintf("%q is not an unsigned 32-bit integer", name));
    *out = uint32_t(v.get<uint64_t>());
  }
  void f64(const json& v, std::string_view name, double* out) {
    if (v.is_null()) return;
    if (!v.is_number())
      return fail(ResultFault::WrongType, runtime::Sprintf("%q is not a number", name));
    *out = v.get<double>();
  }
  void text(const json& v, std::string_view name, std::string* out) {
    if (v.is_null()) return;
    if (!v.is_string())
      return fail(ResultFault::WrongType, runtime::Sprintf("%q is not a text", name));
    *out = cutText(v.get_ref<const std::string&>());
  }
  void boolean(const json& v, std::string_view name, bool* out) {
    if (v.is_null()) return;
    if (!v.is_boolean())
      return fail(ResultFault::WrongType, runtime::Sprintf("%q is not a boolean", name));
    *out = v.get<bool>();
  }
  // An object or null; false (and the fault) for anything else.
  bool object(const json& v, std::string_view name) {
    if (v.is_object()) return true;
    if (!v.is_null()) fail(ResultFault::WrongType, runtime::Sprintf("%q is not an object", name));
    return false;
  }
  bool array(const json& v, std::string_view name, size_t max) {
    if (v.is_array()) {
      if (v.size() <= max) return true;
      fail(ResultFault::TooLarge,
           runtime::Sprintf("%q holds %d elements, more than %d", name, uint64_t(v.size()),
                            uint64_t(max)));
      return false;
    }
    if (!v.is_null()) fail(ResultFault::WrongType, runtime::Sprintf("%q is not an array", name));
    return false;
  }

  void ping(const json& v, HttpPing* p) {
    if (!object(v, "pings")) return;
    members(v, [&](std::string_view k, const json& m) {
      if (k == "timeout") boolean(m, "timeout", &p->Timeout);
      else if (k == "ttl") u32(m, "ttl", &p->Ttl);
      else if (k == "time") f64(m, "time", &p->Time);
    });
  }

  void pingSet(const json& v, HttpPingSet* s) {
    if (!object(v, "ping")) return;
    members(v, [&](std::string_view k, const json& m) {
      if (k == "pings") {
        s->Pings.reset();
        if (!array(m, "pings", MAX_PINGS)) return;
        s->Pings.emplace();
        s->Pings->resize(m.size());
        for (size_t i = 0; i < m.size() && !bad; i++) ping(m[i], &(*s->Pings)[i]);
      } else if (k == "target") {
        text(m, "target", &s->Target);
      } else if (k == "targetraw") {
        text(m, "targetRaw", &s->TargetRaw);
      } else if (k == "sent") {
        u32(m, "sent", &s->Sent);
      } else if (k == "received") {
        u32(m, "received", &s->Received);
      }
    });
  }

  void hop(const json& v, HttpHop* h) {
    if (v.is_null()) return;
    if (!v.is_object()) return fail(ResultFault::WrongType, "a hop is not an object");
    if (v.size() > MAX_HOP_ADDRS)
      return fail(ResultFault::TooLarge,
                  runtime::Sprintf("a hop holds %d addresses, more than %d", uint64_t(v.size()),
                                   uint64_t(MAX_HOP_ADDRS)));
    h->emplace();
    h->value().reserve(v.size());
    for (auto it = v.begin(); it != v.end() && !bad; ++it) {
      if (it.key().size() > MAX_HOP_KEY)
        return fail(ResultFault::TooLarge, "a hop's address is over its length limit");
      HttpHopTimes times;
      const json& t = it.value();
      if (!t.is_null()) {
        if (!t.is_array()) return fail(ResultFault::WrongType, "a hop's times are no array");
        if (t.size() > MAX_HOP_TIMES)
          return fail(ResultFault::TooLarge,
                      runtime::Sprintf("a hop's address holds %d times, more than %d",
                                       uint64_t(t.size()), uint64_t(MAX_HOP_TIMES)));
        times.emplace(t.size());
        for (size_t i = 0; i < t.size(); i++) {
          if (t[i].is_null()) continue;
          if (!t[i].is_number()) return fail(ResultFault::WrongType, "a hop's time is no number");
          (*times)[i] = t[i].get<double>();
        }
      }
      h->value().emplace_back(it.key(), std::move(times));
    }
  }

  void trace(const json& v, HttpTrace* t) {
    if (!object(v, "trace")) return;
    members(v, [&](std::string_view k, const json& m) {
      if (k == "hops") {
        t->Hops.reset();
        if (!array(m, "hops", MAX_HOPS)) return;
        t->Hops.emplace(m.size());
        for (size_t i = 0; i < m.size() && !bad; i++) hop(m[i], &(*t->Hops)[i]);
      } else if (k == "target") {
        text(m, "target", &t->Target);
      } else if (k == "targetraw") {
        text(m, "targetRaw", &t->TargetRaw);
      }
    });
  }

  void result(const json& v, HttpWrapper* w) {
    if (!v.is_object()) return fail(ResultFault::NotObject, "an element is not a result object");
    members(v, [&](std::string_view k, const json& m) {
      if (k == "test_id") u64(m, "test_id", &w->TestId);
      else if (k == "agent_id") u64(m, "agent_id", &w->AgentId);
      else if (k == "start") u64(m, "start", &w->Start);
      else if (k == "end") u64(m, "end", &w->End);
      else if (k == "agent_ip") text(m, "agent_ip", &w->AgentIP);
      else if (k == "results" && object(m, "results")) {
        members(m, [&](std::string_view k2, const json& part) {
          if (k2 == "ping") pingSet(part, &w->Results.Ping);
          else if (k2 == "trace") trace(part, &w->Results.Trace);
        });
      }
    });
  }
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

void quote(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const uint8_t c = uint8_t(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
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
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return refuse(BodyFault::NotJSON, runtime::Error("not JSON"));
  if (!doc.is_array())
    return refuse(BodyFault::NotArray, runtime::Error("the body is not an array of results"));
  if (doc.size() > MAX_RESULTS_PER_BODY)
    return refuse(BodyFault::TooManyResults,
                  runtime::Errorf("the body holds %d results, more than %d",
                                  uint64_t(doc.size()), uint64_t(MAX_RESULTS_PER_BODY)));
  ParsedBody out;
  out.results.reserve(doc.size());
  for (const json& v : doc) {
    Reader r;
    HttpWrapper w;
    r.result(v, &w);
    if (r.bad) {
      const size_t k = size_t(r.bad->kind);
      if (out.skipped[k]++ == 0) out.why[k] = std::move(r.bad->why);
      continue;
    }
    w.src = ParseIP(w.AgentIP);
    stats(w);
    out.results.push_back(std::move(w));
  }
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
      quote(out, (*h)[j].first);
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
