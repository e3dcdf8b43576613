// The tag id store: every tag of the local cache gets a slot position, the index into the
// per-slot lists that every field index keeps (field_index.h), and the search's working list.
// Freed positions are handed out again, the last freed first; the store never shrinks, so a
// position once given stays valid, in the store and in every field index, for the life of the
// store. 0 is no tag id: it marks a free slot.
//
// The slot steps of a search (SetMatchedIDs, CollideSubsequentIndex, ConvertWorkingToMap) work on
// a working list of one entry per slot (GetWorkingSlice).
//
// No lock of its own: the tag cache's read-write lock covers it (adds and deletes under the write
// lock; the const operations may run from many searches at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/log_limit.h"
#include "tagging/flat_map.h"
#include "tagging/id_set.h"

namespace flx::metrics {
class Logger;
}

namespace flx::tagging {

// A stack of free slot positions; the top is the last element.
class IntStack {
 public:
  void Push(int value) { stack_.push_back(value); }
  // (value, true) removing the top, or (0, false) when empty.
  std::pair<int, bool> Pop() {
    if (stack_.empty()) return {0, false};
    const int v = stack_.back();
    stack_.pop_back();
    return {v, true};
  }
  size_t Size() const { return stack_.size(); }
  void Reserve(size_t n) { stack_.reserve(n); }
  const std::vector<int>& Values() const { return stack_; }

 private:
  std::vector<int> stack_;
};

// The room the store and every field index's slot lists start with, and the free stack's.
inline constexpr size_t TAG_STORE_INITIAL_CAPACITY = 10000;
inline constexpr size_t TAG_STORE_FREE_CAPACITY = 1000;

class TagIDStore {
 public:
  // log may be null (nothing is logged); the prefix goes in front of every line. The store and
  // its id table start with room for `capacity` tags.
  TagIDStore(metrics::Logger* log, std::string logPrefix,
             size_t capacity = TAG_STORE_INITIAL_CAPACITY);

  // Limits the two lines below in rate (they come once per entry of what the service sends),
  // each through its own log (writing at error level); none: every one is written. The logs must
  // outlive the store.
  void SetLimitedLogs(runtime::LimitedLog* exists, runtime::LimitedLog* missing) {
    existsLine_ = exists;
    missingLine_ = missing;
  }
  // The id's slot position. An id already held is logged at error level ("TagStore: Can't add
  // tagID %d: already exists in store") and keeps its position.
  int Add(uint64_t tagID);
  // Frees the id's slot and returns its position; -1, logged at error level ("TagStore: Can't
  // delete tagID %d: not in store"), for an id the store does not hold.
  int Delete(uint64_t tagID);
  // The id's position, or -1.
  int PositionOf(uint64_t tagID) const {
    const int* p = tagIDToPosition_.Find(tagID);
    return p ? *p : -1;
  }

  // Puts every tag id of the store into target (walking the slots until tagCount were found).
  void AllTagIDsMap(TagIDSet& target) const;
  // A new list of zeros, one entry per slot.
  std::vector<uint64_t> GetWorkingSlice() const { return std::vector<uint64_t>(store_.size(), 0); }
  // For every id of matches that the store holds: working[its position] = id.
  void SetMatchedIDs(std::vector<uint64_t>& working, const TagIDSet& matches) const;
  // Keeps a working entry when the index does not constrain its slot (indexedTagIDs 0 there) or
  // when matches holds it, clears it otherwise; returns the number kept. Stops looking matches
  // up once all were found.
  int CollideSubsequentIndex(std::vector<uint64_t>& working,
                             const std::vector<uint64_t>& indexedTagIDs,
                             const TagIDSet& matches) const;
  // Every non-zero working entry into target.
  static void ConvertWorkingToMap(const std::vector<uint64_t>& working, TagIDSet& target);

  int TagCount() const { return tagCount_; }
  // Length of the store - 1 (-1 when empty).
  int LastPosition() const { return int(store_.size()) - 1; }
  // The ids by slot position, 0 for a free slot.
  const std::vector<uint64_t>& Store() const { return store_; }
  const IntStack& AvailableIndexes() const { return availableIndexes_; }
  // {"store": the ids by slot, "tag_count": the number held}.
  nlohmann::json Status() const;

 private:
  // An error line through `limited`, or at once when it is null.
  template <typename... A>
  void logError(runtime::LimitedLog* limited, std::string_view format, const A&... args) const;

  metrics::Logger* log_;
  std::string logPrefix_;
  runtime::LimitedLog *existsLine_ = nullptr, *missingLine_ = nullptr;
  std::vector<uint64_t> store_;
  int tagCount_ = 0;
  FlatMap<uint64_t, int> tagIDToPosition_;
  IntStack availableIndexes_;
};

}  // namespace flx::tagging
