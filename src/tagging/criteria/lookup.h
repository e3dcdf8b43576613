// Tag lookups and cache-update building, the producing side of the tag-streaming library: lookup
// records that pair a tag value with its numeric lookup id (generated from
// proto/tagging/tag_lookup.proto), batches of them that can be cut into parts, the assembly of a
// cache update from tags to create and tag ids to delete, and one address mapping framed with an
// id in front.
//
// No locking: a batch or an update belongs to one thread while it is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "tagging/tag_lookup.pb.h"
#include "tagging/tagging.pb.h"

namespace flx::tagging {

// {"company_id":..,"lookup_id":..,"value":".."}: compact, numbers in decimal, the value with "<",
// ">" and "&" as they are.
std::string JSON(const TagLookup& l);

// Appends a lookup with these fields; the batch's own CompanyID is not touched.
void AddLookup(TagLookupBatch& b, uint32_t companyID, uint64_t lookupID, std::string_view value);
size_t Count(const TagLookupBatch& b);
// A new batch with the first `count` lookups (all when count is at least the number held) and the
// batch's CompanyID; the receiver keeps the rest, in order.
TagLookupBatch SubBatch(TagLookupBatch& b, size_t count);

// Appends a tag id to Deletes.
void AddDelete(ClientCacheUpdate& u, uint64_t tagID);
// Prepares the tag for the client cache (site-name patterns and device name removed,
// HasDeviceInfo false; every other field as it is) and appends it to Creates.
void AddCreate(ClientCacheUpdate& u, FlowTag tag);
// "deletes: %d; creates: %d".
std::string Info(const ClientCacheUpdate& u);
// Whether Deletes or Creates holds anything.
bool HasChanges(const ClientCacheUpdate& u);

// The id as 4 bytes, big-endian, then the mapping's encoding. Error: "Error serializing IPMapping
// with ID: %d: %s".
runtime::Result<std::string> MarshalWithID(const IPMapping& m, uint32_t id);

}  // namespace flx::tagging
