// The cloud map's CSV reader: a table of quoting, line-end and field-count cases, and generated
// files read side by side with Python's csv module (strict mode) as the oracle.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "enrich/netclass/csv.h"
#include "support/peer_harness.h"
#include "support/process.h"

namespace flx::enrich::netclass {
namespace {

struct Got {
  std::vector<std::string> fields;
  bool err = false;
  size_t line = 0;
  friend bool operator==(const Got&, const Got&) = default;
};
std::ostream& operator<<(std::ostream& o, const Got& g) {
  o << "{line " << g.line << (g.err ? " err" : "") << ":";
  for (const auto& f : g.fields) o << " [" << f << "]";
  return o << "}";
}

std::vector<Got> readAll(std::string_view text) {
  CsvReader r(text);
  CsvReader::Record rec;
  std::vector<Got> out;
  for (int guard = 0; guard < 10000 && r.Read(&rec); guard++) {
    out.push_back({rec.fields, bool(rec.err), rec.line});
  }
  return out;
}

TEST(Csv, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::vector<Got> want;
  } cases[] = {
      {"plain", "a,b,c\n", {{V{"a", "b", "c"}, false, 1}}},
      {"comma inside quotes", "\"a,b\",c\n", {{V{"a,b", "c"}, false, 1}}},
      {"doubled quote", "\"a\"\"b\",\"\"\n", {{V{"a\"b", ""}, false, 1}}},
      {"line break inside quotes",
       "\"multi\nline\",x\ny,z\n",
       {{V{"multi\nline", "x"}, false, 1}, {V{"y", "z"}, false, 3}}},
      {"empty lines skipped", "\n\r\n a,b\r\n\n", {{V{" a", "b"}, false, 3}}},
      {"crlf", "a,b\r\nc,d\r\n", {{V{"a", "b"}, false, 1}, {V{"c", "d"}, false, 2}}},
      {"no final line end", "a,b", {{V{"a", "b"}, false, 1}}},
      {"trailing separator", "a,\n,\n", {{V{"a", ""}, false, 1}, {V{"", ""}, false, 2}}},
      {"carriage return inside a field", "a\rb,c\n", {{V{"a\rb", "c"}, false, 1}}},
      {"quoted crlf kept", "\"a\r\nb\",c\r\n", {{V{"a\r\nb", "c"}, false, 1}}},
      {"quote at the end", "a,\"b\"\r\n", {{V{"a", "b"}, false, 1}}},
      {"unterminated quote", "a,b\nc,\"d\ne,f\n", {{V{"a", "b"}, false, 1}, {V{}, true, 2}}},
      {"bare quote, then good lines", "a\"b,c\nd,e\n", {{V{}, true, 1}, {V{"d", "e"}, false, 2}}},
      {"text after a closing quote", "\"a\"x,b\nc,d\n", {{V{}, true, 1}, {V{"c", "d"}, false, 2}}},
      {"field counts follow the first record",
       "a,b\nc\nd,e,f\ng,h\n",
       {{V{"a", "b"}, false, 1},
        {V{"c"}, true, 2},
        {V{"d", "e", "f"}, true, 3},
        {V{"g", "h"}, false, 4}}},
      {"empty input", "", {}},
      {"only line ends", "\n\r\n\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(c.text), c.want) << c.name;
  }
}

// One generated file: records of one to six fields, some quoted (always when they hold a
// separator, a quote or a line break), CRLF or LF line ends, empty lines between records, and
// field counts that differ from the first record's.
std::string generate(std::mt19937& rng) {
  const std::string alphabet = "abcXYZ019 .-/:";
  std::string out;
  const int records = 1 + static_cast<int>(rng() % 40);
  for (int r = 0; r < records; r++) {
    if (rng() % 6 == 0) out += rng() % 2 ? "\n" : "\r\n";  // an empty line
    const int fields = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < fields; f++) {
      if (f) out.push_back(',');
      std::string v;
      const int len = static_cast<int>(rng() % 8);
      bool quote = rng() % 4 == 0;
      for (int i = 0; i < len; i++) {
        switch (rng() % 12) {
          case 0:
            v.push_back(',');
            quote = true;
            break;
          case 1:
            v.push_back('"');
            quote = true;
            break;
          case 2:
            v += rng() % 2 ? "\n" : "\r\n";
            quote = true;
            break;
          default:
            v.push_back(alphabet[rng() % alphabet.size()]);
        }
      }
      // A record of one empty unquoted field would be an empty line.
      if (fields == 1 && v.empty()) quote = true;
      if (quote) {
        out.push_back('"');
        for (char ch : v) {
          if (ch == '"') out.push_back('"');
          out.push_back(ch);
        }
        out.push_back('"');
      } else {
        out += v;
      }
    }
    if (r + 1 < records || rng() % 2) out += rng() % 2 ? "\n" : "\r\n";
  }
  return out;
}

TEST(Csv, AgreesWithPythonCsv) {
  ASSERT_TRUE(testsupport::HaveProgram("/usr/bin/python3"));
  testsupport::TempDir dir("flx-csv");
  const std::string script =
      "import csv, json, sys\n"
      "out = []\n"
      "for path in sys.argv[2:]:\n"
      "    with open(path, newline='', encoding='ascii') as f:\n"
      "        out.append([r for r in csv.reader(f, strict=True) if r != []])\n"
      "with open(sys.argv[1], 'w') as f:\n"
      "    json.dump(out, f)\n";
  std::ofstream(dir.path / "oracle.py") << script;
  std::mt19937 rng(4180);
  std::vector<std::string> texts;
  std::vector<std::string> args = {"/usr/bin/python3", (dir.path / "oracle.py").string(),
                                   (dir.path / "out.json").string()};
  for (int i = 0; i < 200; i++) {
    texts.push_back(generate(rng));
    const auto p = dir.path / ("f" + std::to_string(i) + ".csv");
    std::ofstream(p, std::ios::binary) << texts.back();
    args.push_back(p.string());
  }
  testsupport::Run(args, dir.path);
  const auto oracle =
      nlohmann::json::parse(testsupport::Slurp(dir.path / "out.json"), nullptr, false);
  ASSERT_TRUE(oracle.is_array()) << "python's csv gave no answer";
  ASSERT_EQ(oracle.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    const std::vector<Got> got = readAll(texts[i]);
    const auto& want = oracle[i];
    ASSERT_EQ(got.size(), want.size()) << "file " << i << ":\n" << texts[i];
    for (size_t r = 0; r < got.size(); r++) {
      const auto fields = want[r].get<std::vector<std::string>>();
      EXPECT_EQ(got[r].fields, fields) << "file " << i << " record " << r;
      // Only the field count can be wrong in these files.
      EXPECT_EQ(got[r].err, fields.size() != want[0].size()) << "file " << i << " record " << r;
    }
  }
}

}  // namespace
}  // namespace flx::enrich::netclass
