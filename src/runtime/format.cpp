#include "runtime/format.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/strings.h"

namespace flx::runtime {

namespace {

// Go's fmtFrac-based duration printer (time.Duration.String).
void AppendFrac(std::string& buf, uint64_t& v, int prec) {
  // Writes the fraction of v / 10^prec, omitting trailing zeros, and leaves the integer part in v.
  char tmp[32];
  int w = 0;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) tmp[w++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    buf.push_back('.');
    for (int i = w - 1; i >= 0; i--) buf.push_back(tmp[i]);
  }
}

void PadTo(std::string& out, size_t start, const FmtSpec& spec, bool numeric) {
  if (spec.width < 0) return;
  size_t len = out.size() - start;
  // Count UTF-8 code points as Go does for width.
  size_t runes = 0;
  for (size_t i = start; i < out.size(); i++) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) runes++;
  }
  (void)len;
  if (runes >= static_cast<size_t>(spec.width)) return;
  size_t pad = spec.width - runes;
  if (spec.minus) {
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) at++;
    out.insert(at, pad, '0');
  } else {
    out.insert(start, pad, ' ');
  }
}

void AppendInt(std::string& out, bool neg, uint64_t mag, const FmtSpec& spec) {
  size_t start = out.size();
  if (neg)
    out.push_back('-');
  else if (spec.plus)
    out.push_back('+');
  else if (spec.space)
    out.push_back(' ');
  switch (spec.verb) {
    case 'x':
      if (spec.sharp) out += "0x";
      fmt::format_to(std::back_inserter(out), "{:x}", mag);
      break;
    case 'X':
      if (spec.sharp) out += "0X";
      fmt::format_to(std::back_inserter(out), "{:X}", mag);
      break;
    case 'o':
      if (spec.sharp) out += "0";
      fmt::format_to(std::back_inserter(out), "{:o}", mag);
      break;
    case 'b':
      fmt::format_to(std::back_inserter(out), "{:b}", mag);
      break;
    default:
      fmt::format_to(std::back_inserter(out), "{}", mag);
  }
  if (spec.precision >= 0) {
    size_t digits_at = start + (neg || spec.plus || spec.space ? 1 : 0);
    size_t digits = out.size() - digits_at;
    if (digits < static_cast<size_t>(spec.precision)) {
      out.insert(digits_at, spec.precision - digits, '0');
    }
    FmtSpec s = spec;
    s.zero = false;
    PadTo(out, start, s, true);
    return;
  }
  PadTo(out, start, spec, true);
}

void AppendFloat(std::string& out, double f, bool f32, const FmtSpec& spec) {
  size_t start = out.size();
  if (std::isnan(f)) {
    out += "NaN";
    PadTo(out, start, spec, false);
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-Inf" : "+Inf";
    PadTo(out, start, spec, false);
    return;
  }
  if (f >= 0 && spec.plus)
    out.push_back('+');
  else if (f >= 0 && spec.space)
    out.push_back(' ');
  int prec = spec.precision;
  switch (spec.verb) {
    case 'f':
    case 'F':
      fmt::format_to(std::back_inserter(out), "{:.{}f}", f, prec < 0 ? 6 : prec);
      break;
    case 'e':
      fmt::format_to(std::back_inserter(out), "{:.{}e}", f, prec < 0 ? 6 : prec);
      break;
    case 'E':
      fmt::format_to(std::back_inserter(out), "{:.{}E}", f, prec < 0 ? 6 : prec);
      break;
    default: {  // %v and %g
      if (prec >= 0) {
        fmt::format_to(std::back_inserter(out), "{:.{}g}", f, prec);
        break;
      }
      if (f == 0) {
        out += std::signbit(f) ? "-0" : "0";
        break;
      }
      // The shortest digits that read back as the same value (of the value's own width); the
      // exponent form when the exponent is below -4 or at least 6, as Go's %v does.
      char buf[64];
      auto shortest = [&](std::chars_format form) {
        auto r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), form)
                     : std::to_chars(buf, buf + sizeof buf, f, form);
        return std::string_view(buf, r.ptr - buf);
      };
      std::string_view e = shortest(std::chars_format::scientific);
      size_t at = e.find('e');
      int exp = at == std::string_view::npos ? 0 : std::atoi(std::string(e.substr(at + 1)).c_str());
      if (exp < -4 || exp >= 6) {
        out += e;
      } else {
        out += shortest(std::chars_format::fixed);
      }
    }
  }
  PadTo(out, start, spec, true);
}

