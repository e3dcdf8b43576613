#include "flow/syslog_adaptor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::flow {

using runtime::Level;

namespace syslogdetail {

void SetAddress(record::FLX& r, std::string_view text, bool src) {
  if (text.empty() || text.size() > 64) return;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t a[16];
  if (inet_pton(AF_INET, buf, a) == 1) {
    uint32_t v = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
    src ? r.SetIpv4SrcAddr(v) : r.SetIpv4DstAddr(v);
    return;
  }
  if (inet_pton(AF_INET6, buf, a) != 1) return;
  static constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, MAPPED, 12) == 0) {
    uint32_t v = (uint32_t(a[12]) << 24) | (uint32_t(a[13]) << 16) | (uint32_t(a[14]) << 8) | a[15];
    src ? r.SetIpv4SrcAddr(v) : r.SetIpv4DstAddr(v);
    return;
  }
  src ? r.SetIpv6SrcAddr(std::span<const uint8_t>(a, 16))
      : r.SetIpv6DstAddr(std::span<const uint8_t>(a, 16));
}

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool ParseMAC(std::string_view s, uint64_t* out) {
  uint8_t octets[20];
  size_t n = 0;
  if (s.size() < 14) return false;
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:..., 6, 8 or 20 octets.
    if ((s.size() + 1) % 3 != 0) return false;
    n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    char sep = s[2];
    for (size_t i = 0; i < n; i++) {
      size_t at = 3 * i;
      int hi = runtime::HexDigitValue(s[at]), lo = runtime::HexDigitValue(s[at + 1]);
      if (hi < 0 || lo < 0) return false;
      if (i + 1 < n && s[at + 2] != sep) return false;
      octets[i] = uint8_t(hi << 4 | lo);
    }
  } else if (s[4] == '.') {
    // xxxx.xxxx.xxxx, 3, 4 or 10 groups.
    if ((s.size() + 1) % 5 != 0) return false;
    size_t groups = (s.size() + 1) / 5;
    if (groups != 3 && groups != 4 && groups != 10) return false;
    n = groups * 2;
    for (size_t g = 0; g < groups; g++) {
      size_t at = 5 * g;
      int v[4];
      for (int k = 0; k < 4; k++) {
        v[k] = runtime::HexDigitValue(s[at + k]);
        if (v[k] < 0) return false;
      }
      if (g + 1 < groups && s[at + 4] != '.') return false;
      octets[2 * g] = uint8_t(v[0] << 4 | v[1]);
      octets[2 * g + 1] = uint8_t(v[2] << 4 | v[3]);
    }
  } else {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 6; i++) v = v << 8 | octets[i];
  *out = v;
  return true;
}

size_t FindAsaIPs(std::string_view s, AsaIP out[2]) {
  // Leftmost-first with a lazy capture that may not cross a line end: from each ":" the capture
  // runs to the first "/" followed by a digit at least one byte on, unless a line end comes first.
  size_t found = 0, pos = 0;
  size_t slash = std::string_view::npos;  // the last '/'+digit found, reused while ahead
  auto nextSlash = [&](size_t from) {
    if (slash != std::string_view::npos && slash >= from) return slash;
    for (size_t j = from; j + 1 < s.size(); j++) {
      if (s[j] == '/' && isDigit(s[j + 1])) return slash = j;
    }
    return slash = std::string_view::npos;
  };
  while (found < 2 && pos < s.size()) {
    size_t i = s.find(':', pos);
    if (i == std::string_view::npos) break;
    size_t j = nextSlash(i + 2);
    if (j == std::string_view::npos) break;
    size_t nl = s.find('\n', i + 1);
    if (nl < j) {
      pos = nl + 1;
      continue;
    }
    size_t e = j + 1;
    while (e < s.size() && isDigit(s[e])) e++;
    out[found++] = {s.substr(i + 1, j - i - 1), s.substr(j + 1, e - j - 1)};
    pos = e;
  }
  return found;
}

std::string_view FindNumberAfter(std::string_view s, std::string_view word) {
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    size_t b = at + word.size(), e = b;
    while (e < s.size() && isDigit(s[e])) e++;
    if (e > b) return s.substr(b, e - b);
  }
  return {};
}

}  // namespace syslogdetail

using namespace syslogdetail;

