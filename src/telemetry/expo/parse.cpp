#include "telemetry/expo/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::telemetry::expo {

std::string_view MetricTypeName(int32_t t) {
  switch (t) {
    case COUNTER:
      return "COUNTER";
    case GAUGE:
      return "GAUGE";
    case SUMMARY:
      return "SUMMARY";
    case UNTYPED:
      return "UNTYPED";
    case HISTOGRAM:
      return "HISTOGRAM";
    case GAUGE_HISTOGRAM:
      return "GAUGE_HISTOGRAM";
  }
  return "UNKNOWN";
}

// ---------------------------------------------------------------------------------------------
// Media type.

namespace {

bool isTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A media type and its parameters by the usual rules: type/subtype tokens, then parameters
// name=value with the value a token or a quoted string; a repeated parameter fails.
bool parseMediaType(std::string_view v, std::string& type,
                    std::map<std::string, std::string>& params) {
  size_t semi = v.find(';');
  std::string_view base = trimSpace(v.substr(0, semi));
  if (base.empty()) return false;
  size_t slash = base.find('/');
  auto allTokens = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
  };
  if (slash == std::string_view::npos) {
    if (!allTokens(base)) return false;
  } else if (!allTokens(base.substr(0, slash)) || !allTokens(base.substr(slash + 1))) {
    return false;
  }
  type = lower(base);
  if (semi == std::string_view::npos) return true;
  std::string_view rest = v.substr(semi);
  while (!rest.empty()) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    if (rest.empty()) break;  // a trailing ";"
    size_t i = 0;
    while (i < rest.size() && isTokenChar(rest[i])) i++;
    if (i == 0) return false;
    std::string name = lower(rest.substr(0, i));
    rest.remove_prefix(i);
    rest = trimSpace(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t j = 1;
      bool closed = false;
      while (j < rest.size()) {
        char c = rest[j];
        if (c == '\\' && j + 1 < rest.size()) {
          value += rest[j + 1];
          j += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          j++;
          break;
        }
        value += c;
        j++;
      }
      if (!closed) return false;
      rest.remove_prefix(j);
    } else {
      size_t j = 0;
      while (j < rest.size() && isTokenChar(rest[j])) j++;
      if (j == 0) return false;
      value = std::string(rest.substr(0, j));
      rest.remove_prefix(j);
    }
    if (!params.emplace(std::move(name), std::move(value)).second) return false;
  }
  return true;
}

}  // namespace

bool IsDelimited(std::string_view contentType) {
  std::string type;
  std::map<std::string, std::string> params;
  if (contentType.empty() || !parseMediaType(contentType, type, params)) return false;
  if (type != "application/vnd.google.protobuf") return false;
  auto enc = params.find("encoding");
  auto proto = params.find("proto");
  return enc != params.end() && enc->second == "delimited" && proto != params.end() &&
         proto->second == "io.prometheus.client.MetricFamily";
}

// ---------------------------------------------------------------------------------------------
// Per-body bounds.

