// The custom-column values that tagging writes into the records of one batch (the key-value tags
// of the local cache and of the service, the address mappings, the classifier's columns), kept
// flat: every record's values lie side by side in the room of the task that wrote them, each
// column id once (a later write of an id replaces its value in place), in the order the ids were
// first written. No record costs an allocation of its own: a task's room grows for many records
// at a time.
//
// Writes go through a Writer, one per task: it writes one record at a time, and each record is
// written by one task at a time (a record written before, by another writer, has its values moved
// to the end of this writer's room when it is begun). Reads (operator[]) run once the writers of
// the records read are done; a writer reads its own record at any time.
//
// A record's values go into its custom list in AppendOrder: the order in which
// std::unordered_map<uint32_t, T> (libstdc++) lists its ids when filled in the values' order,
// which is the order the records carry them in; it is computed here, without a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/thread_annotations.h"
#include "tagging/populator.h"

namespace flx::tagging {

struct ColumnValue {
  uint32_t id = 0;
  Populator value;
};

// The values of one record (a view: valid while its batch's columns are not written).
class CustomColumns {
 public:
  CustomColumns() = default;
  explicit CustomColumns(std::span<const ColumnValue> values) : values_(values) {}

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }
  // The value of the id, null when the record has none.
  const Populator* find(uint32_t id) const;
  bool contains(uint32_t id) const { return find(id) != nullptr; }
  // The value of an id the record has (else a consistency stop).
  const Populator& at(uint32_t id) const;
  std::span<const ColumnValue> Values() const { return values_; }

 private:
  std::span<const ColumnValue> values_;
};

class BatchColumns {
 public:
  BatchColumns() = default;
  BatchColumns(const BatchColumns&) = delete;
  BatchColumns& operator=(const BatchColumns&) = delete;
  // (Moved while no writer writes.)
  BatchColumns(BatchColumns&&) noexcept;
  BatchColumns& operator=(BatchColumns&&) noexcept;

  // `records` records, none with a value (the room of earlier writes is freed).
  void Reset(size_t records);
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  CustomColumns operator[](size_t record) const;
  // One write from a task of its own (tests, set-up); the same as a Writer's.
  void Set(size_t record, uint32_t id, const Populator& value);
  // Values of every record (for the room of a rebuild).
  size_t ValueCount() const;

  class Writer {
   public:
    // `room`: about how many values the writer will hold (its room is taken at its first write).
    Writer(BatchColumns& columns, size_t room) : columns_(columns), room_(room) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The record written from now on (its values so far kept).
    void Begin(size_t record);
    // The begun record's value of the id, null when it has none (valid until the next Set).
    const Populator* Find(uint32_t id) const;
    // Writes the begun record's value of the id.
    void Set(uint32_t id, const Populator& value);
    // The begun record's values (valid until the next Set or Begin).
    CustomColumns Values() const;
    // A copy of the text in room of the batch's columns, for a value whose text its writer does
    // not keep (valid as long as the batch's columns are).
    std::string_view Keep(std::string_view text);

   private:
    BatchColumns& columns_;
    size_t room_;
    std::vector<ColumnValue>* values_ = nullptr;  // this writer's room, from its first write
    size_t record_ = 0;
    char* text_ = nullptr;  // free room for texts
    size_t textRoom_ = 0;
  };

 private:
  // Where a record's values are: `count` values from `start` in a writer's room.
  struct Extent {
    std::vector<ColumnValue>* values = nullptr;
    uint32_t start = 0, count = 0;
  };
  std::vector<ColumnValue>* newRoom(size_t room);
  char* newTextRoom(size_t bytes);

  std::vector<Extent> records_;
  runtime::Mutex mu_;  // taken once a writer (and once per block of texts)
  std::vector<std::unique_ptr<std::vector<ColumnValue>>> rooms_ FLX_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<char[]>> texts_ FLX_GUARDED_BY(mu_);
};

// Calls fn(value) for every value in the order of a record's custom list.
template <typename Fn>
void ForEachInAppendOrder(CustomColumns values, Fn&& fn);

// --- implementation ---------------------------------------------------------------------------

namespace columns_detail {
// The order of up to this many values is computed; past it a table is filled to read it (a
// record with that many distinct columns is rare).
inline constexpr size_t DIRECT_ORDER = 13;
// Positions of the values in append order: `order` has room for DIRECT_ORDER.
void DirectOrder(std::span<const ColumnValue> values, uint8_t* order);
// The same for any count (fills a table).
std::vector<uint32_t> TableOrder(std::span<const ColumnValue> values);
}  // namespace columns_detail

template <typename Fn>
void ForEachInAppendOrder(CustomColumns columns, Fn&& fn) {
  const std::span<const ColumnValue> values = columns.Values();
  if (values.size() <= columns_detail::DIRECT_ORDER) {
    uint8_t order[columns_detail::DIRECT_ORDER];
    columns_detail::DirectOrder(values, order);
    for (size_t k = 0; k < values.size(); k++) fn(values[order[k]]);
    return;
  }
  for (uint32_t k : columns_detail::TableOrder(values)) fn(values[k]);
}

}  // namespace flx::tagging
