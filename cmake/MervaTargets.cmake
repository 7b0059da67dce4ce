# Helpers that give every package the same shape: one static library with an
# explicit source list, and one test executable per package.

# GCC 12 misfires at -O2 with -Wmaybe-uninitialized (std::optional inside
# coroutine frames, Beast's parsers) and -Wrestrict (inlined std::string
# concatenation); as errors they break optimised builds of correct code, so
# both stay off for GCC.
set(MERVA_WARNINGS -Wall -Wextra -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-restrict>)

# merva_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(merva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${MERVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# merva_tests(<package> SOURCES ... DEPS ... [LABELS ...] [SHARDS n])
# Builds tests/<package> into one executable and registers it with CTest as
# `n` shards (default 4), each running its share of the cases through
# GoogleTest's sharding. One process per case would spend most of the suite's
# time starting sanitized processes; shards keep ctest -j busy all the same.
# `ctest --output-on-failure` shows the names of failing cases.
function(merva_tests package)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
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
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(name ${package}.${shard})
    add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
      LABELS "${ARG_LABELS}" TIMEOUT 600
      ENVIRONMENT "MERVA_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