namespace {

constexpr std::string_view STR_COLS[6] = {"STR00", "STR01", "STR02", "STR03", "STR04", "STR05"};
constexpr std::string_view INT_COLS[6] = {"INT00", "INT01", "INT02", "INT03", "INT04", "INT05"};
constexpr std::string_view INT64_COL = "INT64_00";
constexpr size_t DEFAULT_PIECE = 64;
// Outside text is cut to this many bytes before it is quoted into a log line.
constexpr size_t LOG_TEXT_MAX = 512;

std::string_view cut(std::string_view s) { return s.substr(0, std::min(s.size(), LOG_TEXT_MAX)); }

// A number field: set only when the text is wholly a decimal integer.
template <typename F>
void setNumber(std::string_view text, F&& set) {
  int64_t v;
  if (ParseInt(text, &v)) set(v);
}

struct Entry {
  uint32_t id;
  enum { STR, U32, U64 } kind;
  std::string_view s;
  uint64_t n;
};

void setCustoms(record::FLX& r, std::span<const Entry> entries) {
  record::Custom_List list = record::NewCustomList(r.Seg(), uint32_t(entries.size()));
  for (uint32_t i = 0; i < entries.size(); i++) {
    record::Custom c = list.At(i);
    c.SetId(entries[i].id);
    switch (entries[i].kind) {
      case Entry::STR:
        c.Value().SetStrVal(entries[i].s);
        break;
      case Entry::U32:
        c.Value().SetUint32Val(uint32_t(entries[i].n));
        break;
      case Entry::U64:
        c.Value().SetUint64Val(entries[i].n);
        break;
    }
  }
  r.SetCustom(list);
}

runtime::Error typeError(std::string_view what) {
  return runtime::Errorf("syslog settings: %s", what);
}

}  // namespace

runtime::Result<GrokConf> ParseGrokConf(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return runtime::Errorf("syslog settings: %s", e.what());
  }
  if (!j.is_object()) return typeError("the document is not an object");
  GrokConf conf;
  if (auto p = j.find("patterns"); p != j.end() && !p->is_null()) {
    if (!p->is_object()) return typeError("\"patterns\" is not an object");
    std::map<std::string, std::string> pats;
    for (const auto& [k, v] : p->items()) {
      if (!v.is_string()) return typeError("a pattern is not text");
      pats[k] = v.get<std::string>();
    }
    conf.patterns = std::move(pats);
  }
  if (auto d = j.find("devices"); d != j.end() && !d->is_null()) {
    if (!d->is_object()) return typeError("\"devices\" is not an object");
    for (const auto& [k, v] : d->items()) {
      if (v.is_null()) {
        conf.devices[k] = {};
        continue;
      }
      if (!v.is_object()) return typeError("a device entry is not an object");
      GrokRow row;
      if (auto t = v.find("types"); t != v.end() && !t->is_null()) {
        if (!t->is_array()) return typeError("\"types\" is not a list");
        std::vector<std::string> types;
        for (const auto& e : *t) {
          if (!e.is_string()) return typeError("a type is not text");
          types.push_back(e.get<std::string>());
        }
        row.types = std::move(types);
      }
      if (auto s = v.find("skip_default"); s != v.end() && !s->is_null()) {
        if (!s->is_boolean()) return typeError("\"skip_default\" is not a boolean");
        row.skipDefault = s->get<bool>();
      }
      conf.devices[k] = std::move(row);
    }
  }
  return conf;
}

Syslog::Syslog(runtime::Logger& log, std::string clientId,
               std::shared_ptr<const CustomColumn> customCols, SyslogOptions opts)
    : log_(&log),
      clientId_(std::move(clientId)),
      customCols_(std::move(customCols)),
      opts_(std::move(opts)) {
  unknownType_ = metrics::NewLogOnce("client_", "SyslogUnknown", clientId_,
                                     metrics::LogFuncOf(log, Level::Error), opts_.registry);
  dropped_ = metrics::NewLogOnce("client_", "SyslogDropped", clientId_,
                                 metrics::LogFuncOf(log, Level::Warn), opts_.registry);
  grokErrors_ = metrics::NewLogOnce("client_", "SyslogGrokStopped", clientId_,
                                    metrics::LogFuncOf(log, Level::Warn), opts_.registry);
  std::vector<std::string> missing;
  std::array<uint32_t, 13> ids{};
  for (size_t i = 0; i < 13; i++) {
    std::string_view name = i < 6 ? STR_COLS[i] : i < 12 ? INT_COLS[i - 6] : INT64_COL;
    std::pair<uint32_t, bool> found{0, false};
    if (customCols_) found = customCols_->LookupColumn(name);
    if (found.second) {
      ids[i] = found.first;
    } else {
      missing.emplace_back(name);
    }
  }
  if (missing.empty()) {
    allColsOK_ = true;
    std::copy(ids.begin(), ids.begin() + 6, ptID_.begin());
    std::copy(ids.begin() + 6, ids.begin() + 12, ptIDInt_.begin());
    ptIDInt64_[0] = ids[12];
  } else {
    log.Warnf(runtime::LOG_PREFIX,
              "syslog: the device lacks the custom columns %v; its syslog texts are dropped",
              missing);
  }
}