namespace {

struct Budget {
  const ParseLimits& lim;
  size_t families = 0, metrics = 0, labels = 0;
  // The failure text when a bound is passed, else "".
  std::string_view Take(size_t f, size_t m, size_t l) {
    families += f, metrics += m, labels += l;
    if (families > lim.maxFamilies) return "too many metric families in one body";
    if (metrics > lim.maxMetrics) return "too many metrics in one body";
    if (labels > lim.maxLabels) return "too many labels in one body";
    return {};
  }
  // Whether a bound has been passed.
  bool Passed() const {
    return families > lim.maxFamilies || metrics > lim.maxMetrics || labels > lim.maxLabels;
  }
};

// ---------------------------------------------------------------------------------------------
// Text form.

bool isMetricNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool isMetricNameChar(char c) { return isMetricNameStart(c) || (c >= '0' && c <= '9'); }
bool isLabelNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isLabelNameChar(char c) { return isLabelNameStart(c) || (c >= '0' && c <= '9'); }

// A float the way exposition values are written: decimal or hexadecimal, an optional sign, and
// NaN and infinities in any letter case ("Inf", "+Inf", "-Inf", "infinity").
bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool neg = false;
  std::string_view t = s;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '+' || t.front() == '-') return false;
  if (runtime::EqualFold(t, "inf") || runtime::EqualFold(t, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (runtime::EqualFold(t, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Only digits, '.', exponents and hex digits from here: no "nan(...)" or other spellings.
  std::chars_format fmt = std::chars_format::general;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    fmt = std::chars_format::hex;
    if (t.empty() || !(std::isxdigit(static_cast<unsigned char>(t[0])) || t[0] == '.')) {
      return false;
    }
  } else if (!(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '.')) {
    return false;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, fmt);
  if (p != t.data() + t.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow goes to infinity, underflow to zero, as a decimal reader rounds.
    v = std::fabs(v) < 1 ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') b++;
  if (b == e || (*b == '-' && b + 1 == e)) return false;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

class TextParser {
 public:
  TextParser(std::string& s, const ParseLimits& lim) : s_(s), budget_{lim} {}

  runtime::Error Parse(std::vector<FamilyPtr>& out, std::shared_ptr<const std::string>& keep);
  uint64_t LabelCompares() const { return compares_; }

 private:
  struct Fam {
    FamilyPtr f;
    bool typed = false, helped = false;
    std::unordered_map<std::string, uint32_t> groups;  // histogram and summary metrics
  };
  enum class Suffix { None, Bucket, Sum, Count };
  // The duplicate-label check of one sample line: each of the first SCAN_LABELS labels is
  // compared with those before it as it is read; past them, the line's names are sorted once
  // when its labels end (or a fault ends them), so that a line of n labels costs n log n
  // comparisons rather than n squared, whatever the names.
  static constexpr size_t SCAN_LABELS = 16;
  bool repeatsEarlierLabel(const MetricFamily& fam, size_t labelStart, std::string_view name);
  bool anyLabelRepeats(const MetricFamily& fam, size_t labelStart);

  runtime::Error fail(std::string_view what, runtime::ErrorKind kind = runtime::ErrorKind::Other) {
    return runtime::Errorf(kind, "text format parsing error in line %d: %s", line_, what);
  }
  // A bound of the body passed.
  runtime::Error failBound(std::string_view what) {
    return fail(what, runtime::ErrorKind::LimitExceeded);
  }
  bool atEnd() const { return i_ >= s_.size(); }
  char cur() const { return s_[i_]; }
  void skipBlank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) i_++;
  }
  bool atLineEnd() const { return atEnd() || cur() == '\n'; }
  std::string_view tokenUntilBlank() {
    size_t b = i_;
    while (i_ < s_.size() && s_[i_] != ' ' && s_[i_] != '\t' && s_[i_] != '\n') i_++;
    return std::string_view(s_).substr(b, i_ - b);
  }
  TextRef metricName() {
    size_t b = i_;
    if (atEnd() || !isMetricNameStart(cur())) return {0, 0};
    while (i_ < s_.size() && isMetricNameChar(s_[i_])) i_++;
    return {uint32_t(b), uint32_t(i_ - b)};
  }
  std::string_view view(TextRef r) const { return std::string_view(s_).substr(r.off, r.len); }

  Fam* family(std::string_view name, bool create);
  runtime::Error comment();
  runtime::Error sample();
  runtime::Error labelBlock(MetricFamily& fam, size_t labelStart, Suffix suffix,
                            std::string_view metric);

  std::string& s_;
  Budget budget_;
  size_t i_ = 0;
  size_t line_ = 1;
  std::vector<Fam> fams_;
  std::unordered_map<std::string_view, uint32_t> byName_;
  std::vector<std::pair<std::string_view, std::string_view>> sortBuf_;
  std::string key_;
  uint64_t compares_ = 0;
  std::vector<uint32_t> order_;  // anyLabelRepeats' sort
};

// Names stay where they were read: only values are unescaped in place, and a value's text never
// reaches back over its name.
bool TextParser::repeatsEarlierLabel(const MetricFamily& fam, size_t labelStart,
                                     std::string_view name) {
  for (size_t k = labelStart; k < fam.labels.size(); k++) {
    compares_++;
    if (view(fam.labels[k].name) == name) return true;
  }
  return false;
}

bool TextParser::anyLabelRepeats(const MetricFamily& fam, size_t labelStart) {
  const size_t n = fam.labels.size() - labelStart;
  order_.resize(n);
  for (size_t k = 0; k < n; k++) order_[k] = uint32_t(labelStart + k);
  auto name = [&](uint32_t k) { return view(fam.labels[k].name); };
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    compares_++;
    return name(a) < name(b);
  });
  for (size_t k = 1; k < n; k++) {
    compares_++;
    if (name(order_[k - 1]) == name(order_[k])) return true;
  }
  return false;
}