void AppendStr(std::string& out, std::string_view s, const FmtSpec& spec) {
  size_t start = out.size();
  switch (spec.verb) {
    case 'q':
      out += GoQuote(s);
      break;
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (size_t i = 0; i < s.size(); i++) {
        if (spec.space && i > 0) out.push_back(' ');
        unsigned char c = static_cast<unsigned char>(s[i]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
      }
      break;
    }
    default:
      if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
        out.append(s.substr(0, spec.precision));
      } else {
        out.append(s);
      }
  }
  PadTo(out, start, spec, false);
}

void BadVerb(std::string& out, const fmtdetail::Arg& a, const FmtSpec& spec) {
  out += "%!";
  out.push_back(spec.verb);
  out.push_back('(');
  out.append(a.type_name);
  out.push_back('=');
  FmtSpec v;
  fmtdetail::FormatArg(out, a, v);
  out.push_back(')');
}

}  // namespace

std::string GoDuration(int64_t d) {
  std::string buf;
  bool neg = d < 0;
  uint64_t u = neg ? (~static_cast<uint64_t>(d) + 1) : static_cast<uint64_t>(d);
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    AppendFrac(buf, u, prec);
    std::string intpart = std::to_string(u);
    std::string res = (neg ? "-" : "") + intpart + buf + unit;
    return res;
  }
  // Seconds and above: [h]h[m]m s.fraction
  std::string frac;
  AppendFrac(frac, u, 9);
  uint64_t secs = u % 60;
  u /= 60;
  std::string res = std::to_string(secs) + frac + "s";
  if (u > 0) {
    uint64_t mins = u % 60;
    u /= 60;
    res = std::to_string(mins) + "m" + res;
    if (u > 0) res = std::to_string(u) + "h" + res;
  }
  return (neg ? "-" : "") + res;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::string_view e = BackslashEscape(c, "abfnrtv"); !e.empty()) {
        out += e;
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8: keep a valid sequence, escape an invalid byte.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) valid = false;
    }
    if (valid && n == 2 && c < 0xC2) valid = false;  // overlong
    if (valid && n >= 3) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xF0 && c1 < 0x90)) valid = false;  // overlong
      if (c == 0xED && c1 >= 0xA0) valid = false;                               // surrogate
      if (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) valid = false;                 // above U+10FFFF
    }
    if (valid) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i++;
    }
  }
  out.push_back('"');
  return out;
}

