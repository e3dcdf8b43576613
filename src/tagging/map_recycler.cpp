#include "tagging/map_recycler.h"

namespace flx::tagging {

namespace detail {

SetRing::SetRing(size_t capacity) : cells_(capacity == 0 ? 1 : capacity) {
  for (size_t i = 0; i < cells_.size(); i++) cells_[i].seq.store(i, std::memory_order_relaxed);
}

SetRing::~SetRing() {
  while (TryPop()) {
  }
}

bool SetRing::TryPush(TagIDSetPtr& set) {
  const size_t cap = cells_.size();
  size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = cells_[pos % cap];
    const size_t seq = c.seq.load(std::memory_order_acquire);
    const auto dif = static_cast<std::ptrdiff_t>(seq - pos);
    if (dif == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        c.set = set.release();
        c.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (dif < 0) {
      return false;  // full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

TagIDSetPtr SetRing::TryPop() {
  const size_t cap = cells_.size();
  size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = cells_[pos % cap];
    const size_t seq = c.seq.load(std::memory_order_acquire);
    const auto dif = static_cast<std::ptrdiff_t>(seq - (pos + 1));
    if (dif == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        TagIDSetPtr out(c.set);
        c.set = nullptr;
        c.seq.store(pos + cap, std::memory_order_release);
        return out;
      }
    } else if (dif < 0) {
      return nullptr;  // empty
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace detail

MapRecycler::MapRecycler(size_t dirtyCapacity, size_t cleanCapacity)
    : dirty_(dirtyCapacity), clean_(cleanCapacity) {}

MapRecycler::~MapRecycler() { Stop(); }

void MapRecycler::Start() {
  if (quit_.load() || started_.exchange(true)) return;
  clearer_ = std::thread([this] { run(); });
}

void MapRecycler::Stop() {
  if (quit_.exchange(true)) return;
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  if (clearer_.joinable()) clearer_.join();
}

TagIDSetPtr MapRecycler::GetUint64BoolMap() {
  if (TagIDSetPtr s = clean_.TryPop()) {
    cleanCount_.fetch_sub(1, std::memory_order_relaxed);
    return s;
  }
  // Clearing costs nothing (id_set.h): when the clearing task lags, a used set is as good.
  if (TagIDSetPtr s = dirty_.TryPop()) {
    dirtyCount_.fetch_sub(1, std::memory_order_relaxed);
    s->Clear();
    return s;
  }
  return std::make_unique<TagIDSet>();
}

void MapRecycler::RecycleUint64BoolMap(TagIDSetPtr set) {
  if (!set) return;
  if (!dirty_.TryPush(set)) return;  // full: `set` still owns it and frees it here
  dirtyCount_.fetch_add(1, std::memory_order_relaxed);
  // Pairs with the fence in run(): either the task sees this set before it sleeps, or this
  // sees it asleep and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed)) {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
  }
}

size_t MapRecycler::DirtyCount() const { return dirtyCount_.load(std::memory_order_relaxed); }
size_t MapRecycler::CleanCount() const { return cleanCount_.load(std::memory_order_relaxed); }

void MapRecycler::run() {
  while (!quit_.load(std::memory_order_acquire)) {
    if (TagIDSetPtr s = dirty_.TryPop()) {
      dirtyCount_.fetch_sub(1, std::memory_order_relaxed);
      s->Clear();
      if (clean_.TryPush(s)) cleanCount_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const uint32_t seen = wake_.load(std::memory_order_acquire);
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (TagIDSetPtr s = dirty_.TryPop()) {
      sleeping_.store(false, std::memory_order_relaxed);
      dirtyCount_.fetch_sub(1, std::memory_order_relaxed);
      s->Clear();
      if (clean_.TryPush(s)) cleanCount_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!quit_.load(std::memory_order_acquire)) wake_.wait(seen, std::memory_order_acquire);
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace flx::tagging