TextParser::Fam* TextParser::family(std::string_view name, bool create) {
  auto it = byName_.find(name);
  if (it != byName_.end()) return &fams_[it->second];
  if (!create) return nullptr;
  if (fams_.size() >= budget_.lim.maxFamilies) return nullptr;
  budget_.families++;
  Fam f;
  f.f = std::make_unique<MetricFamily>();
  const size_t off = static_cast<size_t>(name.data() - s_.data());
  f.f->name = {uint32_t(off), uint32_t(name.size())};
  f.f->type = UNTYPED;
  fams_.push_back(std::move(f));
  byName_.emplace(name, uint32_t(fams_.size() - 1));
  return &fams_.back();
}

runtime::Error TextParser::comment() {
  i_++;  // '#'
  skipBlank();
  std::string_view word = tokenUntilBlank();
  if (word != "HELP" && word != "TYPE") {
    while (!atLineEnd()) i_++;
    return {};
  }
  skipBlank();
  TextRef name = metricName();
  if (name.len == 0 || !(atLineEnd() || cur() == ' ' || cur() == '\t')) {
    return fail("invalid metric name in comment");
  }
  skipBlank();
  const bool help = word == "HELP";
  Fam* f = family(view(name), true);
  if (!f) return failBound("too many metric families in one body");
  if (help) {
    if (f->helped) return fail(runtime::Sprintf("second HELP line for metric name %q", view(name)));
    f->helped = true;
    while (!atLineEnd()) {
      if (cur() == '\\') {
        if (i_ + 1 >= s_.size() || (s_[i_ + 1] != '\\' && s_[i_ + 1] != 'n')) {
          return fail("invalid escape sequence in HELP docstring");
        }
        i_++;
      }
      i_++;
    }
    return {};
  }
  if (f->typed || !f->f->metric.empty()) {
    return fail(runtime::Sprintf(
        "second TYPE line for metric name %q, or TYPE reported after samples", view(name)));
  }
  std::string_view t = tokenUntilBlank();
  int32_t type;
  if (t == "counter") {
    type = COUNTER;
  } else if (t == "gauge") {
    type = GAUGE;
  } else if (t == "summary") {
    type = SUMMARY;
  } else if (t == "histogram") {
    type = HISTOGRAM;
  } else if (t == "untyped") {
    type = UNTYPED;
  } else {
    return fail(runtime::Sprintf("unknown metric type %q", t));
  }
  skipBlank();
  if (!atLineEnd()) return fail("unexpected text after the type");
  f->typed = true;
  f->f->type = type;
  return {};
}

