// Prefix texts against Python's ipaddress module: a generated table of valid, over-long,
// wrongly-familied and badly-lengthed texts (patricia_texts.py), each read by ascii2prefix and
// printed again by prefix_toa2x.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "prefix/patricia.h"

namespace flx::prefix::patricia {
namespace {

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string Hex(const std::array<uint8_t, 16>& a) {
  std::string out;
  char b[3];
  for (uint8_t x : a) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

std::vector<std::vector<std::string>> Table(int seed) {
  std::string cmd =
      "/usr/bin/python3 " FLX_SOURCE_DIR "/tests/prefix/patricia_texts.py " + std::to_string(seed);
  std::vector<std::vector<std::string>> rows;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return rows;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    std::string f;
    while (std::getline(fields, f, '\t')) cols.push_back(f);
    rows.push_back(cols);
  }
  return rows;
}

TEST(PatriciaTextPeer, TextsAgreeWithIpaddress) {
  for (int seed : {46, 47}) {
    auto rows = Table(seed);
    ASSERT_GT(rows.size(), 2000u) << "the table generator gave too few rows";
    int failures = 0;
    for (const auto& r : rows) {
      ASSERT_GE(r.size(), 3u);
      int family = std::stoi(r[0]);
      std::string text = Unhex(r[1]);
      auto p = ascii2prefix(family, text);
      std::string got = "none";
      if (p.ok()) {
        got = std::to_string((*p)->family) + "\t" + std::to_string((*p)->bitlen) + "\t" +
              Hex((*p)->add) + "\t" + prefix_toa2x(p->get(), 1).value_or("?");
        // The printed form reads back as the same prefix.
        auto again = ascii2prefix(0, *prefix_toa2x(p->get(), 1));
        EXPECT_TRUE(again.ok() && (*again)->add == (*p)->add && (*again)->bitlen == (*p)->bitlen &&
                    (*again)->family == (*p)->family)
            << text;
      }
      std::string want = r[2];
      for (size_t i = 3; i < r.size(); i++) want += "\t" + r[i];
      if (got != want && ++failures <= 20)
        ADD_FAILURE() << "family " << family << " text \"" << text << "\": got [" << got
                      << "] want [" << want << "]";
    }
    EXPECT_EQ(failures, 0) << "seed " << seed;
  }
}

}  // namespace
}  // namespace flx::prefix::patricia