namespace fmtdetail {

void FormatArg(std::string& out, const Arg& a, const FmtSpec& spec) {
  char verb = spec.verb;
  switch (a.kind) {
    case Kind::Int:
    case Kind::Uint: {
      bool neg = a.kind == Kind::Int && a.i < 0;
      uint64_t mag = a.kind == Kind::Uint ? a.u
                     : neg                ? (~static_cast<uint64_t>(a.i) + 1)
                                          : static_cast<uint64_t>(a.i);
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        FmtSpec s = spec;
        if (verb == 'v') s.verb = 'd';
        AppendInt(out, neg, mag, s);
      } else if (verb == 'c') {
        size_t start = out.size();
        uint32_t cp = static_cast<uint32_t>(mag);
        if (cp < 0x80)
          out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) {
          out.push_back(0xC0 | (cp >> 6));
          out.push_back(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out.push_back(0xE0 | (cp >> 12));
          out.push_back(0x80 | ((cp >> 6) & 0x3F));
          out.push_back(0x80 | (cp & 0x3F));
        } else {
          out.push_back(0xF0 | (cp >> 18));
          out.push_back(0x80 | ((cp >> 12) & 0x3F));
          out.push_back(0x80 | ((cp >> 6) & 0x3F));
          out.push_back(0x80 | (cp & 0x3F));
        }
        PadTo(out, start, spec, false);
      } else if (verb == 'f' || verb == 'e' || verb == 'g') {
        BadVerb(out, a, spec);
      } else if (verb == 'q') {
        char c = static_cast<char>(mag);
        out += "'";
        out.push_back(c);
        out += "'";
      } else {
        BadVerb(out, a, spec);
      }
      return;
    }
    case Kind::Float:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g') {
        AppendFloat(out, a.f, a.f32, spec);
      } else {
        BadVerb(out, a, spec);
      }
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') {
        AppendStr(out, a.b ? "true" : "false",
                  FmtSpec{'s', spec.minus, false, false, false, false, spec.width, -1});
      } else {
        BadVerb(out, a, spec);
      }
      return;
    case Kind::Str:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtSpec s = spec;
        if (verb == 'v') s.verb = spec.sharp ? 'q' : 's';
        AppendStr(out, a.s, s);
      } else {
        BadVerb(out, a, spec);
      }
      return;
    case Kind::Error:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtSpec s = spec;
        if (verb == 'v') s.verb = 's';
        AppendStr(out, a.s, s);
      } else {
        BadVerb(out, a, spec);
      }
      return;
    case Kind::Duration:
      if (verb == 'd') {
        FmtSpec s = spec;
        AppendInt(out, a.i < 0, a.i < 0 ? (~static_cast<uint64_t>(a.i) + 1) : a.i, s);
      } else if (verb != 'v' && verb != 's' && verb != 'q') {
        BadVerb(out, a, spec);
      } else {
        FmtSpec s = spec;
        s.verb = verb == 'q' ? 'q' : 's';
        AppendStr(out, GoDuration(a.i), s);
      }
      return;
    case Kind::Pointer: {
      size_t start = out.size();
      if (a.p == nullptr)
        out += "<nil>";
      else
        fmt::format_to(std::back_inserter(out), "0x{:x}", reinterpret_cast<uintptr_t>(a.p));
      PadTo(out, start, spec, false);
      return;
    }
    case Kind::Nil: {
      size_t start = out.size();
      out += verb == 'v' || verb == 's' ? "<nil>" : std::string("%!") + verb + "(<nil>)";
      PadTo(out, start, spec, false);
      return;
    }
    case Kind::Custom: {
      size_t start = out.size();
      FmtSpec s = spec;
      s.width = -1;
      a.custom(out, a.p, s);
      PadTo(out, start, spec, false);
      return;
    }
  }
}

void Format(std::string& out, std::string_view f, std::span<const Arg> args) {
  size_t argi = 0;
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    for (; i < n; i++) {
      char c = f[i];
      if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '+')
        spec.plus = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == '0')
        spec.zero = !spec.minus;
      else if (c == ' ')
        spec.space = true;
      else
        break;
    }
    if (i < n && f[i] == '*') {
      if (argi < args.size() && args[argi].kind == Kind::Int)
        spec.width = static_cast<int>(args[argi].i);
      argi++;
      i++;
    } else {
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (f[i] - '0');
        if (spec.width > 100000) spec.width = 100000;
        i++;
      }
    }
    if (i < n && f[i] == '.') {
      i++;
      spec.precision = 0;
      if (i < n && f[i] == '*') {
        if (argi < args.size() && args[argi].kind == Kind::Int)
          spec.precision = static_cast<int>(args[argi].i);
        argi++;
        i++;
      } else {
        while (i < n && f[i] >= '0' && f[i] <= '9') {
          spec.precision = spec.precision * 10 + (f[i] - '0');
          if (spec.precision > 100000) spec.precision = 100000;
          i++;
        }
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    spec.verb = verb;
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (verb == 'T') {
      size_t start = out.size();
      out.append(a.type_name);
      PadTo(out, start, spec, false);
      continue;
    }
    FormatArg(out, a, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out.append(args[k].type_name);
      out.push_back('=');
      FmtSpec v;
      FormatArg(out, args[k], v);
    }
    out.push_back(')');
  }
}

}  // namespace fmtdetail
}  // namespace flx::runtime
