// A small grok matcher over PCRE2: expressions name patterns as %{NAME}, capture their match as
// %{NAME:field} and type the capture as %{NAME:field:type} (int, float or string). Patterns come
// from the built-in library (grok/patterns.h) unless it is skipped, and from AddPattern.
//
// Every match runs with a match limit and a backtracking depth limit, so no subject text can
// keep the caller busy for long: a match that reaches a limit is an error, not a hang.
// A Grok is used by one thread at a time (it keeps its compiled expressions and match data).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/result.h"

namespace flx::flow::grok {

// Go's strconv.Atoi: an optional sign and decimal digits, in the range of 64 bits.
bool ParseInt(std::string_view s, int64_t* out);

// One captured value.
struct Value {
  enum Kind : uint8_t { TEXT, INT, FLOAT };
  Kind kind = TEXT;
  std::string text;  // TEXT
  int64_t i = 0;     // INT
  double f = 0;      // FLOAT
};

// Capture name -> value, in ascending byte order of the names.
using Captures = std::map<std::string, Value, std::less<>>;

struct Config {
  bool NamedCapturesOnly = true;  // only %{NAME:field} and (?<name>...) groups are reported
  bool RemoveEmptyValues = true;  // captures that matched the empty text are left out
  bool SkipDefaultPatterns = false;
  uint32_t MatchLimit = 100000;        // pcre2_set_match_limit
  uint32_t DepthLimit = 2000;          // pcre2_set_depth_limit
  size_t MaxExpandedBytes = 1u << 16;  // an expression may not grow past this once expanded
};

class Compiled;

class Grok {
 public:
  explicit Grok(Config cfg = {});
  ~Grok();
  Grok(const Grok&) = delete;
  Grok& operator=(const Grok&) = delete;

  // Adds (or replaces) a named pattern. Its references must resolve, without cycles, to patterns
  // known once it is added, and it must compile; otherwise nothing is added.
  runtime::Error AddPattern(std::string_view name, std::string_view expr);
  // Adds a set of patterns that may refer to each other in any order.
  runtime::Error AddPatterns(const std::map<std::string, std::string>& patterns);

  // The named captures of the first match of expr in text; empty when nothing matches. An
  // expression that does not expand or compile, an unknown type, a typed capture that does not
  // convert and a match that reaches a limit are errors. Expressions are compiled on first use
  // and kept.
  // *stopped (when given) tells whether the error was a match limit.
  runtime::Result<Captures> Parse(std::string_view expr, std::string_view text,
                                  bool* stopped = nullptr);

  // The expression with every reference expanded (for tests and error texts).
  runtime::Result<std::string> Expand(std::string_view expr) const;

  size_t PatternCount() const { return patterns_.size(); }

 private:
  struct Field {
    std::string name;
    std::string type;
  };
  runtime::Error expand(std::string_view expr, std::string* out, std::vector<Field>* fields,
                        std::vector<std::string>* stack) const;
  runtime::Result<Compiled*> compile(std::string_view expr);

  Config cfg_;
  std::unordered_map<std::string, std::string> patterns_;
  std::unordered_map<std::string, std::unique_ptr<Compiled>> compiled_;
  std::unordered_map<std::string, runtime::Error> failed_;
  void* matchCtx_ = nullptr;    // pcre2_match_context_8
  void* compileCtx_ = nullptr;  // pcre2_compile_context_8
};

}  // namespace flx::flow::grok
