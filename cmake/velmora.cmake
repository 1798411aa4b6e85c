# velmora_package(<name> [DEPS pkg...] [LIBS target...] [TEST_LIBS target...] [NEEDS_BINARY])
#
# Builds src/<name>/*.cpp (except *_test.cpp) into the static library velmora_<name>
# in namespace velmora::<name>, and src/<name>/*_test.cpp into velmora_<name>_tests,
# registered with CTest test by test. DEPS are the other Velmora packages whose headers
# the sources include, LIBS the outside libraries whose headers they include (or whose
# threads they start), TEST_LIBS what only the tests include besides these and the test
# support. NEEDS_BINARY makes the tests wait for the velmora executable and gives them
# its path as VELMORA_BINARY.
function(velmora_package name)
  cmake_parse_arguments(P "NEEDS_BINARY" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(deps)
  foreach(d ${P_DEPS})
    list(APPEND deps velmora_${d})
  endforeach()
  if(srcs)
    add_library(velmora_${name} STATIC ${srcs})
    target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmora_${name} PUBLIC ${deps} ${P_LIBS})
    velmora_use_pch(velmora_${name} LIB)
  else()
    # A package that is only headers so far.
    add_library(velmora_${name} INTERFACE)
    target_include_directories(velmora_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmora_${name} INTERFACE ${deps} ${P_LIBS})
  endif()
  if(tests)
    add_executable(velmora_${name}_tests ${tests})
    target_link_libraries(velmora_${name}_tests PRIVATE velmora_${name} velmora_testsupport
                          ${P_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    velmora_test_code(velmora_${name}_tests)
    if(P_NEEDS_BINARY)
      add_dependencies(velmora_${name}_tests velmora)
      target_compile_definitions(velmora_${name}_tests PRIVATE VELMORA_BINARY="$<TARGET_FILE:velmora>")
    endif()
    gtest_discover_tests(velmora_${name}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()
