// What the tagging-service client needs of the local tag cache: the three kinds of update the
// service pushes, the number of cached tags for the client's own reports and the cache's status
// for the status reply. The cache implements it; the service client and its tests hold it by this
// interface only, so either can be built and tested without the other.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>

#include "tagging/tagging.pb.h"
#include "tagging/wire.h"

namespace flx::tagging {

// Creates, and deletes, of one tag update looked at: those past it are skipped (and counted).
inline constexpr int MAX_UPDATE_TAGS = 100000;

class TagCacheUpdater {
 public:
  virtual ~TagCacheUpdater() = default;
  // A tag update: replace-all, deletes, creates (in that order).
  virtual void UpdateFromServerTags(const ClientCacheUpdate& update) = 0;
  // The same read from its frame (DecodeFrame, with MaxUpdateTags as the cap); by default the
  // part kept, made a message.
  virtual void UpdateFromServerTagsView(const CacheUpdateView& update) {
    UpdateFromServerTags(update.ToMessage());
  }
  // The most creates, and deletes, of an update the cache looks at.
  virtual int MaxUpdateTags() const { return MAX_UPDATE_TAGS; }
  // The AS numbers the service resolved from AS-name criteria, per tag.
  virtual void UpdateFromASNCache(const ClientASNCacheUpdate& update) = 0;
  // The interface ids the service resolved from interface-name criteria, per tag.
  virtual void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& update) = 0;
  // The number of cached tags.
  virtual size_t TagCount() const = 0;
  // The cache's status as a JSON object (tags, index, the two AS tables).
  virtual nlohmann::json Status() const = 0;
};

}  // namespace flx::tagging
