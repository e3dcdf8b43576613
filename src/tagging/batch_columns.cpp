#include "tagging/batch_columns.h"

#include <algorithm>
#include <unordered_map>

#include "tagging/stop.h"

namespace flx::tagging {

const Populator* CustomColumns::find(uint32_t id) const {
  for (const ColumnValue& v : values_)
    if (v.id == id) return &v.value;
  return nullptr;
}

const Populator& CustomColumns::at(uint32_t id) const {
  const Populator* p = find(id);
  if (p == nullptr) ConsistencyStop("No such custom column in the record's values");
  return *p;
}

namespace {
// The room a writer takes for texts at a time (a longer text gets room of its own).
constexpr size_t TEXT_ROOM = 4096;
}  // namespace

BatchColumns::BatchColumns(BatchColumns&& o) noexcept
    : records_(std::move(o.records_)), rooms_(std::move(o.rooms_)), texts_(std::move(o.texts_)) {}

BatchColumns& BatchColumns::operator=(BatchColumns&& o) noexcept {
  // No writer of either is running (they are taken only while writers run).
  runtime::MutexLock mine(mu_);
  runtime::MutexLock theirs(o.mu_);
  records_ = std::move(o.records_);
  rooms_ = std::move(o.rooms_);
  texts_ = std::move(o.texts_);
  return *this;
}

void BatchColumns::Reset(size_t records) {
  records_.assign(records, Extent());
  runtime::MutexLock l(mu_);
  rooms_.clear();
  texts_.clear();
}

CustomColumns BatchColumns::operator[](size_t record) const {
  const Extent& e = records_[record];
  if (e.count == 0) return CustomColumns();
  return CustomColumns(std::span<const ColumnValue>(*e.values).subspan(e.start, e.count));
}

void BatchColumns::Set(size_t record, uint32_t id, const Populator& value) {
  Writer w(*this, 1);
  w.Begin(record);
  w.Set(id, value);
}

size_t BatchColumns::ValueCount() const {
  size_t n = 0;
  for (const Extent& e : records_) n += e.count;
  return n;
}

std::vector<ColumnValue>* BatchColumns::newRoom(size_t room) {
  auto values = std::make_unique<std::vector<ColumnValue>>();
  values->reserve(std::max<size_t>(room, 4));
  runtime::MutexLock l(mu_);
  rooms_.push_back(std::move(values));
  return rooms_.back().get();
}

char* BatchColumns::newTextRoom(size_t bytes) {
  std::unique_ptr<char[]> room = std::make_unique_for_overwrite<char[]>(bytes);
  runtime::MutexLock l(mu_);
  texts_.push_back(std::move(room));
  return texts_.back().get();
}

std::string_view BatchColumns::Writer::Keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > textRoom_) {
    const size_t room = std::max(TEXT_ROOM, text.size());
    text_ = columns_.newTextRoom(room);
    textRoom_ = room;
  }
  char* at = text_;
  std::copy(text.begin(), text.end(), at);
  text_ += text.size();
  textRoom_ -= text.size();
  return {at, text.size()};
}

void BatchColumns::Writer::Begin(size_t record) {
  record_ = record;
  Extent& e = columns_.records_[record];
  if (e.count == 0) {
    e.values = nullptr;
    return;
  }
  // Values written before (by another writer, or before another record of this one) move to the
  // end of this writer's room, so that the record grows in place.
  if (values_ == nullptr) values_ = columns_.newRoom(room_);
  if (e.values == values_ && e.start + e.count == values_->size()) return;
  const size_t start = values_->size();
  values_->reserve(start + e.count);
  for (size_t k = 0; k < e.count; k++) values_->push_back((*e.values)[e.start + k]);
  e.values = values_;
  e.start = uint32_t(start);
}

const Populator* BatchColumns::Writer::Find(uint32_t id) const { return Values().find(id); }

void BatchColumns::Writer::Set(uint32_t id, const Populator& value) {
  Extent& e = columns_.records_[record_];
  if (e.count > 0) {
    if (e.values != values_ || e.start + e.count != values_->size())
      ConsistencyStop("A record's values written while another record's were");
    for (ColumnValue *v = e.values->data() + e.start, *end = v + e.count; v != end; v++) {
      if (v->id == id) {
        v->value = value;
        return;
      }
    }
  } else {
    if (values_ == nullptr) values_ = columns_.newRoom(room_);
    e.values = values_;
    e.start = uint32_t(values_->size());
  }
  values_->push_back({id, value});
  e.count++;
}

CustomColumns BatchColumns::Writer::Values() const { return columns_[record_]; }

namespace columns_detail {

namespace {
// The buckets of a table holding up to DIRECT_ORDER ids: its first size.
constexpr uint32_t FIRST_BUCKETS = 13;
static_assert(DIRECT_ORDER <= FIRST_BUCKETS, "a larger table is rebuilt, its order not direct");
}  // namespace

void DirectOrder(std::span<const ColumnValue> values, uint8_t* order) {
  constexpr uint8_t NONE = 0xFF;
  const size_t n = values.size();
  // Per value its bucket and the bucket's value before it; per bucket its first and last value.
  uint8_t bucket[DIRECT_ORDER], before[DIRECT_ORDER];
  uint8_t first[FIRST_BUCKETS], last[FIRST_BUCKETS];
  std::fill(std::begin(first), std::end(first), NONE);
  std::fill(std::begin(last), std::end(last), NONE);
  for (size_t k = 0; k < n; k++) {
    const uint8_t b = uint8_t(values[k].id % FIRST_BUCKETS);
    bucket[k] = b;
    before[k] = last[b];
    last[b] = uint8_t(k);
    if (first[b] == NONE) first[b] = uint8_t(k);
  }
  // A value goes first into its bucket, and a bucket that was empty goes first into the table:
  // the buckets come in the reverse order of their first values, each bucket's values last
  // first.
  size_t out = 0;
  for (size_t k = n; k-- > 0;) {
    const uint8_t b = bucket[k];
    if (first[b] != k) continue;
    for (uint8_t j = last[b]; j != NONE; j = before[j]) order[out++] = j;
  }
}

std::vector<uint32_t> TableOrder(std::span<const ColumnValue> values) {
  std::unordered_map<uint32_t, uint32_t> table;
  for (size_t k = 0; k < values.size(); k++) table.emplace(values[k].id, uint32_t(k));
  std::vector<uint32_t> order;
  order.reserve(table.size());
  for (const auto& [id, k] : table) order.push_back(k);
  return order;
}

}  // namespace columns_detail

}  // namespace flx::tagging
