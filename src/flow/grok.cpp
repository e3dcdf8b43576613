#define PCRE2_CODE_UNIT_WIDTH 8
#include "flow/grok.h"

#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "flow/grok/patterns.h"
#include "runtime/format.h"

namespace flx::flow::grok {

namespace {

// Group names the expansion gives to %{NAME:field} captures; PCRE2 group names are limited to
// word characters, while field names are free text.
constexpr std::string_view GROUP_PREFIX = "flxgrok";
constexpr size_t MAX_DEPTH = 64;

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string pcreError(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return runtime::Sprintf("error %d", code);
  return reinterpret_cast<const char*>(buf);
}

bool parseFloat(std::string_view s, double* out) {
  if (s.empty() || s.size() > 512) return false;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > uint64_t{INT64_MAX} + (neg ? 1 : 0)) return false;
  }
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

class Compiled {
 public:
  struct Group {
    uint32_t number;
    std::string name;
    std::string type;  // "", "int", "float", "string"
  };
  ~Compiled() {
    if (md_) pcre2_match_data_free(md_);
    if (code_) pcre2_code_free(code_);
  }
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
  std::vector<Group> groups;  // in group-number order
};

Grok::Grok(Config cfg) : cfg_(cfg) {
  auto* mc = pcre2_match_context_create(nullptr);
  if (mc) {
    pcre2_set_match_limit(mc, cfg_.MatchLimit);
    pcre2_set_depth_limit(mc, cfg_.DepthLimit);
    pcre2_set_heap_limit(mc, 16 * 1024);  // KiB
  }
  matchCtx_ = mc;
  auto* cc = pcre2_compile_context_create(nullptr);
  if (cc) {
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    pcre2_set_max_pattern_length(cc, cfg_.MaxExpandedBytes);
  }
  compileCtx_ = cc;
  if (!cfg_.SkipDefaultPatterns) {
    for (const auto& [name, expr] : BasePatterns()) patterns_[std::string(name)] = expr;
  }
}

Grok::~Grok() {
  compiled_.clear();
  if (matchCtx_) pcre2_match_context_free(static_cast<pcre2_match_context*>(matchCtx_));
  if (compileCtx_) pcre2_compile_context_free(static_cast<pcre2_compile_context*>(compileCtx_));
}

runtime::Error Grok::expand(std::string_view expr, std::string* out, std::vector<Field>* fields,
                            std::vector<std::string>* stack) const {
  if (stack->size() > MAX_DEPTH) return runtime::Error("grok patterns nest too deeply");
  size_t i = 0;
  while (i < expr.size()) {
    size_t at = expr.find("%{", i);
    if (at == std::string_view::npos) {
      out->append(expr.substr(i));
      break;
    }
    out->append(expr.substr(i, at - i));
    size_t close = expr.find('}', at + 2);
    size_t n = at + 2;
    while (n < expr.size() && isNameChar(expr[n])) n++;
    if (close == std::string_view::npos || n == at + 2 || (expr[n] != '}' && expr[n] != ':')) {
      out->append("%{");  // not a reference: taken literally
      i = at + 2;
      continue;
    }
    std::string name(expr.substr(at + 2, n - at - 2));
    std::string_view rest = expr.substr(n, close - n);  // "" or ":field[:type]"
    std::string field, type;
    if (!rest.empty()) {
      rest.remove_prefix(1);
      size_t colon = rest.find(':');
      field = std::string(rest.substr(0, colon));
      if (colon != std::string_view::npos) type = std::string(rest.substr(colon + 1));
    }
    auto p = patterns_.find(name);
    if (p == patterns_.end()) {
      return runtime::Errorf("no pattern found for %%{%s}", name);
    }
    for (const auto& s : *stack) {
      if (s == name) return runtime::Errorf("grok pattern %s refers to itself", name);
    }
    if (!field.empty()) {
      out->append("(?<").append(GROUP_PREFIX).append(std::to_string(fields->size())).append(">");
      fields->push_back({field, type});
    } else {
      out->append("(?:");
    }
    stack->push_back(name);
    runtime::Error e = expand(p->second, out, fields, stack);
    stack->pop_back();
    if (!e.ok()) return e;
    out->append(")");
    if (out->size() > cfg_.MaxExpandedBytes) {
      return runtime::Errorf("grok expression expands past %d bytes", cfg_.MaxExpandedBytes);
    }
    i = close + 1;
  }
  if (out->size() > cfg_.MaxExpandedBytes) {
    return runtime::Errorf("grok expression expands past %d bytes", cfg_.MaxExpandedBytes);
  }
  return {};
}

runtime::Result<std::string> Grok::Expand(std::string_view expr) const {
  std::string out;
  std::vector<Field> fields;
  std::vector<std::string> stack;
  runtime::Error e = expand(expr, &out, &fields, &stack);
  if (!e.ok()) return e;
  return out;
}

runtime::Result<Compiled*> Grok::compile(std::string_view expr) {
  std::string key(expr);
  if (auto it = compiled_.find(key); it != compiled_.end()) return it->second.get();
  if (auto it = failed_.find(key); it != failed_.end()) return it->second;

  auto fail = [&](runtime::Error e) -> runtime::Result<Compiled*> {
    failed_.emplace(key, e);
    return e;
  };
  std::string re;
  std::vector<Field> fields;
  std::vector<std::string> stack;
  if (auto e = expand(expr, &re, &fields, &stack); !e.ok()) return fail(e);
  for (const auto& f : fields) {
    if (!f.type.empty() && f.type != "int" && f.type != "float" && f.type != "string") {
      return fail(runtime::Errorf("grok capture %s has an unknown type %s", f.name, f.type));
    }
  }
  int err = 0;
  PCRE2_SIZE off = 0;
  auto c = std::make_unique<Compiled>();
  c->code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), PCRE2_DUPNAMES, &err,
                           &off, static_cast<pcre2_compile_context*>(compileCtx_));
  if (!c->code_) {
    return fail(runtime::Errorf("grok expression does not compile at %d: %s", off, pcreError(err)));
  }
  c->md_ = pcre2_match_data_create_from_pattern(c->code_, nullptr);
  if (!c->md_) return fail(runtime::Error("out of memory for grok match data"));

  uint32_t count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(c->code_, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(c->code_, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(c->code_, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t k = 0; k < count; k++) {
    const uint8_t* e = table + size_t{k} * entry;
    uint32_t number = (uint32_t(e[0]) << 8) | e[1];
    std::string_view name(reinterpret_cast<const char*>(e + 2));
    Compiled::Group g{number, std::string(name), ""};
    if (name.starts_with(GROUP_PREFIX)) {
      size_t idx = std::strtoul(std::string(name.substr(GROUP_PREFIX.size())).c_str(), nullptr, 10);
      if (idx < fields.size()) {
        g.name = fields[idx].name;
        g.type = fields[idx].type;
      }
    }
    c->groups.push_back(std::move(g));
  }
  std::sort(c->groups.begin(), c->groups.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  Compiled* out = c.get();
  compiled_.emplace(std::move(key), std::move(c));
  return out;
}

runtime::Result<Captures> Grok::Parse(std::string_view expr, std::string_view text, bool* stopped) {
  if (stopped) *stopped = false;
  auto c = compile(expr);
  if (!c.ok()) return c.error();
  Compiled* p = c.value();
  int rc = pcre2_match(p->code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       p->md_, static_cast<pcre2_match_context*>(matchCtx_));
  Captures caps;
  if (rc == PCRE2_ERROR_NOMATCH) return caps;
  if (rc < 0) {
    if (stopped) *stopped = true;
    return runtime::Errorf("grok match stopped: %s", pcreError(rc));
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(p->md_);
  uint32_t pairs = pcre2_get_ovector_count(p->md_);
  for (const auto& g : p->groups) {
    if (g.number >= pairs || ov[2 * g.number] == PCRE2_UNSET) continue;
    std::string_view v = text.substr(ov[2 * g.number], ov[2 * g.number + 1] - ov[2 * g.number]);
    if (v.empty() && cfg_.RemoveEmptyValues) continue;
    Value val;
    if (g.type == "int") {
      if (!ParseInt(v, &val.i)) return runtime::Errorf("grok capture %s is no integer", g.name);
      val.kind = Value::INT;
    } else if (g.type == "float") {
      if (!parseFloat(v, &val.f)) return runtime::Errorf("grok capture %s is no number", g.name);
      val.kind = Value::FLOAT;
    } else {
      val.text = std::string(v);
    }
    caps[g.name] = std::move(val);
  }
  return caps;
}

runtime::Error Grok::AddPattern(std::string_view name, std::string_view expr) {
  return AddPatterns({{std::string(name), std::string(expr)}});
}

runtime::Error Grok::AddPatterns(const std::map<std::string, std::string>& patterns) {
  // Insert all first so that references between them resolve in any order, then check each.
  std::unordered_map<std::string, std::string> saved = patterns_;
  for (const auto& [name, expr] : patterns) {
    for (char ch : name) {
      if (!isNameChar(ch)) {
        patterns_ = std::move(saved);
        return runtime::Errorf("grok pattern name %q is not a word", name);
      }
    }
    if (name.empty()) {
      patterns_ = std::move(saved);
      return runtime::Error("a grok pattern needs a name");
    }
    patterns_[name] = expr;
  }
  for (const auto& [name, expr] : patterns) {
    auto e = Expand("%{" + name + "}");
    runtime::Error err = e.ok() ? runtime::Error() : e.error();
    if (err.ok()) {
      int code = 0;
      PCRE2_SIZE off = 0;
      pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(e.value().data()),
                                     e.value().size(), PCRE2_DUPNAMES, &code, &off,
                                     static_cast<pcre2_compile_context*>(compileCtx_));
      if (!re) {
        err = runtime::Errorf("grok pattern %s does not compile: %s", name, pcreError(code));
      } else {
        pcre2_code_free(re);
      }
    }
    if (!err.ok()) {
      patterns_ = std::move(saved);
      return err;
    }
  }
  compiled_.clear();
  failed_.clear();
  return {};
}

}  // namespace flx::flow::grok
