// What the BGP table tests share: a silent logger, the fixture ROA cache, and feeding one line.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "enrich/bgp/bgp.h"
#include "enrich/bgp/feed_line.h"
#include "prefix/rpki.h"

namespace flx::enrich::bgp::testutil {

inline runtime::Logger& quiet() {
  static runtime::Logger l(runtime::Level::Off);
  return l;
}

// The ROAs of testdata/bgp_roas.json, without a refresh task.
inline std::unique_ptr<prefix::rpki::Cache> fixtureCache() {
  prefix::rpki::CacheOptions o;
  o.refreshTask = false;
  auto c = prefix::rpki::NewCache(std::string(FLX_TESTDATA) + "/bgp_roas.json", "", "", quiet(),
                                  "[rpki] ", o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c.value()) : nullptr;
}

// Decodes, expands and applies one feed line.
inline void feed(BGP& b, const std::string& l) {
  BGPAdvert a;
  ASSERT_TRUE(DecodeLine(l, a).ok()) << l;
  ASSERT_TRUE(UnmarshalIPs(a).ok()) << l;
  b.ApplyLine(a);
}

}  // namespace flx::enrich::bgp::testutil
