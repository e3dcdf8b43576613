// The process's memory figures for status texts. Under tcmalloc (the shipped binary) they come
// from its MallocExtension, which knows the heap it manages; otherwise (tests, sanitizer builds)
// from glibc's mallinfo2. The tcmalloc entry point is a weak reference, so this file needs
// tcmalloc neither to build nor to link. ReleaseFreeMemory gives free memory back to the system
// through the same allocator.
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "runtime/format.h"
#include "runtime/health.h"

#if __has_include(<gperftools/malloc_extension_c.h>)
#include <gperftools/malloc_extension_c.h>
#pragma weak MallocExtension_GetNumericProperty
#pragma weak MallocExtension_ReleaseFreeMemory
#define FLX_HAVE_MALLOC_EXTENSION 1
#endif

namespace flx::runtime {

namespace {

struct Heap {
  uint64_t sys = 0;       // bytes the heap holds from the system
  uint64_t alloc = 0;     // bytes handed out and not freed
  uint64_t idle = 0;      // bytes held but not handed out (released ones included)
  uint64_t released = 0;  // idle bytes given back to the system
};

#if FLX_HAVE_MALLOC_EXTENSION
bool tcmallocHeap(Heap* h) {
  if (MallocExtension_GetNumericProperty == nullptr) return false;
  size_t size = 0, allocated = 0, unmapped = 0;
  if (!MallocExtension_GetNumericProperty("generic.heap_size", &size) ||
      !MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &allocated)) {
    return false;
  }
  (void)MallocExtension_GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &unmapped);
  h->sys = size;
  h->alloc = allocated;
  h->idle = size > allocated ? size - allocated : 0;
  h->released = unmapped;
  return true;
}
#else
bool tcmallocHeap(Heap*) { return false; }
#endif

Heap glibcHeap() {
  struct mallinfo2 mi = ::mallinfo2();
  Heap h;
  h.sys = uint64_t(mi.arena) + uint64_t(mi.hblkhd);
  h.alloc = uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
  h.idle = uint64_t(mi.fordblks);
  // glibc does not report what it has handed back with madvise.
  return h;
}

}  // namespace

void ReleaseFreeMemory() {
#if FLX_HAVE_MALLOC_EXTENSION
  if (MallocExtension_ReleaseFreeMemory != nullptr &&
      MallocExtension_GetNumericProperty != nullptr) {
    size_t size = 0;
    // Under tcmalloc (its property answers), glibc's trim would find nothing of ours.
    if (MallocExtension_GetNumericProperty("generic.heap_size", &size)) {
      MallocExtension_ReleaseFreeMemory();
      return;
    }
  }
#endif
  ::malloc_trim(0);
}

std::string GetMemStats() {
  constexpr uint64_t MB = 1000000;
  Heap h;
  if (!tcmallocHeap(&h)) h = glibcHeap();
  uint64_t sys = h.sys;
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (statm >> size_pages >> resident_pages) {
    uint64_t rss = resident_pages * uint64_t(::sysconf(_SC_PAGESIZE));
    if (rss > sys) sys = rss;
  }
  return Sprintf("Sys: %d, HeapSys: %d, HeapAlloc: %d, HeapIdle: %d, HeapReleased: %d", sys / MB,
                 h.sys / MB, h.alloc / MB, h.idle / MB, h.released / MB);
}

}  // namespace flx::runtime
