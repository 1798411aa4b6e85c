# Precompiled headers. The standard library, fmt and the shared toolkit are parsed by
# nearly every translation unit, GoogleTest by every test; each set is compiled once
# here and every target reuses it (velmora_use_pch). A header set changes only with
# this list, so the two headers are built first and everything else waits for them.
#
# ccache caches these compilations only with
#   sloppiness = pch_defines,time_macros,include_file_mtime,include_file_ctime
# which the compiler launcher below sets for the build's own compilations.
set(VELMORA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <limits> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>
  <fmt/core.h> <fmt/format.h>
  "${CMAKE_SOURCE_DIR}/src/base/error.h" "${CMAKE_SOURCE_DIR}/src/base/value.h"
  "${CMAKE_SOURCE_DIR}/src/base/json.h" "${CMAKE_SOURCE_DIR}/src/base/strings.h"
  "${CMAKE_SOURCE_DIR}/src/base/context.h" "${CMAKE_SOURCE_DIR}/src/base/timeutil.h"
  "${CMAKE_SOURCE_DIR}/src/base/convert.h" "${CMAKE_SOURCE_DIR}/src/base/logger.h"
  "${CMAKE_SOURCE_DIR}/src/database/database.h")

# Every C++ compilation gets -pthread, so that the flags of all targets match the
# headers' (a precompiled header is only used under the flags it was built with).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread> $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)

file(WRITE ${CMAKE_BINARY_DIR}/pch_empty.cpp "// The translation unit the precompiled headers are built with.\n")

add_library(velmora_pch STATIC ${CMAKE_BINARY_DIR}/pch_empty.cpp)
target_include_directories(velmora_pch PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmora_pch PRIVATE fmt::fmt Threads::Threads)
target_precompile_headers(velmora_pch PRIVATE ${VELMORA_PCH_HEADERS})

# The tests' own sources are built for a quick build rather than for speed: what they
# test lives in the package libraries (and the test support library), which keep the
# build type's optimisation. Benchmarks keep it too.
function(velmora_test_optimisation target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

add_library(velmora_test_pch STATIC ${CMAKE_BINARY_DIR}/pch_empty.cpp)
target_include_directories(velmora_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(velmora_test_pch PRIVATE fmt::fmt Threads::Threads GTest::gtest GTest::gmock)
target_precompile_headers(velmora_test_pch PRIVATE ${VELMORA_PCH_HEADERS}
  <gtest/gtest.h> <gmock/gmock.h> "${CMAKE_SOURCE_DIR}/tests/support/testsupport.h")
velmora_test_optimisation(velmora_test_pch)

# velmora_use_pch(<target> LIB|TEST): the target's C++ sources start with the shared
# headers (TEST: those of the tests, with GoogleTest, built like the tests' sources).
# The header set must be built with the target's own optimisation: GCC takes one built
# under another level without a word and may then crash or worse.
# velmora_test_code(<target>): a test program's sources: the tests' headers and build.
function(velmora_use_pch target kind)
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM velmora_pch)
  endif()
endfunction()

function(velmora_test_code target)
  velmora_use_pch(${target} TEST)
  velmora_test_optimisation(${target})
endfunction()