// The labels of one sample line after its "{", appended to the family's list, up to the "}".
runtime::Error TextParser::labelBlock(MetricFamily& fam, size_t labelStart, Suffix suffix,
                                      std::string_view metric) {
  while (true) {
    skipBlank();
    if (atEnd()) return fail("unexpected end of input in labels");
    if (cur() == '}') {
      i_++;
      return {};
    }
    size_t nb = i_;
    if (!isLabelNameStart(cur()))
      return fail("invalid label name for metric " + std::string(metric));
    while (i_ < s_.size() && isLabelNameChar(s_[i_])) i_++;
    TextRef lname{uint32_t(nb), uint32_t(i_ - nb)};
    std::string_view ln = view(lname);
    if (ln == "__name__") return fail("label name \"__name__\" is reserved");
    skipBlank();
    if (atEnd() || cur() != '=') return fail("expected '=' after label name");
    i_++;
    skipBlank();
    if (atEnd() || cur() != '"') return fail("expected '\"' at start of label value");
    i_++;
    // The value, unescaped in place: the unescaped text is never longer.
    size_t w = i_;
    const size_t vb = i_;
    bool closed = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') break;
      if (c == '"') {
        closed = true;
        i_++;
        break;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) break;
        char e = s_[i_ + 1];
        if (e == '\\' || e == '"') {
          c = e;
        } else if (e == 'n') {
          c = '\n';
        } else {
          return fail(runtime::Sprintf("invalid escape sequence '\\%c' in label value", e));
        }
        i_ += 2;
      } else {
        i_++;
      }
      s_[w++] = c;
    }
    if (!closed) return fail("unterminated label value");
    TextRef lval{uint32_t(vb), uint32_t(w - vb)};
    // A summary's quantile and a bucket's bound are no labels of the metric: they repeat
    // nothing (no earlier label of the line has their name) and are not remembered.
    const bool special = (fam.type == SUMMARY && ln == "quantile" && suffix == Suffix::None) ||
                         (fam.type == HISTOGRAM && ln == "le" && suffix == Suffix::Bucket);
    if (!special && fam.labels.size() - labelStart < SCAN_LABELS &&
        repeatsEarlierLabel(fam, labelStart, ln)) {
      return fail(runtime::Sprintf("duplicate label names for metric %q", metric));
    }
    if (special) {
      double q;
      if (!parseFloat(view(lval), q)) {
        return fail(
            runtime::Sprintf("expected float as value for %q label, got %q", ln, view(lval)));
      }
    } else {
      fam.labels.push_back({lname, lval});
    }
    skipBlank();
    if (atEnd()) return fail("unexpected end of input in labels");
    if (cur() == ',') {
      i_++;
    } else if (cur() != '}') {
      return fail("unexpected end of label value");
    }
  }
  return {};
}

