// Resident memory that holds nothing but zeros, handed back to the system at start-up. The
// allocator clears its page map when it starts (a megabyte in the program's zero-filled data and
// two in its first heap leaf), which makes those pages resident in every process although they
// stay zero but for a few words: in proxy mode that is about 3 MiB of every device's child. A
// page handed back (MADV_DONTNEED) reads as zeros again and takes memory only once written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace flx::cmd {

// Hands back every resident page of [begin, begin + len) (page-aligned, in the system's pages)
// that holds only zeros; the pages handed back. The range must be private anonymous memory that no
// other thread touches meanwhile: a write between the look and the hand-back would be lost.
size_t ReleaseZeroPagesIn(void* begin, size_t len);

// Whether a line of /proc/self/maps is a mapping ReleaseZeroPages looks at: private, readable
// and writable, anonymous (no file behind it: a private file mapping handed back would read as
// the file again), the heap or unnamed (not the stack, nor a named mapping); its range when so.
bool ZeroPageCandidate(std::string_view mapsLine, uintptr_t* begin, uintptr_t* end);

// ReleaseZeroPagesIn over every candidate mapping of the process (of at most 1 GiB: a larger one
// is address space reserved, not memory), only while the calling thread is the process's only
// one (at the start of main); the pages handed back (0 when other threads run, the maps cannot be
// read, or in a build under the address sanitizer).
size_t ReleaseZeroPages();

}  // namespace flx::cmd
