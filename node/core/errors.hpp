// The node's shared errors: cap constraints, directory operations, uploads and
// downloads, and the storage errors that travel over remote calls.
//
// Every error here carries an ordered list of arguments that callers read by
// position: the first is the message (or, for `NoSuchChildError`, the child
// name); the cap-constraint errors add the child name second, and
// `MustNotBeUnknownRWError` adds a flag third that is true when the target
// directory is immutable. The RPC layer sends `type_name()` and `args()` as a
// remote failure. Errors are plain values, usable on any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/util/value.hpp"

namespace merva {

// One positional argument of an error: a text or a flag.
using ErrorArg = std::variant<std::string, bool>;

// Base of the node's errors. `what()` is the message (the first text argument),
// or the type name when there is none; `NoSuchChildError` uses `repr()`.
class NodeError : public std::runtime_error {
 public:
  NodeError(std::string_view type_name, std::vector<ErrorArg> args);

  // The class name the error is known by, also across the wire.
  const std::string& type_name() const noexcept { return type_name_; }
  const std::vector<ErrorArg>& args() const noexcept { return args_; }
  // Argument `index` as text: "" when absent or a flag.
  std::string arg_text(std::size_t index) const;
  // Argument `index` as a flag: false when absent or a text.
  bool arg_flag(std::size_t index) const;
  // Debugging form: the type name and the quoted arguments in parentheses,
  // e.g. NoSuchChildError('photos').
  std::string repr() const;

  // Throws a copy of this error with its own dynamic type, so that a held
  // error (an unusable cap's) is raised as what it is.
  [[noreturn]] virtual void raise() const = 0;

 protected:
  // With a text of its own in place of the message.
  NodeError(std::string_view type_name, std::vector<ErrorArg> args, std::string what_text);

 private:
  std::string type_name_;
  std::vector<ErrorArg> args_;
};

// Gives each concrete error its `raise()`.
template <class Derived, class Base>
class RaisableError : public Base {
 public:
  using Base::Base;
  [[noreturn]] void raise() const override { throw static_cast<const Derived&>(*this); }
};

// --- Cap constraints --------------------------------------------------------

// Base of the errors of caps that are malformed or used where they may not be.
class CapConstraintError : public NodeError {
 protected:
  using NodeError::NodeError;
};

// A string whose prefix names a kind of cap but whose fields do not fit.
class BadURIError final : public RaisableError<BadURIError, CapConstraintError> {
 public:
  explicit BadURIError(std::string message);
};

// A mutable child, or one with an unrecognised write cap, where only deeply
// immutable ones may go; or such a cap from an immutable directory used.
class MustBeDeepImmutableError final
    : public RaisableError<MustBeDeepImmutableError, CapConstraintError> {
 public:
  MustBeDeepImmutableError(std::string message, std::string child_name);
};

// A known write cap given where only a read cap is allowed.
class MustBeReadonlyError final : public RaisableError<MustBeReadonlyError, CapConstraintError> {
 public:
  MustBeReadonlyError(std::string message, std::string child_name);
};

// An unrecognised cap given as a child's write cap. The flag (third argument)
// is true when the target directory is immutable.
class MustNotBeUnknownRWError final
    : public RaisableError<MustNotBeUnknownRWError, CapConstraintError> {
 public:
  MustNotBeUnknownRWError(std::string message, std::string child_name, bool immutable_directory);
};

// --- Directory operations ---------------------------------------------------

// A child name already in use, without permission to replace it. The message
// may be absent.
class ExistingChildError final : public RaisableError<ExistingChildError, NodeError> {
 public:
  ExistingChildError();
  explicit ExistingChildError(std::string message);
};

// No child of that name. Its one argument is the child name; its text form is
// its debugging form, not the bare name.
class NoSuchChildError final : public RaisableError<NoSuchChildError, NodeError> {
 public:
  explicit NoSuchChildError(std::string child_name);
};

// A file found where a directory was needed, or the reverse.
class ChildOfWrongTypeError final : public RaisableError<ChildOfWrongTypeError, NodeError> {
 public:
  explicit ChildOfWrongTypeError(std::string message);
};

// An empty component (two slashes in a row) in a path of the web API.
class EmptyPathnameComponentError final
    : public RaisableError<EmptyPathnameComponentError, NodeError> {
 public:
  EmptyPathnameComponentError();
};

// Declared for a write attempted on a read-only node; nothing raises it.
class NotCapableError final : public RaisableError<NotCapableError, NodeError> {
 public:
  explicit NotCapableError(std::string message);
};

// --- Uploads and downloads --------------------------------------------------
// Each carries one message, set where it is raised.

class NotEnoughSharesError final : public RaisableError<NotEnoughSharesError, NodeError> {
 public:
  explicit NotEnoughSharesError(std::string message);
};
class NoSharesError final : public RaisableError<NoSharesError, NodeError> {
 public:
  explicit NoSharesError(std::string message);
};
class DownloadStopped final : public RaisableError<DownloadStopped, NodeError> {
 public:
  explicit DownloadStopped(std::string message);
};
class UploadUnhappinessError final : public RaisableError<UploadUnhappinessError, NodeError> {
 public:
  explicit UploadUnhappinessError(std::string message);
};
class NoServersError final : public RaisableError<NoServersError, NodeError> {
 public:
  explicit NoServersError(std::string message);
};
class FileTooLargeError final : public RaisableError<FileTooLargeError, NodeError> {
 public:
  explicit FileTooLargeError(std::string message);
};
// Declared for data that every share holds alike but that cannot be fetched;
// nothing raises it.
class UnableToFetchCriticalDownloadDataError final
    : public RaisableError<UnableToFetchCriticalDownloadDataError, NodeError> {
 public:
  explicit UnableToFetchCriticalDownloadDataError(std::string message);
};

// --- Storage errors that travel over remote calls ---------------------------

// Adding a lease record would need more bytes than the server has.
class NoSpace final : public RaisableError<NoSpace, NodeError> {
 public:
  explicit NoSpace(std::string message);
};
// A write past the allocated size of an immutable share, or a mutable share
// grown past its largest size.
class DataTooLargeError final : public RaisableError<DataTooLargeError, NodeError> {
 public:
  explicit DataTooLargeError(std::string message);
};
// An immutable share range written a second time with different bytes.
class ConflictingWriteError final : public RaisableError<ConflictingWriteError, NodeError> {
 public:
  explicit ConflictingWriteError(std::string message);
};
// A mutable write whose write enabler differs from the stored one.
class BadWriteEnablerError final : public RaisableError<BadWriteEnablerError, NodeError> {
 public:
  explicit BadWriteEnablerError(std::string message);
};

// A peer's version record lacks the protocol the caller needs. Its first
// argument is the needed protocol identifier; `got` is the peer's record.
// Its text is its debugging form: InsufficientVersionError(need '<needed>',
// got <record>).
class InsufficientVersionError final : public RaisableError<InsufficientVersionError, NodeError> {
 public:
  InsufficientVersionError(std::string needed, Value got);
  const std::string& needed() const { return needed_; }
  const Value& got() const { return got_; }

 private:
  std::string needed_;
  Value got_;
};

}  // namespace merva
