# Helpers shared by the module CMakeLists.

# flx_module(NAME SOURCES ... DEPS ...): the static library flx_<NAME>, includable as
# "<NAME>/header.h" from the src/ directory.
function(flx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(flx_${name} STATIC ${M_SOURCES})
  target_include_directories(flx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(flx_${name} PUBLIC ${M_DEPS})
  flx_use_pch(flx_${name} lib)
endfunction()

# Compile options, after the build's, of the code that no fuzz target runs: the tests, their
# helpers and stand-ins, the entry, the generated protocol code (the sanitize preset builds it at
# -O0 and without the fuzzer's coverage: only what the fuzz targets run gains from either).
set(FLX_UNFUZZED_OPTIONS "" CACHE STRING "Compile options of the code no fuzz target runs")

# Compile options, after those, of the tests' own code (tests/: test programs, their helpers and
# harnesses). The default preset builds it at -O0: it costs half the compile time of -O2, and
# what it tests (the libraries, flxclient, the stand-in, the flow generator) stays optimised.
set(FLX_TEST_OPTIONS "" CACHE STRING "Compile options of the tests' own code")

# Registers each test binary with ctest as one entry instead of one a case. The sanitize preset
# does: a sanitized process costs about 0.2 CPU-s to start and end, which for its 1 148 cases
# was more than half the CPU of its ctest run (1 018 CPU-s a case a process, 483 a binary).
option(FLX_TEST_WHOLE_BINARIES "One ctest entry a test binary" OFF)

# flx_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT S] [SERIAL]): one GoogleTest binary, its
# cases registered with ctest (or the binary whole, FLX_TEST_WHOLE_BINARIES); SERIAL cases run alone (they load the whole machine). A binary labelled unit joins the target flx_unit_tests. Tests run from the build directory; FLX_SOURCE_DIR points at the repository.
function(flx_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY FLX_UNIT_TESTS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  flx_use_pch(${name} test)
  target_compile_definitions(${name} PRIVATE FLX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             FLX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  if(FLX_TEST_WHOLE_BINARIES)
    # One ctest entry runs every case of the binary in one process. No skip pattern: a skipped
    # case must not hide a failed one beside it.
    if(T_TIMEOUT LESS 1800)
      set(T_TIMEOUT 1800)
    endif()
    add_test(NAME ${name} COMMAND ${name} --gtest_also_run_disabled_tests)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                         RUN_SERIAL ${serial}
                         ENVIRONMENT "FLX_SOURCE_DIR=${PROJECT_SOURCE_DIR};FLX_BINARY_DIR=${PROJECT_BINARY_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial}
                         ENVIRONMENT "FLX_SOURCE_DIR=${PROJECT_SOURCE_DIR};FLX_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# flx_require_pkg(PREFIX MODULE PACKAGE WHAT): a pkg-config module a test or benchmark needs;
# configuring fails with the Debian package's name when it is missing, so that no peer test is
# silently left out of the build.
function(flx_require_pkg prefix module package what)
  if(TARGET PkgConfig::${prefix})
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${module} not found: ${what} needs Debian's ${package} (scripts/install-deps installs it)")
  endif()
endfunction()

# flx_sanitized_at_o1(SOURCES...): test sources whose brute-force checks run long under the
# sanitizers compile at -O1 there (twice as fast under ASan, the same checks), without the
# precompiled header, whose flags are the other tests'.
function(flx_sanitized_at_o1)
  if(FLX_SANITIZE)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES
                                COMPILE_OPTIONS "-O1" SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()
