# Build speed: precompiled headers. Most of the 300,000 lines a translation
# unit parses are the standard library, Asio, Beast and OpenSSL; parsing them
# is a fifth to a third of a sanitized compile. They are compiled once for
# the package libraries and once for the test programs (GCC takes a
# precompiled header only with the same -fPIC and the same macros, and the
# test programs' one adds GoogleTest). Project headers stay out of it, so
# that changing one rebuilds only what includes it.
# On in the test preset (what CI builds). Off elsewhere: at -O2 GCC 12 inlines
# differently on a precompiled header and misfires -Warray-bounds on
# std::string copies, which -Werror turns into a failed release build.
option(MERVA_PCH "Precompile the common system headers" OFF)

set(MERVA_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <cstring> <deque> <exception> <filesystem>
  <fstream> <functional> <iostream> <map> <memory> <optional> <random> <regex> <set>
  <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map> <variant>
  <vector> <coroutine>
  <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <openssl/evp.h> <openssl/x509.h>)

# The macros every package sees through merva_util (Asio and Beast compiled
# once): the precompiled headers are made with them.
set(MERVA_ASIO_DEFINITIONS
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_SEPARATE_COMPILATION)

if(MERVA_PCH)
  file(WRITE ${PROJECT_BINARY_DIR}/merva_pch.cpp "// the precompiled headers' own unit\n")
  # For the package libraries: position-independent when they are shared.
  add_library(merva_pch_library OBJECT ${PROJECT_BINARY_DIR}/merva_pch.cpp)
  set_target_properties(merva_pch_library PROPERTIES POSITION_INDEPENDENT_CODE "${BUILD_SHARED_LIBS}")
  target_compile_definitions(merva_pch_library PRIVATE ${MERVA_ASIO_DEFINITIONS})
  target_link_libraries(merva_pch_library PRIVATE Boost::headers OpenSSL::SSL)
  target_precompile_headers(merva_pch_library PRIVATE ${MERVA_PCH_HEADERS})
  if(TARGET GTest::gtest)
    # For the test programs, with GoogleTest and GoogleMock.
    add_library(merva_pch_tests OBJECT ${PROJECT_BINARY_DIR}/merva_pch.cpp)
    target_compile_definitions(merva_pch_tests PRIVATE ${MERVA_ASIO_DEFINITIONS})
    target_link_libraries(merva_pch_tests PRIVATE Boost::headers OpenSSL::SSL GTest::gmock GTest::gtest)
    target_precompile_headers(merva_pch_tests PRIVATE ${MERVA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# merva_use_pch(<target> library|tests)
function(merva_use_pch target kind)
  if(MERVA_PCH AND TARGET merva_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM merva_pch_${kind})
  endif()
endfunction()
