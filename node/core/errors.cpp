/*
 * Keeps a type name and a list of positional arguments for each error, and derives two texts from
 * them. The text for what() is fixed at construction: what_of picks it, or NoSuchChildError and
 * InsufficientVersionError pass one of their own. The text for repr() is rebuilt from the stored
 * arguments at each call. The concrete constructors only fix the type name and the order of the
 * arguments; since arg_text and arg_flag read by position, a reordered list silently changes what
 * callers get.
 */
#include "node/core/errors.hpp"

#include <cstdio>
#include <utility>

namespace merva {
namespace {

// Quotes a text for a debugging form: printable ASCII stays, quote and
// backslash are escaped, other bytes become \xNN.
std::string repr_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 would be negative and print as ffffffc3; the cast
    // keeps it at two hex digits.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  out += '\'';
  return out;
}

// The list "bad", "a'b", true under the name X gives X('bad', 'a\'b', True).
std::string repr_of(std::string_view type_name, const std::vector<ErrorArg>& args) {
  std::string out(type_name);
  out += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    if (const auto* text = std::get_if<std::string>(&args[i])) {
      out += repr_quoted(*text);
    } else {
      // ErrorArg has just two alternatives, so what is not a text is a flag here; a third
      // alternative would make this get throw.
      out += std::get<bool>(args[i]) ? "True" : "False";
    }
  }
  out += ')';
  return out;
}

// Only the first argument counts: a flag in front gives the type name even if a text follows. An
// empty text is still a message, so what() is then empty.
std::string what_of(std::string_view type_name, const std::vector<ErrorArg>& args) {
  if (!args.empty()) {
    if (const auto* text = std::get_if<std::string>(&args.front())) return *text;
  }
  return std::string(type_name);
}

}  // namespace

// The base is initialised before the members, so what_of still reads the full list before it is
// moved into args_.
NodeError::NodeError(std::string_view type_name, std::vector<ErrorArg> args)
    : std::runtime_error(what_of(type_name, args)), type_name_(type_name), args_(std::move(args)) {}

NodeError::NodeError(std::string_view type_name, std::vector<ErrorArg> args, std::string what_text)
    : std::runtime_error(what_text), type_name_(type_name), args_(std::move(args)) {}

// An empty result may also be a stored empty text; args() tells the two apart.
std::string NodeError::arg_text(std::size_t index) const {
  if (index >= args_.size()) return {};
  const auto* text = std::get_if<std::string>(&args_[index]);
  return text ? *text : std::string();
}

bool NodeError::arg_flag(std::size_t index) const {
  if (index >= args_.size()) return false;
  const auto* flag = std::get_if<bool>(&args_[index]);
  return flag && *flag;
}

std::string NodeError::repr() const { return repr_of(type_name_, args_); }

BadURIError::BadURIError(std::string message)
    : RaisableError("BadURIError", {std::move(message)}) {}

MustBeDeepImmutableError::MustBeDeepImmutableError(std::string message, std::string child_name)
    : RaisableError("MustBeDeepImmutableError", {std::move(message), std::move(child_name)}) {}

MustBeReadonlyError::MustBeReadonlyError(std::string message, std::string child_name)
    : RaisableError("MustBeReadonlyError", {std::move(message), std::move(child_name)}) {}

MustNotBeUnknownRWError::MustNotBeUnknownRWError(std::string message, std::string child_name,
                                                 bool immutable_directory)
    : RaisableError("MustNotBeUnknownRWError",
                    {std::move(message), std::move(child_name), immutable_directory}) {}

ExistingChildError::ExistingChildError() : RaisableError("ExistingChildError", {}) {}
ExistingChildError::ExistingChildError(std::string message)
    : RaisableError("ExistingChildError", {std::move(message)}) {}

// The name is copied into both lists, because the order in which the arguments are evaluated is
// not fixed and a move in one could empty the other.
NoSuchChildError::NoSuchChildError(std::string child_name)
    : RaisableError("NoSuchChildError", {child_name}, repr_of("NoSuchChildError", {child_name})) {}

ChildOfWrongTypeError::ChildOfWrongTypeError(std::string message)
    : RaisableError("ChildOfWrongTypeError", {std::move(message)}) {}

EmptyPathnameComponentError::EmptyPathnameComponentError()
    : RaisableError("EmptyPathnameComponentError", {}) {}

NotCapableError::NotCapableError(std::string message)
    : RaisableError("NotCapableError", {std::move(message)}) {}

NotEnoughSharesError::NotEnoughSharesError(std::string message)
    : RaisableError("NotEnoughSharesError", {std::move(message)}) {}
NoSharesError::NoSharesError(std::string message)
    : RaisableError("NoSharesError", {std::move(message)}) {}
DownloadStopped::DownloadStopped(std::string message)
    : RaisableError("DownloadStopped", {std::move(message)}) {}
UploadUnhappinessError::UploadUnhappinessError(std::string message)
    : RaisableError("UploadUnhappinessError", {std::move(message)}) {}
NoServersError::NoServersError(std::string message)
    : RaisableError("NoServersError", {std::move(message)}) {}
FileTooLargeError::FileTooLargeError(std::string message)
    : RaisableError("FileTooLargeError", {std::move(message)}) {}
UnableToFetchCriticalDownloadDataError::UnableToFetchCriticalDownloadDataError(std::string message)
    : RaisableError("UnableToFetchCriticalDownloadDataError", {std::move(message)}) {}

NoSpace::NoSpace(std::string message) : RaisableError("NoSpace", {std::move(message)}) {}
DataTooLargeError::DataTooLargeError(std::string message)
    : RaisableError("DataTooLargeError", {std::move(message)}) {}
ConflictingWriteError::ConflictingWriteError(std::string message)
    : RaisableError("ConflictingWriteError", {std::move(message)}) {}
BadWriteEnablerError::BadWriteEnablerError(std::string message)
    : RaisableError("BadWriteEnablerError", {std::move(message)}) {}

// The base is built first, so both parameters are still whole for its arguments and are moved into
// the members afterwards. The argument list holds the record only as its repr text; got() returns
// the record itself. repr() lacks the words "need" and "got" that what() has.
InsufficientVersionError::InsufficientVersionError(std::string needed, Value got)
    : RaisableError("InsufficientVersionError", {needed, got.repr()},
                    "InsufficientVersionError(need '" + needed + "', got " + got.repr() + ")"),
      needed_(std::move(needed)),
      got_(std::move(got)) {}

}  // namespace merva
