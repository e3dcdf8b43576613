#include "tagging/criteria/lookup.h"

#include <climits>

#include "runtime/format.h"
#include "tagging/criteria/json_writer.h"
#include "tagging/flow_tag.h"

namespace flx::tagging {

std::string JSON(const TagLookup& l) {
  std::string out = "{\"company_id\":" + std::to_string(l.companyid()) +
                    ",\"lookup_id\":" + std::to_string(l.lookupid()) + ",\"value\":";
  AppendJSONString(out, l.value(), /*escapeHTML=*/false);
  out += '}';
  return out;
}

void AddLookup(TagLookupBatch& b, uint32_t companyID, uint64_t lookupID, std::string_view value) {
  TagLookup* l = b.add_taglookups();
  l->set_companyid(companyID);
  l->set_lookupid(lookupID);
  l->set_value(std::string(value));
}

size_t Count(const TagLookupBatch& b) { return size_t(b.taglookups_size()); }

TagLookupBatch SubBatch(TagLookupBatch& b, size_t count) {
  TagLookupBatch front;
  front.set_companyid(b.companyid());
  const int n = int(std::min(count, Count(b)));
  auto* all = b.mutable_taglookups();
  for (int i = 0; i < n; i++) front.add_taglookups()->Swap(all->Mutable(i));
  all->DeleteSubrange(0, n);
  return front;
}

void AddDelete(ClientCacheUpdate& u, uint64_t tagID) { u.add_deletes(tagID); }

void AddCreate(ClientCacheUpdate& u, FlowTag tag) {
  PrepareForClientCache(tag);
  *u.add_creates() = std::move(tag);
}

std::string Info(const ClientCacheUpdate& u) {
  return runtime::Sprintf("deletes: %d; creates: %d", u.deletes_size(), u.creates_size());
}

bool HasChanges(const ClientCacheUpdate& u) { return u.deletes_size() > 0 || u.creates_size() > 0; }

runtime::Result<std::string> MarshalWithID(const IPMapping& m, uint32_t id) {
  const size_t size = m.ByteSizeLong();
  std::string out(4, '\0');
  out[0] = char(id >> 24);
  out[1] = char(id >> 16);
  out[2] = char(id >> 8);
  out[3] = char(id);
  // The encoder refuses messages of 2 GiB and more.
  if (size > size_t(INT_MAX) || !m.AppendToString(&out)) {
    return runtime::Errorf("Error serializing IPMapping with ID: %d: %s", id,
                           runtime::Sprintf("proto: message of %d bytes is too large", size));
  }
  return out;
}

}  // namespace flx::tagging
