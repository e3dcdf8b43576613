// The set-up of a fuzz target whose product code runs threads: made at the first input and kept
// for the process, its Stop() run by an exit handler. libFuzzer ends with exit(), which destroys
// the process's static objects (tables, maps) while a thread still running would read them;
// the handler, registered after those objects were made, runs before they are destroyed.
#pragma once

#include <cstdlib>

namespace flx::fuzz {

template <typename T>
T* ProcessSetup() {
  static T* s = [] {
    T* made = new T;
    std::atexit([] { s->Stop(); });
    return made;
  }();
  return s;
}

}  // namespace flx::fuzz
