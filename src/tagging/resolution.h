// The readings of the two resolution updates the tagging service pushes: it evaluates a tag's
// AS-name and interface-name patterns itself and sends, per tag, the AS numbers and SNMP
// interface ids they select, as a list of tag ids and a parallel list of id lists.
//
// The two lists of a pair should be equally long. A tag id without a list (the list of lists is
// shorter) is ignored and counted in *withoutList; lists beyond the last tag id are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tagging/id_set.h"
#include "tagging/tagging.pb.h"

namespace flx::tagging {

// Tag id to the set of ids resolved for it; the sets are never changed once made.
using SetsPerTag = std::unordered_map<uint64_t, SharedUint32Set>;

// For each position of LastHopTagIDs, in order, a new set of the AS ids of the same position of
// LastHopASNIDs under that tag id (a tag id given again replaces its earlier set).
SetsPerTag LastHopASNIDsPerTag(const ClientASNCacheUpdate& u, size_t* withoutList = nullptr);
// The same from NextHopTagIDs and NextHopASNIDs.
SetsPerTag NextHopASNIDsPerTag(const ClientASNCacheUpdate& u, size_t* withoutList = nullptr);

// Tag id to the set of SNMP interface ids, from TagIDs and SNMPIDs, built like the above.
SetsPerTag SNMPIDsForTagID(const ClientInterfacesCacheUpdate& u, size_t* withoutList = nullptr);
// SNMP interface id to the tag ids whose lists hold it, in the order of TagIDs and of each list
// (a pair given twice is listed twice).
std::unordered_map<uint32_t, std::vector<uint64_t>> TagIDsForSNMPIDs(
    const ClientInterfacesCacheUpdate& u, size_t* withoutList = nullptr);

}  // namespace flx::tagging