runtime::Error Syslog::setGrok(const std::optional<std::map<std::string, std::string>>& patterns,
                               const std::optional<std::vector<std::string>>& types,
                               bool skipDefault) {
  if (!patterns && !types) return {};
  grok::Config cfg = opts_.grok;
  cfg.NamedCapturesOnly = true;
  cfg.RemoveEmptyValues = true;
  cfg.SkipDefaultPatterns = skipDefault;
  auto g = std::make_unique<grok::Grok>(cfg);
  if (patterns) {
    if (auto e = g->AddPatterns(*patterns); !e.ok()) return e;
  }
  grk_ = std::move(g);
  logTypes_ = types ? *types : std::vector<std::string>{};
  log_->Infof(runtime::LOG_PREFIX,
              "Adding %d grok logTypes and %d custom patterns -- skipping default=%v",
              logTypes_.size(), patterns ? patterns->size() : 0, skipDefault);
  return {};
}

runtime::Error Syslog::parseConfig(uint32_t deviceId, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return runtime::Errorf("open %s: %s", path, std::strerror(errno));
  std::string text;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    text.append(buf, size_t(in.gcount()));
    if (text.size() > MAX_SYSLOG_CONF_BYTES) {
      return runtime::Errorf("read %s: larger than %d bytes", path, MAX_SYSLOG_CONF_BYTES);
    }
  }
  if (in.bad()) return runtime::Errorf("read %s: %s", path, std::strerror(errno));
  auto conf = ParseGrokConf(text);
  if (!conf.ok()) return conf.error();
  auto row = conf.value().devices.find(std::to_string(deviceId));
  if (row == conf.value().devices.end()) return setGrok(std::nullopt, std::nullopt, false);
  return setGrok(conf.value().patterns, row->second.types, row->second.skipDefault);
}

DecodeResult Syslog::Decode(std::span<const uint8_t> message, ClientFlowControl*) {
  DecodeResult res;
  res.ok = true;
  std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (text.empty()) return res;
  if (!allColsOK_) {
    dropped_->LogOncef(runtime::LOG_PREFIX,
                       "syslog text dropped: the device lacks the generic custom columns");
    return res;
  }
  record::Record r = record::NewFLX();
  if (text.find("%ASA-") != std::string_view::npos) {
    setASAToFLX(r, text);
  } else if (text.find("PFE_FW_SYSLOG") != std::string_view::npos) {
    setPFEToFLX(r, text);
  } else {
    bool matched = false;
    if (grk_) {
      for (const auto& expr : logTypes_) {
        bool stopped = false;
        auto caps = grk_->Parse(expr, text, &stopped);
        if (!caps.ok()) {
          if (stopped) {
            grokErrors_->LogOncef(runtime::LOG_PREFIX,
                                  "syslog grok expression %q stopped at its match limit on %q",
                                  expr, cut(text));
          }
          continue;
        }
        if (caps.value().empty()) continue;
        setGrokToFLX(r, caps.value());
        matched = true;
      }
    }
    if (!matched) {
      unknownType_->LogOncef(runtime::LOG_PREFIX, "syslog parser found an unexpected message: %q",
                             cut(text));
      setDefaultToFLX(r, text);
    }
  }
  res.records.push_back(std::move(r));
  return res;
}

bool Syslog::setASAToFLX(record::FLX& r, std::string_view text) {
  r.SetProtocol(58);
  r.SetInPkts(1);
  AsaIP ips[2];
  if (FindAsaIPs(text, ips) == 2) {
    for (int k = 0; k < 2; k++) {
      std::string_view a = ips[k].addr;
      size_t colon = a.rfind(':');
      if (colon != std::string_view::npos) a = a.substr(colon + 1);
      SetAddress(r, a, k == 0);
      setNumber(ips[k].port, [&](int64_t v) {
        k == 0 ? r.SetL4SrcPort(uint32_t(v)) : r.SetL4DstPort(uint32_t(v));
      });
    }
  }
  setNumber(FindNumberAfter(text, "bytes "), [&](int64_t v) { r.SetInBytes(uint64_t(v)); });
  int64_t connID = 0;
  if (!ParseInt(FindNumberAfter(text, "connection "), &connID)) connID = 0;
  int64_t sevLevel = 0, alertNum = 0;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view head = text.substr(0, colon);
    std::string_view pieces[3];
    size_t n = 0, start = 0;
    for (;;) {
      size_t dash = head.find('-', start);
      if (n < 3)
        pieces[n] = head.substr(start, dash == std::string_view::npos ? dash : dash - start);
      n++;
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (n == 3) {
      if (!ParseInt(pieces[1], &sevLevel)) sevLevel = 0;
      if (!ParseInt(pieces[2], &alertNum)) alertNum = 0;
    }
  }
  Entry e[4] = {{ptID_[0], Entry::STR, text, 0},
                {ptIDInt64_[0], Entry::U64, {}, uint64_t(connID)},
                {ptIDInt_[0], Entry::U32, {}, uint64_t(sevLevel)},
                {ptIDInt_[1], Entry::U32, {}, uint64_t(alertNum)}};
  setCustoms(r, e);
  return true;
}

