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
endfunction()

# merva_tests(<package> SOURCES ... DEPS ... [LABELS ...] [SHARDS n] [OWN_MAIN]
#             [ENVIRONMENT VAR=value ...])
# Builds tests/<package> into one executable and registers it with CTest as
# `n` shards (default 4), each running its share of the cases through
# GoogleTest's sharding. One process per case would spend most of the suite's
# time starting sanitized processes; shards keep ctest -j busy all the same.
# `ctest --output-on-failure` shows the names of failing cases. OWN_MAIN: the
# sources hold main() (the app's tests start a QApplication first).
function(merva_tests package)
  cmake_parse_arguments(ARG "OWN_MAIN" "SHARDS" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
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
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(name ${package}.${shard})
    add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
      LABELS "${ARG_LABELS}" TIMEOUT 600
      ENVIRONMENT "MERVA_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard};${ARG_ENVIRONMENT}")
  endforeach()
endfunction()
