// The pool that lends out and takes back the sets of tag ids every index search produces, so that
// the searches of the local tag cache do not allocate a set per index, flow and side. One
// recycler per tagging-service client, shared by its tag cache, tag index and field indexes.
//
// A set is lent by ownership (std::unique_ptr): handing it back moves it into the recycler, so no
// lender can touch a set it has returned. Used sets wait in a queue of 1000 for the clearing task,
// which empties them and puts them on a queue of 1000 cleared sets; both queues are lock-free and
// neither operation ever waits. A set that finds its queue full is freed.
//
// Get and Recycle may be called from any number of tasks at once, also before Start and after
// Stop (then used sets pile up to 1000 and the rest are freed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tagging/id_set.h"

namespace flx::tagging {

using TagIDSetPtr = std::unique_ptr<TagIDSet>;

namespace detail {
// A bounded multi-producer multi-consumer queue of owned sets (Vyukov's ring): a push or a pop is
// one compare-and-swap on its end of the ring; a full ring refuses a push, an empty one a pop.
class SetRing {
 public:
  explicit SetRing(size_t capacity);
  ~SetRing();
  SetRing(const SetRing&) = delete;
  SetRing& operator=(const SetRing&) = delete;

  // Takes the set when there is room; else leaves it with the caller and returns false.
  bool TryPush(TagIDSetPtr& set);
  TagIDSetPtr TryPop();
  size_t Capacity() const { return cells_.size(); }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    TagIDSet* set = nullptr;
  };
  std::vector<Cell> cells_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};
}  // namespace detail

class MapRecycler {
 public:
  static constexpr size_t QUEUE_CAPACITY = 1000;

  explicit MapRecycler(size_t dirtyCapacity = QUEUE_CAPACITY,
                       size_t cleanCapacity = QUEUE_CAPACITY);
  ~MapRecycler();  // stops the clearing task
  MapRecycler(const MapRecycler&) = delete;
  MapRecycler& operator=(const MapRecycler&) = delete;

  // Starts the clearing task (once; a stopped recycler is not started again).
  void Start();
  // Ends the clearing task and waits for it; a second call does nothing.
  void Stop();

  // An empty set: a cleared one when one is ready, else a used one emptied on the spot, else a
  // new one.
  TagIDSetPtr GetUint64BoolMap();
  // Hands a set back. When the used-set queue is full the set is freed.
  void RecycleUint64BoolMap(TagIDSetPtr set);

  // Sets waiting to be cleared, and cleared sets waiting to be lent (approximate when busy).
  size_t DirtyCount() const;
  size_t CleanCount() const;

 private:
  void run();

  detail::SetRing dirty_;
  detail::SetRing clean_;
  std::atomic<size_t> dirtyCount_{0}, cleanCount_{0};
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> started_{false};
  std::thread clearer_;
};

}  // namespace flx::tagging