runtime::Error TextParser::sample() {
  TextRef name = metricName();
  if (name.len == 0) return fail(runtime::Sprintf("invalid metric name %q", tokenUntilBlank()));
  std::string_view n = view(name);

  // The family: the exact name first, then the base name of a summary's or a histogram's
  // _sum, _count or _bucket line.
  Fam* f = family(n, false);
  Suffix suffix = Suffix::None;
  if (!f) {
    auto base = [&](std::string_view sfx, int32_t t1, int32_t t2) -> Fam* {
      if (!n.ends_with(sfx)) return nullptr;
      Fam* b = family(n.substr(0, n.size() - sfx.size()), false);
      return b && (b->f->type == t1 || b->f->type == t2) ? b : nullptr;
    };
    if ((f = base("_sum", SUMMARY, HISTOGRAM))) {
      suffix = Suffix::Sum;
    } else if ((f = base("_count", SUMMARY, HISTOGRAM))) {
      suffix = Suffix::Count;
    } else if ((f = base("_bucket", HISTOGRAM, HISTOGRAM))) {
      suffix = Suffix::Bucket;
    } else {
      f = family(n, true);
      if (!f) return failBound("too many metric families in one body");
    }
  }
  MetricFamily& fam = *f->f;
  const bool grouped = fam.type == SUMMARY || fam.type == HISTOGRAM;

  // Labels, appended to the family's list; a grouped line's labels are taken back when its
  // metric already exists.
  const size_t labelStart = fam.labels.size();
  skipBlank();
  if (!atEnd() && cur() == '{') {
    i_++;
    runtime::Error err = labelBlock(fam, labelStart, suffix, n);
    // A repeat past the scanned few is reported before any fault that followed it, as the scan
    // would have.
    if (fam.labels.size() - labelStart > SCAN_LABELS && anyLabelRepeats(fam, labelStart)) {
      return fail(runtime::Sprintf("duplicate label names for metric %q", n));
    }
    if (err) return err;
    skipBlank();
  }

  std::string_view vt = tokenUntilBlank();
  double v;
  if (vt.empty()) return fail("expected value after metric");
  if (!parseFloat(vt, v)) return fail(runtime::Sprintf("expected float as value, got %q", vt));
  skipBlank();
  int64_t ts = 0;
  bool haveTs = false;
  if (!atLineEnd()) {
    haveTs = true;
    std::string_view tt = tokenUntilBlank();
    if (!parseInt64(tt, ts))
      return fail(runtime::Sprintf("expected integer as timestamp, got %q", tt));
    skipBlank();
    if (!atLineEnd())
      return fail(runtime::Sprintf("spurious string after timestamp: %q", tokenUntilBlank()));
  }

  const size_t nLabels = fam.labels.size() - labelStart;
  Metric* m = nullptr;
  if (grouped) {
    // One metric per label set: the key is the labels in name order.
    sortBuf_.clear();
    for (size_t k = labelStart; k < fam.labels.size(); k++) {
      sortBuf_.emplace_back(view(fam.labels[k].name), view(fam.labels[k].value));
    }
    std::sort(sortBuf_.begin(), sortBuf_.end());
    key_.clear();
    for (const auto& [a, b] : sortBuf_) {
      key_.append(a).push_back('\xff');
      key_.append(b).push_back('\xff');
    }
    auto it = f->groups.find(key_);
    if (it != f->groups.end()) {
      m = &fam.metric[it->second];
      fam.labels.resize(labelStart);
    } else {
      if (auto why = budget_.Take(0, 1, nLabels); !why.empty()) return failBound(why);
      f->groups.emplace(key_, uint32_t(fam.metric.size()));
      m = &fam.metric.emplace_back();
      m->labelBegin = uint32_t(labelStart);
      m->labelCount = uint32_t(nLabels);
      m->isSummary = fam.type == SUMMARY;
      m->isHistogram = fam.type == HISTOGRAM;
    }
    if (suffix == Suffix::Sum) {
      m->sampleSum = v;
    } else if (suffix == Suffix::Count) {
      m->sampleCount = v >= 0 && v < 18446744073709551616.0 ? static_cast<uint64_t>(v) : 0;
    }
  } else {
    if (auto why = budget_.Take(0, 1, nLabels); !why.empty()) return failBound(why);
    m = &fam.metric.emplace_back();
    m->labelBegin = uint32_t(labelStart);
    m->labelCount = uint32_t(nLabels);
    if (fam.type == COUNTER) {
      m->counter = v;
    } else if (fam.type == GAUGE) {
      m->gauge = v;
    } else {
      m->untyped = v;
    }
  }
  if (haveTs) m->timestampMs = ts;
  return {};
}