bool Syslog::setPFEToFLX(record::FLX& r, std::string_view text) {
  std::vector<Entry> customs;
  customs.push_back({ptID_[0], Entry::STR, text, 0});
  size_t word = 0, pos = 0;
  while (pos <= text.size() && word < 14) {
    size_t blank = text.find(' ', pos);
    std::string_view w =
        text.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    pos = blank == std::string_view::npos ? text.size() + 1 : blank + 1;
    if (w.empty()) continue;
    uint64_t mac;
    switch (word) {
      case 1:
      case 2:
      case 3:
        customs.push_back({ptID_[word], Entry::STR, w, 0});
        break;
      case 5:
        if (ParseMAC(w, &mac)) r.SetSrcEthMac(mac);
        break;
      case 7:
        if (ParseMAC(w, &mac)) r.SetDstEthMac(mac);
        break;
      case 8:
        r.SetProtocol(w == "tcp" ? 6 : w == "udp" ? 17 : w == "icmp" ? 1 : 58);
        break;
      case 9:
        SetAddress(r, w, true);
        break;
      case 10:
        SetAddress(r, w, false);
        break;
      case 11:
        setNumber(w, [&](int64_t v) { r.SetL4SrcPort(uint32_t(v)); });
        break;
      case 12:
        setNumber(w, [&](int64_t v) { r.SetL4DstPort(uint32_t(v)); });
        break;
      case 13:
        setNumber(w.substr(1), [&](int64_t v) { r.SetInPkts(uint64_t(v)); });
        break;
      default:
        break;
    }
    word++;
  }
  r.SetInBytes(1);
  setCustoms(r, customs);
  return true;
}

bool Syslog::setGrokToFLX(record::FLX& r, const grok::Captures& caps) {
  auto counter = [&](std::string_view name) -> uint64_t {
    auto it = caps.find(name);
    if (it == caps.end()) return 0;
    if (it->second.kind == grok::Value::INT) return uint64_t(it->second.i);
    if (it->second.kind == grok::Value::TEXT) {
      int64_t v;
      return ParseInt(it->second.text, &v) ? uint64_t(v) : 0;
    }
    return 0;
  };
  uint64_t bytes = counter("bytes"), packets = counter("packets");
  std::vector<std::string> texts;  // "name=value", in the map's byte order of names
  for (const auto& [name, v] : caps) {
    if (texts.size() == ptID_.size()) break;
    if (name == "bytes" || name == "packets" || name == "clientip" || name == "localip") continue;
    if (v.kind != grok::Value::TEXT) continue;
    texts.push_back(name + "=" + v.text);
  }
  r.SetProtocol(58);
  r.SetInPkts(packets);
  r.SetInBytes(bytes);
  if (auto it = caps.find("localip"); it != caps.end() && it->second.kind == grok::Value::TEXT) {
    SetAddress(r, it->second.text, true);
  }
  if (auto it = caps.find("clientip"); it != caps.end() && it->second.kind == grok::Value::TEXT) {
    SetAddress(r, it->second.text, false);
  }
  std::vector<Entry> customs;
  for (size_t i = 0; i < texts.size(); i++) customs.push_back({ptID_[i], Entry::STR, texts[i], 0});
  setCustoms(r, customs);
  return true;
}

bool Syslog::setDefaultToFLX(record::FLX& r, std::string_view text) {
  r.SetProtocol(58);
  r.SetInPkts(1);
  std::vector<Entry> customs;
  for (size_t i = 0; i < ptID_.size() && i * DEFAULT_PIECE < text.size(); i++) {
    customs.push_back({ptID_[i], Entry::STR, text.substr(i * DEFAULT_PIECE, DEFAULT_PIECE), 0});
  }
  setCustoms(r, customs);
  return true;
}

runtime::Result<std::unique_ptr<Syslog>> NewSyslog(runtime::Logger& log, std::string clientId,
                                                   uint32_t deviceId,
                                                   std::shared_ptr<const CustomColumn> customCols,
                                                   const std::string& syslogConf,
                                                   SyslogOptions opts) {
  auto s =
      std::make_unique<Syslog>(log, std::move(clientId), std::move(customCols), std::move(opts));
  if (!syslogConf.empty()) {
    if (auto e = s->parseConfig(deviceId, syslogConf); !e.ok()) return e;
  }
  return s;
}

}  // namespace flx::flow
