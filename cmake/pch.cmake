# Precompiled headers for clang builds (the sanitize preset): the standard library and nlohmann
# json, which most translation units include, are parsed once per kind of target instead of once
# per file; the tests' header adds GoogleTest. A header is precompiled by one small host target
# per kind and reused by every target of that kind, so its flags must match the host's exactly:
#   lib   libraries of src/ (position-independent, the build's fuzzed options)
#   fuzz  the fuzz targets (executables, fuzzed options)
#   tool  libraries of the entry and the tools (position-independent, FLX_UNFUZZED_OPTIONS)
#   exe   the entry, the tools and the benchmarks (executables, FLX_UNFUZZED_OPTIONS)
#   test  the GoogleTest programs (executables, FLX_UNFUZZED_OPTIONS and FLX_TEST_OPTIONS)
# Every user and host gets -pthread, which clang checks like the optimisation level; a source
# with options of its own (a COMPILE_OPTIONS property) must set SKIP_PRECOMPILE_HEADERS. g++
# builds use none: there precompiled headers measured slower.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  option(FLX_PCH "Precompiled standard library headers (clang)" ON)
else()
  set(FLX_PCH OFF)
endif()

# ccache caches the users of a precompiled header (and the header) only when told that the header's
# macros and the files' times may be ignored; the tree uses no __DATE__ or __TIME__.
if(FLX_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(FLX_PCH_HEADERS
    <algorithm> <any> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring>
    <deque> <filesystem> <functional> <iomanip> <istream> <iterator> <limits> <locale> <map>
    <memory> <mutex> <numeric> <optional> <ostream> <random> <ranges> <set> <shared_mutex> <span>
    <sstream> <stdexcept> <stop_token> <string> <string_view> <system_error> <thread> <tuple>
    <unordered_map> <unordered_set> <utility> <variant> <vector> <nlohmann/json.hpp>)

# flx_pch_host(KIND): the host of KIND's header; call it where KIND's targets get their
# directory's compile options (the test host after FLX_UNFUZZED_OPTIONS were added).
function(flx_pch_host kind)
  if(NOT FLX_PCH)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/flx_pch_${kind}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The host of the precompiled header of ${kind} targets.\n")
  endif()
  add_library(flx_pch_${kind} OBJECT ${src})
  target_compile_options(flx_pch_${kind} PRIVATE -pthread -Xclang -fno-pch-timestamp)
  target_link_libraries(flx_pch_${kind} PRIVATE nlohmann_json::nlohmann_json)
  set(headers ${FLX_PCH_HEADERS})
  if(kind STREQUAL "test")
    target_link_libraries(flx_pch_${kind} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(NOT kind STREQUAL "lib" AND NOT kind STREQUAL "tool")
    # Executables are compiled -fPIE, libraries -fPIC; the header must match.
    set_target_properties(flx_pch_${kind} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(flx_pch_${kind} PRIVATE -fPIE)
  endif()
  target_precompile_headers(flx_pch_${kind} PRIVATE ${headers})
endfunction()

# flx_use_pch(TARGET KIND): TARGET reuses KIND's precompiled header.
function(flx_use_pch target kind)
  if(NOT FLX_PCH OR NOT TARGET flx_pch_${kind})
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM flx_pch_${kind})
endfunction()
