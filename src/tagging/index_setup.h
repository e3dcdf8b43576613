// The fixed list of field indexes every tag index starts with: which indexes exist, in which
// order, and the three functions that tie each generic kind to one field (the tag-field value
// fetcher, the flow-field value fetcher and the tag-field clearer). The tag cache appends its own
// three long-lived indexes behind these ("Interface", "nexthop_as_name", "lasthop_as_name").
//
// The order: "STR00" to "STR16", "INET_00" to "INET_04", "int00" to "int05", "int64_00" to
// "int64_04", "tcp_flags", "port", "protocol", "asn", "vlans", "nexthop_asn", "nexthop",
// "country", "app_protocol".
//
// Range fetchers return no ranges while the row's presence flag is false; the "protocol" and
// "country" value fetchers and the string-column fetchers return the tag's list whatever the flag
// says. Flexible-slot flow fetchers read the batch scan's value of the slot (absent: "" or 0) for
// both sides alike. Every clearer sets its row's flag(s) false and nothing else.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "record/flx.h"
#include "tagging/field_index.h"
#include "tagging/map_recycler.h"

namespace flx::tagging {

inline constexpr size_t FIELD_INDEX_COUNT = 42;

// The 42 indexes in order, each new and empty, sharing the recycler (which must outlive them).
std::vector<std::unique_ptr<TagFieldIndex>> SetUpIndexes(MapRecycler* mapRecycler);

// Whether the index of that name reads the same flow value for the source and the destination
// search (every flexible column, "protocol", "tcp_flags"), so that one answer serves both.
bool SameValueBothSides(std::string_view fieldName);

// The tag fetcher and clearer of the string column in flexible slot 12 to 28 ("STR00" to
// "STR16"); any other slot stops the process with "Unimplemented flexible string column handler
// for index %d".
std::pair<stringMatchesFetcherFunc, tagFieldClearerFunc> getFlexColFuncs(int slot);

// The flow value of "nexthop" for one side: the side's IPv4 next hop as a 17-byte typed address
// (family 4) when it is not 0, else family 6 followed by the side's IPv6 next-hop bytes (17 bytes
// for a 16-byte address; a lone family byte, which is no address, when the record holds none).
// Written into `buf`; the view points into it.
std::span<const uint8_t> TypedNextHop(bool isSource, const record::FLX& flow,
                                      TypedAddressBuffer& buf);

}  // namespace flx::tagging
