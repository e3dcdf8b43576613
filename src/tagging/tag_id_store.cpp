#include "tagging/tag_id_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "metrics/logger.h"

namespace flx::tagging {

TagIDStore::TagIDStore(metrics::Logger* log, std::string logPrefix, size_t capacity)
    : log_(log), logPrefix_(std::move(logPrefix)) {
  store_.reserve(capacity);
  tagIDToPosition_.Reserve(capacity);
  availableIndexes_.Reserve(TAG_STORE_FREE_CAPACITY);
}

template <typename... A>
void TagIDStore::logError(runtime::LimitedLog* limited, std::string_view format,
                          const A&... args) const {
  if (log_ == nullptr) return;
  if (limited != nullptr) {
    limited->Logf(logPrefix_, format, args...);
  } else {
    log_->Errorf(logPrefix_, format, args...);
  }
}

int TagIDStore::Add(uint64_t tagID) {
  if (const int* p = tagIDToPosition_.Find(tagID)) {
    logError(existsLine_, "TagStore: Can't add tagID %d: already exists in store", tagID);
    return *p;
  }
  tagCount_++;
  auto [free, ok] = availableIndexes_.Pop();
  if (ok) {
    store_[size_t(free)] = tagID;
    tagIDToPosition_[tagID] = free;
    return free;
  }
  store_.push_back(tagID);
  const int pos = int(store_.size()) - 1;
  tagIDToPosition_[tagID] = pos;
  return pos;
}

int TagIDStore::Delete(uint64_t tagID) {
  const int* p = tagIDToPosition_.Find(tagID);
  if (p == nullptr) {
    logError(missingLine_, "TagStore: Can't delete tagID %d: not in store", tagID);
    return -1;
  }
  const int pos = *p;
  store_[size_t(pos)] = 0;
  tagIDToPosition_.Erase(tagID);
  tagCount_--;
  availableIndexes_.Push(pos);
  return pos;
}

void TagIDStore::AllTagIDsMap(TagIDSet& target) const {
  int put = 0;
  for (size_t p = 0; p < store_.size() && put < tagCount_; p++) {
    if (store_[p] == 0) continue;
    target.Insert(store_[p]);
    put++;
  }
}

void TagIDStore::SetMatchedIDs(std::vector<uint64_t>& working, const TagIDSet& matches) const {
  // A set holds members only, so there is no false value to refuse here.
  for (uint64_t id : matches) {
    const int pos = PositionOf(id);
    if (pos >= 0 && size_t(pos) < working.size()) working[size_t(pos)] = id;
  }
}

int TagIDStore::CollideSubsequentIndex(std::vector<uint64_t>& working,
                                       const std::vector<uint64_t>& indexedTagIDs,
                                       const TagIDSet& matches) const {
  size_t remaining = matches.Size();
  int kept = 0;
  const size_t n = std::min(store_.size(), working.size());
  for (size_t p = 0; p < n; p++) {
    const uint64_t id = working[p];
    if (id == 0) continue;
    if (p >= indexedTagIDs.size() || indexedTagIDs[p] == 0) {
      kept++;  // the index does not constrain this slot
    } else if (remaining == 0) {
      working[p] = 0;
    } else if (matches.Contains(id)) {
      kept++;
      remaining--;
    } else {
      working[p] = 0;
    }
  }
  return kept;
}

void TagIDStore::ConvertWorkingToMap(const std::vector<uint64_t>& working, TagIDSet& target) {
  for (uint64_t id : working) {
    if (id != 0) target.Insert(id);
  }
}

nlohmann::json TagIDStore::Status() const {
  return nlohmann::json{{"store", store_}, {"tag_count", tagCount_}};
}

}  // namespace flx::tagging
