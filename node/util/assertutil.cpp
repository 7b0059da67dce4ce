// Message building for the assertion operations, kept out of line so that
// the checks themselves stay small.
#include "node/util/assertutil.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace merva::util::detail {

// Builds the text of a failed check and throws it. Values reach fail already described; type_name
// serves describe for types with no other text form, falling back to the raw name when demangling
// fails.
std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

void fail(const char* what, const SourceLocation& where,
          std::initializer_list<std::string> values) {
  std::string message = std::string(what) + " failed";
  bool first = true;
  for (const std::string& value : values) {
    message += first ? ": " : ", ";
    message += value;
    first = false;
  }
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  message += " (at " + std::string(file) + ":" + std::to_string(where.line()) + ")";
  // The word passed by the caller selects the exception type; any other word gives the base
  // AssertionError.
  if (std::string_view(what) == "precondition") throw PreconditionError(message);
  if (std::string_view(what) == "postcondition") throw PostconditionError(message);
  throw AssertionError(message);
}

}  // namespace merva::util::detail