runtime::Error TextParser::Parse(std::vector<FamilyPtr>& out,
                                 std::shared_ptr<const std::string>& keep) {
  while (!atEnd()) {
    skipBlank();
    if (atEnd()) break;
    if (cur() == '\n') {
      i_++;
      line_++;
      continue;
    }
    runtime::Error err = cur() == '#' ? comment() : sample();
    if (err) return err;
    if (!atEnd()) {
      if (cur() != '\n') return fail("unexpected text at end of line");
      i_++;
      line_++;
    }
  }
  byName_.clear();
  auto body = std::make_shared<const std::string>(std::move(s_));
  keep = body;
  for (Fam& f : fams_) {
    if (f.f->metric.empty()) continue;  // HELP or TYPE without samples
    f.f->body = body;
    out.push_back(std::move(f.f));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Delimited form: the wire decoding of the metric-family message.

// Field numbers of the published schema (proto/expo/metrics.proto).
namespace wire {
constexpr uint32_t FAMILY_NAME = 1, FAMILY_TYPE = 3, FAMILY_METRIC = 4;
constexpr uint32_t METRIC_LABEL = 1, METRIC_GAUGE = 2, METRIC_COUNTER = 3, METRIC_SUMMARY = 4,
                   METRIC_UNTYPED = 5, METRIC_TIMESTAMP_MS = 6, METRIC_HISTOGRAM = 7;
constexpr uint32_t LABEL_NAME = 1, LABEL_VALUE = 2;
constexpr uint32_t VALUE = 1;  // Gauge, Counter, Untyped
constexpr uint32_t SAMPLE_COUNT = 1, SAMPLE_SUM = 2, SAMPLE_COUNT_FLOAT = 4;  // Summary, Histogram
constexpr int VARINT = 0, FIXED64 = 1, LEN = 2, SGROUP = 3, EGROUP = 4, FIXED32 = 5;
}  // namespace wire

class WireReader {
 public:
  WireReader(const uint8_t* base, size_t b, size_t e) : base_(base), p_(b), e_(e) {}
  bool Done() const { return p_ >= e_; }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= e_) return false;
      uint8_t b = base_[p_++];
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Fixed64(uint64_t& v) {
    if (e_ - p_ < 8) return false;
    std::memcpy(&v, base_ + p_, 8);
    p_ += 8;
    return true;
  }
  bool Double(double& d) {
    uint64_t v;
    if (!Fixed64(v)) return false;
    std::memcpy(&d, &v, 8);
    return true;
  }
  // A length-delimited field: [b, e) of its bytes.
  bool Bytes(size_t& b, size_t& e) {
    uint64_t n;
    if (!Varint(n) || n > e_ - p_) return false;
    b = p_;
    e = p_ + n;
    p_ = e;
    return true;
  }
  bool Skip(int wt, uint32_t field, int depth = 0) {
    uint64_t v;
    size_t b, e;
    switch (wt) {
      case wire::VARINT:
        return Varint(v);
      case wire::FIXED64:
        return Fixed64(v);
      case wire::LEN:
        return Bytes(b, e);
      case wire::FIXED32:
        if (e_ - p_ < 4) return false;
        p_ += 4;
        return true;
      case wire::SGROUP:
        if (depth > 32) return false;
        while (true) {
          uint64_t key;
          if (!Varint(key)) return false;
          int kwt = int(key & 7);
          uint32_t kf = uint32_t(key >> 3);
          if (kwt == wire::EGROUP) return kf == field;
          if (kf == 0 || !Skip(kwt, kf, depth + 1)) return false;
        }
      default:
        return false;
    }
  }
  size_t Pos() const { return p_; }

 private:
  const uint8_t* base_;
  size_t p_, e_;
};

// Each decoder reads one message's fields; a field of a known number but another wire type is
// skipped as unknown, as the protobuf runtime does.
bool nextKey(WireReader& r, uint32_t& field, int& wt) {
  uint64_t key;
  if (!r.Varint(key) || key > 0xffffffffu) return false;
  field = uint32_t(key >> 3);
  wt = int(key & 7);
  return field != 0;
}

bool decodeValue(const uint8_t* base, size_t b, size_t e, double& out) {
  WireReader r(base, b, e);
  while (!r.Done()) {
    uint32_t f;
    int wt;
    if (!nextKey(r, f, wt)) return false;
    if (f == wire::VALUE && wt == wire::FIXED64) {
      if (!r.Double(out)) return false;
    } else if (!r.Skip(wt, f)) {
      return false;
    }
  }
  return true;
}

bool decodeSampled(const uint8_t* base, size_t b, size_t e, Metric& m) {
  WireReader r(base, b, e);
  double countFloat = 0;
  while (!r.Done()) {
    uint32_t f;
    int wt;
    if (!nextKey(r, f, wt)) return false;
    if (f == wire::SAMPLE_COUNT && wt == wire::VARINT) {
      if (!r.Varint(m.sampleCount)) return false;
    } else if (f == wire::SAMPLE_SUM && wt == wire::FIXED64) {
      if (!r.Double(m.sampleSum)) return false;
    } else if (f == wire::SAMPLE_COUNT_FLOAT && wt == wire::FIXED64 && m.isHistogram) {
      if (!r.Double(countFloat)) return false;
    } else if (!r.Skip(wt, f)) {
      return false;
    }
  }
  if (countFloat > 0 && countFloat < 18446744073709551616.0) m.sampleCount = uint64_t(countFloat);
  return true;
}

bool decodeLabel(const uint8_t* base, size_t b, size_t e, Label& l) {
  WireReader r(base, b, e);
  while (!r.Done()) {
    uint32_t f;
    int wt;
    if (!nextKey(r, f, wt)) return false;
    size_t sb, se;
    if ((f == wire::LABEL_NAME || f == wire::LABEL_VALUE) && wt == wire::LEN) {
      if (!r.Bytes(sb, se)) return false;
      (f == wire::LABEL_NAME ? l.name : l.value) = {uint32_t(sb), uint32_t(se - sb)};
    } else if (!r.Skip(wt, f)) {
      return false;
    }
  }
  return true;
}

// One metric; its labels are appended to the family's list.
const char* decodeMetric(const uint8_t* base, size_t b, size_t e, MetricFamily& fam, Budget& bud) {
  WireReader r(base, b, e);
  Metric& m = fam.metric.emplace_back();
  m.labelBegin = uint32_t(fam.labels.size());
  while (!r.Done()) {
    uint32_t f;
    int wt;
    if (!nextKey(r, f, wt)) return "invalid field key in Metric";
    size_t sb, se;
    if (wt == wire::LEN &&
        (f == wire::METRIC_LABEL || f == wire::METRIC_GAUGE || f == wire::METRIC_COUNTER ||
         f == wire::METRIC_UNTYPED || f == wire::METRIC_SUMMARY || f == wire::METRIC_HISTOGRAM)) {
      if (!r.Bytes(sb, se)) return "truncated Metric field";
      bool ok = true;
      switch (f) {
        case wire::METRIC_LABEL: {
          if (!bud.Take(0, 0, 1).empty()) return "too many labels in one body";
          Label l;
          ok = decodeLabel(base, sb, se, l);
          if (ok) {
            fam.labels.push_back(l);
            m.labelCount++;
          }
          break;
        }
        case wire::METRIC_GAUGE:
          ok = decodeValue(base, sb, se, m.gauge);
          break;
        case wire::METRIC_COUNTER:
          ok = decodeValue(base, sb, se, m.counter);
          break;
        case wire::METRIC_UNTYPED:
          ok = decodeValue(base, sb, se, m.untyped);
          break;
        case wire::METRIC_SUMMARY:
          m.isSummary = true;
          ok = decodeSampled(base, sb, se, m);
          break;
        case wire::METRIC_HISTOGRAM:
          m.isHistogram = true;
          ok = decodeSampled(base, sb, se, m);
          break;
      }
      if (!ok) return "invalid nested message in Metric";
    } else if (f == wire::METRIC_TIMESTAMP_MS && wt == wire::VARINT) {
      uint64_t v;
      if (!r.Varint(v)) return "truncated Metric field";
      m.timestampMs = static_cast<int64_t>(v);
    } else if (!r.Skip(wt, f)) {
      return "truncated or invalid Metric field";
    }
  }
  return nullptr;
}

const char* decodeFamily(const uint8_t* base, size_t b, size_t e, MetricFamily& fam, Budget& bud) {
  WireReader r(base, b, e);
  while (!r.Done()) {
    uint32_t f;
    int wt;
    if (!nextKey(r, f, wt)) return "invalid field key in MetricFamily";
    size_t sb, se;
    if (f == wire::FAMILY_NAME && wt == wire::LEN) {
      if (!r.Bytes(sb, se)) return "truncated MetricFamily name";
      fam.name = {uint32_t(sb), uint32_t(se - sb)};
    } else if (f == wire::FAMILY_TYPE && wt == wire::VARINT) {
      uint64_t v;
      if (!r.Varint(v)) return "truncated MetricFamily type";
      // A closed enum: a number it does not know is kept aside, the field stays as it was.
      if (v <= GAUGE_HISTOGRAM) fam.type = static_cast<int32_t>(v);
    } else if (f == wire::FAMILY_METRIC && wt == wire::LEN) {
      if (!r.Bytes(sb, se)) return "truncated MetricFamily metric";
      if (!bud.Take(0, 1, 0).empty()) return "too many metrics in one body";
      if (const char* why = decodeMetric(base, sb, se, fam, bud)) return why;
    } else if (!r.Skip(wt, f)) {
      return "truncated or invalid MetricFamily field";
    }
  }
  return nullptr;
}

}  // namespace

