# Helpers that give every package the same shape: one static library with an
# explicit source list, and one test executable per package.

set(MERVA_WARNINGS -Wall -Wextra -Werror)

# merva_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(merva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${MERVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# merva_tests(<package> SOURCES ... DEPS ... [LABELS ...])
# Builds tests/<package> into one executable and registers each test case with CTest.
function(merva_tests package)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(exe ${package}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_compile_options(${exe} PRIVATE ${MERVA_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
    ENVIRONMENT "MERVA_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()
