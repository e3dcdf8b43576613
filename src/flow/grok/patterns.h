// The built-in grok pattern library: names and expressions, in an order in which every
// reference is defined before it is used.
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace flx::flow::grok {

using PatternDef = std::pair<std::string_view, std::string_view>;

std::span<const PatternDef> BasePatterns();

}  // namespace flx::flow::grok
