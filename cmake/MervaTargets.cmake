# Helpers that give every package the same shape: one library with an explicit
# source list (static, or shared under BUILD_SHARED_LIBS as the test preset
# builds them: sanitized programs then stay small on disk and link fast), and
# one test executable per package.

# GCC 12 misfires at -O2 with -Wmaybe-uninitialized (std::optional inside
# coroutine frames, Beast's parsers) and -Wrestrict (inlined std::string
# concatenation), so both stay off for GCC; so does -Wmismatched-new-delete,
# which takes Asio's coroutine frames (allocated by its own operator new and
# freed by the matching operator delete) for a mismatch. Clang (the fuzz build) passes
# over the pragmas that name those GCC warnings. Warnings are errors only
# with MERVA_WERROR (the presets turn it on): another compiler's new warning
# must not break a user's build.
option(MERVA_WERROR "Treat compiler warnings as errors" OFF)
set(MERVA_WARNINGS -Wall -Wextra $<$<BOOL:${MERVA_WERROR}>:-Werror>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-restrict -Wno-mismatched-new-delete>
    $<$<CXX_COMPILER_ID:Clang>:-Wno-unknown-warning-option>)

# merva_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(merva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${MERVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  merva_use_pch(${name} library)
  # The node program's packages, which `cmake --install` puts beside it.
  cmake_path(IS_PREFIX MERVA_NODE_DIR "${CMAKE_CURRENT_SOURCE_DIR}" in_node)
  if(in_node)
    set_property(GLOBAL APPEND PROPERTY MERVA_NODE_LIBRARIES ${name})
  endif()
endfunction()
set(MERVA_NODE_DIR ${PROJECT_SOURCE_DIR}/node)

# merva_tests(<package> SOURCES ... DEPS ... [LABELS ...] [SHARDS n] [OWN_MAIN]
#             [NO_PCH] [MEMORY_MB m] [ENVIRONMENT VAR=value ...])
# Builds tests/<package> into one executable and registers it with CTest as
# `n` shards (default 4), each running its share of the cases through
# GoogleTest's sharding. One process per case would spend most of the suite's
# time starting sanitized processes; shards keep ctest -j busy all the same.
# `ctest --output-on-failure` shows the names of failing cases. OWN_MAIN: the
# sources hold main() (the app's tests start a QApplication first). NO_PCH:
# without the test programs' precompiled header, which GCC takes only with
# the flags it was made with (Qt builds its users with -fPIC).
# MEMORY_MB: about the most one shard takes with the node processes it
# starts (see merva_test_memory below).
function(merva_tests package)
  cmake_parse_arguments(ARG "OWN_MAIN;NO_PCH" "SHARDS;MEMORY_MB" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 4)
  endif()
  set(exe ${package}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_compile_options(${exe} PRIVATE ${MERVA_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_OWN_MAIN)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest)
  else()
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  endif()
  if(NOT ARG_NO_PCH)
    merva_use_pch(${exe} tests)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(name ${package}.${shard})
    add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
      LABELS "${ARG_LABELS}" TIMEOUT 600
      ENVIRONMENT "MERVA_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard};${ARG_ENVIRONMENT}")
    if(ARG_MEMORY_MB)
      merva_test_memory(${name} ${ARG_MEMORY_MB})
    endif()
  endforeach()
endfunction()

# Grid tests run ten or more sanitized node processes at once, and a machine
# has more cores than memory for that many grids. Tests that start nodes
# claim their memory, in slots of 256 MiB, from the "memory" resource; the
# test preset hands CTest build/<preset>/test-resources.json, written here
# from the machine's memory, so `ctest -j` never runs more grids side by side
# than fit (tests that claim nothing are not held back).
set(MERVA_TEST_MEMORY_RESERVE_MB 4096 CACHE STRING
    "Memory (MiB) kept back from the grid tests for the rest of the suite")
set(_merva_memory_slot_mb 256)
# A smaller machine still runs every test, the largest one at a time.
set(_merva_test_memory_max_mb 4096)
cmake_host_system_information(RESULT _merva_total_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _merva_test_memory_mb "${_merva_total_mb} - ${MERVA_TEST_MEMORY_RESERVE_MB}")
if(_merva_test_memory_mb LESS _merva_test_memory_max_mb)
  set(_merva_test_memory_mb ${_merva_test_memory_max_mb})
endif()
math(EXPR _merva_test_memory_slots "${_merva_test_memory_mb} / ${_merva_memory_slot_mb}")
file(WRITE ${PROJECT_BINARY_DIR}/test-resources.json
     "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"memory\": [{\"id\": \"ram\", \"slots\": ${_merva_test_memory_slots}}]}]}\n")

function(merva_test_memory test megabytes)
  if(megabytes GREATER _merva_test_memory_max_mb)
    message(FATAL_ERROR "${test}: ${megabytes} MiB is more than a test may claim (${_merva_test_memory_max_mb})")
  endif()
  math(EXPR slots "(${megabytes} + ${_merva_memory_slot_mb} - 1) / ${_merva_memory_slot_mb}")
  set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "memory:${slots}")
endfunction()
