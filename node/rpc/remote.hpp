// Remote objects as the node's code sees them: the objects it serves
// (`Referenceable`), the references it holds to objects of peers
// (`RemoteReference`), the `Payload` that carries arguments and results
// with the references inside them, copyable records, and the three kinds of
// failure a remote call can end in:
//   - RemoteException: the serving code raised; it carries the error's type
//     name, message and arguments;
//   - Violation (schema.hpp): a call or result broke its declared schema, or
//     named an undeclared operation, on either side;
//   - DeadReferenceError: the connection the reference travels over is lost.
//
// Inside a Payload's Value a reference stands as a marker, the map
// {"\0ref": <index into Payload::refs>}; a copyable as {"\0copy": [type
// name, state]}. No declared schema takes text keys, so the markers never
// meet real data.
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/rpc/schema.hpp"
#include "node/util/deferred.hpp"
#include "node/util/unique_function.hpp"
#include "node/util/value.hpp"

namespace merva::rpc {

class Connection;
class Referenceable;
class RemoteReference;

// The serving code of a peer raised.
class RemoteException : public std::runtime_error {
 public:
  RemoteException(std::string type_name, std::string message, Value args);
  const std::string& type_name() const { return type_name_; }
  const std::string& remote_message() const { return message_; }
  const Value& args() const { return args_; }

 private:
  std::string type_name_;
  std::string message_;
  Value args_;
};

// The connection of a reference is lost (or was never made).
class DeadReferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error that serving code raises to reach the caller with a type name of
// its choice and arguments (other exceptions travel with their C++ type
// name, see remote_type_name).
class RemoteError : public std::runtime_error {
 public:
  RemoteError(std::string type_name, std::string message, Value args = Value::list())
      : std::runtime_error(message), type_name_(std::move(type_name)), args_(std::move(args)) {}
  const std::string& type_name() const { return type_name_; }
  const Value& args() const { return args_; }

 private:
  std::string type_name_;
  Value args_;
};

using Handle = std::variant<std::shared_ptr<Referenceable>, std::shared_ptr<RemoteReference>>;

// A Value with the references it holds.
struct Payload {
  Value value;
  std::vector<Handle> refs;

  Payload() = default;
  Payload(Value v) : value(std::move(v)) {}  // NOLINT: a plain value is a payload

  // The marker to put in `value` for an object (served here) or a reference.
  Value add(std::shared_ptr<Referenceable> object);
  Value add(std::shared_ptr<RemoteReference> reference);
  // The reference or object a marker stands for; Violation when it is none.
  std::shared_ptr<RemoteReference> remote(const Value& marker) const;
  std::shared_ptr<Referenceable> local(const Value& marker) const;
  // The index a marker refers to, or none.
  static std::optional<std::size_t> marker_index(const Value& value);
};

// Copyable records: a registered type name and a state Value.
void register_copyable(std::string type_name);
bool is_registered_copyable(std::string_view type_name);
Value make_copyable(std::string type_name, Value state);
// (type name, state) of a copyable marker, or none.
std::optional<std::pair<std::string, Value>> copyable_of(const Value& value);

// Remote interfaces known to this process, by wire name: a reference to one
// has its results checked on arrival.
void register_interface(const RemoteInterface& interface);
const RemoteInterface* find_interface(std::string_view wire_name);

// The schema checker's view of markers in a Payload.
class PayloadMarks final : public WireMarks {
 public:
  explicit PayloadMarks(const Payload& payload) : payload_(payload) {}
  std::optional<std::string> reference_interface(const Value& value) const override;
  std::optional<std::string> copyable_type(const Value& value) const override;

 private:
  const Payload& payload_;
};

// An object that can be served to peers. Subclasses name the interface they
// provide and install one method per declared operation with `serve`; the
// RPC layer checks each call against the interface before the method runs,
// and the result before it leaves. An object with no interface (a canary,
// an observer) can be passed and watched but not called.
class Referenceable : public std::enable_shared_from_this<Referenceable> {
 public:
  using Method = util::UniqueFunction<Deferred<Payload>(Payload& args)>;

  explicit Referenceable(const RemoteInterface* interface = nullptr) : interface_(interface) {}
  virtual ~Referenceable() = default;
  Referenceable(const Referenceable&) = delete;
  Referenceable& operator=(const Referenceable&) = delete;

  const RemoteInterface* remote_interface() const { return interface_; }
  // "" for an object of no interface.
  std::string wire_name() const { return interface_ ? interface_->wire_name() : std::string(); }

  // Runs a call that the RPC layer has already checked against the interface.
  Deferred<Payload> invoke(const Operation& operation, Payload& args);

 protected:
  // Installs the method serving `operation` (the remote_<operation> of the
  // interface). Installing one for an undeclared operation is a logic error.
  void serve(const std::string& operation, Method method);

 private:
  const RemoteInterface* interface_;
  std::map<std::string, Method, std::less<>> methods_;
};

// A reference to an object served by a peer, over one connection. When the
// last holder lets it go, the peer is told to release the object.
class RemoteReference : public std::enable_shared_from_this<RemoteReference> {
 public:
  RemoteReference(std::weak_ptr<Connection> connection, std::uint64_t id, std::string wire_name);
  ~RemoteReference();
  RemoteReference(const RemoteReference&) = delete;
  RemoteReference& operator=(const RemoteReference&) = delete;

  // Calls `operation` with the positional arguments in `args.value` (a
  // list). Fails with Violation, RemoteException or DeadReferenceError.
  Deferred<Payload> call(std::string operation, Payload args);
  // The same for arguments and results that hold no references.
  Deferred<Value> call_remote(std::string operation, std::vector<Value> args);

  // Calls `callback` once when the connection is lost (at once, in a later
  // turn, when it already is). Returns a marker for dontNotifyOnDisconnect.
  std::uint64_t notifyOnDisconnect(util::UniqueFunction<void()> callback);
  void dontNotifyOnDisconnect(std::uint64_t marker);

  bool connected() const;
  const std::string& wire_name() const { return wire_name_; }
  std::uint64_t id() const { return id_; }
  // The tub id of the peer serving the object.
  std::string remote_tub_id() const;
  // The peer's address on the connection (Connection::peer_address); empty
  // once the connection is gone.
  std::string remote_address() const;
  std::shared_ptr<Connection> connection() const { return connection_.lock(); }

  // Called by the connection for each time the peer sent this reference.
  void received_again() { ++received_; }

 private:
  std::weak_ptr<Connection> connection_;
  std::uint64_t id_;
  std::string wire_name_;
  std::uint64_t received_ = 1;
};

// The type name that an exception travels with.
std::string remote_type_name(std::exception_ptr failure);

// The version record a peer's object gives for `get_version`, or
// `default_version` when the object refuses the call (a schema violation or
// an exception on the remote side: an older peer without it). A lost
// connection fails as itself.
Deferred<Value> get_version_or_default(std::shared_ptr<RemoteReference> rref,
                                       Value default_version);

}  // namespace merva::rpc
