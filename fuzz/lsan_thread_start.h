// The leak checker's suppressions of the address sanitizer's own thread start, for a target
// whose threads (its own, or a library's such as gRPC's pools) start while it runs. Include it
// in the target's one source file: it defines the target's `__lsan_default_suppressions`.
//
// A new thread asks pthread_getattr_np for its stack before the sanitizer lists it as running:
// glibc's pthread_getattr_np reads the thread's affinity into a CPU set from realloc and copies
// it into the attribute (an extension from calloc holding a set from realloc), which the
// sanitizer destroys at once. A leak check that libFuzzer runs in between (after an input that
// left more blocks than it freed, or at exit) scans no stack of the unlisted thread and reports
// those blocks as leaked; the full stack of each is
//   realloc <- pthread_getattr_np                           (32-byte set, direct)
//   calloc <- __pthread_attr_extension <- pthread_attr_setaffinity_np <- pthread_getattr_np
//                                                           (152-byte extension, direct)
//   realloc <- pthread_attr_setaffinity_np <- pthread_getattr_np   (its 32-byte set, indirect)
//   ... <- __sanitizer::GetThreadStackTopAndBottom <- __sanitizer::GetThreadStackAndTls
//   <- __asan::AsanThread::SetThreadStackAndTls <- __asan::AsanThread::Init
//   <- __asan::AsanThread::ThreadStart <- start_thread
// Each is suppressed by the frame just above the allocation: a short allocation stack keeps
// only that one (fuzz_enrich_dnstag_reply records two frames), and unwinding by frame pointers
// through glibc does not reliably reach the frames above it. Our code calls none of the three.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:pthread_getattr_np\n"
         "leak:__pthread_attr_extension\n"
         "leak:pthread_attr_setaffinity_np\n";
}
