// Assertions for preconditions, postconditions and invariants.
//
// They guard outside input as much as internal logic, so they are ordinary
// code, on in every build. A failed check throws an AssertionError whose
// message shows the values given, in their text forms, and where the check
// is:
//
//   precondition(size <= limit, "share too large", size, named("limit", limit));
//   -> precondition failed: 'share too large', 70000, limit=65536 (at storage.cpp:41)
//
// `precondition` marks an error of the caller, `postcondition` a wrong
// result, `_assert` any other broken invariant. Any thread.
#pragma once

#include <concepts>
#include <initializer_list>
#include <ostream>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "node/util/value.hpp"

namespace merva::util {

class AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
class PreconditionError : public AssertionError {
 public:
  using AssertionError::AssertionError;
};
class PostconditionError : public AssertionError {
 public:
  using AssertionError::AssertionError;
};

// Where a call was written. std::source_location where the standard library
// provides it; clang before 15 lacks the builtin that libstdc++'s needs, and
// the compiler's own builtins give the same file and line.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  const char* file_;
  unsigned line_;
};
#endif

// The condition and where it was written, captured at the call.
struct Condition {
  Condition(bool holds, SourceLocation where = SourceLocation::current())
      : holds(holds), where(where) {}
  bool holds;
  SourceLocation where;
};

// A value shown with its name, like a keyword argument: name=value.
template <class T>
struct Named {
  std::string_view name;
  const T& value;
};
template <class T>
Named<T> named(std::string_view name, const T& value) {
  return Named<T>{name, value};
}

namespace detail {

std::string type_name(const std::type_info& type);

template <class T>
struct is_named : std::false_type {};
template <class T>
struct is_named<Named<T>> : std::true_type {};

template <class T>
std::string describe(const T& value) {
  if constexpr (is_named<T>::value) {
    return std::string(value.name) + "=" + describe(value.value);
  } else if constexpr (std::is_constructible_v<Value, const T&>) {
    return Value(value).repr();
  } else if constexpr (requires(std::ostream & os) { os << value; }) {
    std::ostringstream os;
    os << value;
    return os.str();
  } else {
    return "<" + type_name(typeid(T)) + " object>";
  }
}

[[noreturn]] void fail(const char* what, const SourceLocation& where,
                       std::initializer_list<std::string> values);

}  // namespace detail

template <class... Args>
void precondition(Condition condition, const Args&... values) {
  if (!condition.holds) [[unlikely]] {
    detail::fail("precondition", condition.where, {detail::describe(values)...});
  }
}

template <class... Args>
void postcondition(Condition condition, const Args&... values) {
  if (!condition.holds) [[unlikely]] {
    detail::fail("postcondition", condition.where, {detail::describe(values)...});
  }
}

template <class... Args>
void _assert(Condition condition, const Args&... values) {
  if (!condition.holds) [[unlikely]] {
    detail::fail("assertion", condition.where, {detail::describe(values)...});
  }
}

}  // namespace merva::util
