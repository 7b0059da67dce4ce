// The schema language of remote interfaces, and its checker over `Value`.
//
// A remote interface is a declared table of operations, each with a schema
// for every positional argument and for its result. The RPC layer checks a
// call on receipt, before any serving code runs: an undeclared operation, a
// wrong number of arguments or an argument that breaks its schema is refused
// with a `Violation`; results are checked the same way on their way back.
//
// Schemas are immutable values (cheap to copy, shareable); checking is pure
// and runs on whichever thread decodes the message. Violation messages name
// where the value broke the schema and what kind and size it had, never the
// value itself: arguments carry secrets (write enablers, lease secrets).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "node/util/value.hpp"

namespace merva::rpc {

// "No bound": for byte strings, texts and counts where the schema sets none.
// The RPC layer's frame limit still bounds the message as a whole.
inline constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

// A value that breaks a schema, or a call of an undeclared operation.
class Violation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How references to remote objects and copyable records show inside a
// decoded Value. Only the RPC layer knows its frame encoding, so it supplies
// this view to the checker.
class WireMarks {
 public:
  virtual ~WireMarks() = default;
  // When `value` stands for a reference: the wire name of the remote
  // interface its target provides ("" for an object of no declared
  // interface, such as a canary). Otherwise none.
  virtual std::optional<std::string> reference_interface(const Value& value) const = 0;
  // When `value` is a copyable record: its registered type name. Otherwise none.
  virtual std::optional<std::string> copyable_type(const Value& value) const = 0;
};

class Schema {
 public:
  enum class Kind {
    any,
    none,
    boolean,
    integer,
    floating,
    bytes,
    text,
    list,
    set,
    map,
    tuple,
    optional,
    reference,
    copyable
  };

  // Anything at all.
  static Schema any();
  static Schema none();
  static Schema boolean();
  // An integer in [min, max].
  static Schema integer(Int128 min, Int128 max);
  static Schema floating();
  // A byte string of min_length..max_length bytes (equal bounds demand that
  // exact length).
  static Schema bytes(std::uint64_t max_length = UNBOUNDED, std::uint64_t min_length = 0);
  static Schema exact_bytes(std::uint64_t length) { return bytes(length, length); }
  // A UTF-8 text of at most max_length bytes.
  static Schema text(std::uint64_t max_length = UNBOUNDED);
  // A list (or tuple: the wire does not tell them apart) of items.
  static Schema list_of(Schema item, std::uint64_t max_count = UNBOUNDED);
  // A set of items (no duplicates).
  static Schema set_of(Schema item, std::uint64_t max_count = UNBOUNDED);
  static Schema map_of(Schema key, Schema value, std::uint64_t max_count = UNBOUNDED);
  // A fixed number of items, each with its own schema.
  static Schema tuple_of(std::vector<Schema> items);
  // "X or none".
  static Schema or_none(Schema schema);
  // A reference to a remote object providing the interface of that wire
  // name; `any_reference` accepts a reference to any object.
  static Schema reference(std::string interface_wire_name);
  static Schema any_reference();
  // A copyable record of that registered type name.
  static Schema copyable(std::string type_name);

  Kind kind() const;
  // What the schema accepts, in words: "a byte string of exactly 32 bytes".
  std::string describe() const;

  // Throws Violation when `value` breaks the schema. `where` names the value
  // in the message ("argument renew_secret"). Without `marks`, reference
  // and copyable schemas accept nothing.
  void check(const Value& value, std::string_view where, const WireMarks* marks = nullptr) const;
  bool accepts(const Value& value, const WireMarks* marks = nullptr) const;

  // The most bytes a value this schema accepts takes on the wire (CBOR, with
  // references in their wire form); UNBOUNDED when the schema sets no bound.
  std::uint64_t max_wire_size() const;

  // The shape itself (defined in schema.cpp).
  struct Node;

 private:
  explicit Schema(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  void check_at(const Value& value, std::string& path, const WireMarks* marks) const;

  std::shared_ptr<const Node> node_;
};

// One positional argument of an operation.
struct Argument {
  std::string name;
  Schema schema;
};

// One declared operation: served by the method of the same name prefixed
// "remote_".
struct Operation {
  std::string name;
  std::vector<Argument> arguments;
  Schema result;
};

// A remote interface: its name in the code, the name it is known by on the
// wire, and its operations.
class RemoteInterface {
 public:
  // An empty `wire_name` takes the RPC layer's default: the interface's own name.
  RemoteInterface(std::string name, std::string wire_name, std::vector<Operation> operations);

  const std::string& name() const { return name_; }
  const std::string& wire_name() const { return wire_name_; }
  const std::vector<Operation>& operations() const { return operations_; }
  // Null for an operation the interface does not declare.
  const Operation* find(std::string_view operation) const;
  // The declared operation; Violation naming it (printably) when there is none.
  const Operation& declared(std::string_view operation) const;

  // The largest call frame of `operation` (one of ours) whose arguments can
  // fit the schemas, and the largest of any operation: larger frames are
  // refused before they are decoded. UNBOUNDED when a schema sets no bound.
  std::uint64_t max_call_size(const Operation& operation) const;
  std::uint64_t max_call_size() const { return max_call_size_; }

  // The declared operation, once the call's arguments fit it; Violation for
  // an undeclared operation, a wrong argument count or a broken schema.
  const Operation& check_call(std::string_view operation, const std::vector<Value>& args,
                              const WireMarks* marks = nullptr) const;
  // Violation when the result of `operation` breaks its schema.
  void check_result(const Operation& operation, const Value& result,
                    const WireMarks* marks = nullptr) const;

 private:
  std::string name_;
  std::string wire_name_;
  std::vector<Operation> operations_;
  std::vector<std::uint64_t> call_sizes_;  // by position in operations_
  std::uint64_t max_call_size_ = 0;
};

}  // namespace merva::rpc