namespace {

runtime::Result<std::vector<FamilyPtr>> parseText(std::string body, const ParseLimits& lim,
                                                  uint64_t& labelCompares) {
  std::vector<FamilyPtr> out;
  if (body.size() > 0xffffffffu) return runtime::Error("body too large");
  TextParser p(body, lim);
  std::shared_ptr<const std::string> keep;
  runtime::Error err = p.Parse(out, keep);
  labelCompares = p.LabelCompares();
  if (err) return err;
  return out;
}

// Hands a family to the sink and counts it; false, the outcome saying why, once the sink takes no
// more.
bool handOver(FamilyPtr f, const FamilySink& sink, ParseOutcome& out) {
  if (!sink(std::move(f))) {
    out.err = runtime::Error("listener stopped");
    out.kind = ParseFailure::Closed;
    return false;
  }
  out.families++;
  return true;
}

}  // namespace

ParseOutcome ParseReader(std::string body, const FamilySink& sink, const ParseLimits& lim) {
  ParseOutcome out;
  auto fams = parseText(std::move(body), lim, out.labelCompares);
  if (!fams.ok()) {
    out.err = runtime::Errorf("reading text format failed: %v", fams.error());
    out.kind = fams.error().kind() == runtime::ErrorKind::LimitExceeded ? ParseFailure::TooMany
                                                                        : ParseFailure::Syntax;
    return out;
  }
  for (FamilyPtr& f : fams.value()) {
    if (!handOver(std::move(f), sink, out)) return out;
  }
  return out;
}

