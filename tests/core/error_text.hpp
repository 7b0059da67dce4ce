// Test helper: the message of the exception a call throws.
#pragma once

#include <exception>
#include <string>

namespace merva::test_support {

// Runs `f` and returns what() of the exception it throws, or "(no error)".
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace merva::test_support