runtime::Result<std::vector<FamilyPtr>> ParseTextFamilies(std::string body,
                                                          const ParseLimits& lim) {
  uint64_t compares = 0;
  return parseText(std::move(body), lim, compares);
}

ParseOutcome ParseDelimited(std::string body, const FamilySink& sink, const ParseLimits& lim) {
  ParseOutcome out;
  if (body.size() > 0xffffffffu) {
    out.err = runtime::Error("reading metric family protocol buffer failed: body too large");
    out.kind = ParseFailure::TooLarge;
    return out;
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  const auto* base = reinterpret_cast<const uint8_t*>(shared->data());
  const size_t n = shared->size();
  Budget bud{lim};
  size_t p = 0;
  auto failed = [&](std::string_view why, ParseFailure kind) {
    out.err = runtime::Errorf("reading metric family protocol buffer failed: %s", why);
    out.kind = kind;
    return out;
  };
  while (p < n) {
    // The length prefix: an unsigned varint of at most 5 bytes.
    uint64_t len = 0;
    int i = 0;
    for (;; i++) {
      if (i == 5) return failed("invalid varint32 encountered", ParseFailure::Syntax);
      if (p >= n) return failed("unexpected EOF", ParseFailure::Syntax);
      uint8_t b = base[p++];
      len |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (len > lim.maxMessage) {
      return failed(runtime::Sprintf("message of %d bytes is over the limit of %d bytes", len,
                                     lim.maxMessage),
                    ParseFailure::TooLarge);
    }
    if (len > n - p) return failed("unexpected EOF", ParseFailure::Syntax);
    if (!bud.Take(1, 0, 0).empty()) {
      return failed("too many metric families in one body", ParseFailure::TooMany);
    }
    auto fam = std::make_unique<MetricFamily>();
    fam->body = shared;
    if (const char* why = decodeFamily(base, p, p + len, *fam, bud)) {
      return failed(runtime::Sprintf("proto: cannot parse MetricFamily: %s", why),
                    bud.Passed() ? ParseFailure::TooMany : ParseFailure::Syntax);
    }
    p += len;
    if (!handOver(std::move(fam), sink, out)) return out;
  }
  return out;
}

}  // namespace flx::telemetry::expo
