// Payloads, served objects, remote references, copyables (see remote.hpp).
#include "node/rpc/remote.hpp"

#include <cxxabi.h>

#include <set>
#include <typeinfo>

#include "node/rpc/connection.hpp"
#include "node/rpc/wire_format.hpp"
#include "node/util/eventloop.hpp"

namespace merva::rpc {
namespace {

// A function-local static is built on first use, so registrations made during static
// initialisation find it ready. std::less<> allows lookup by string_view without a copy.
std::set<std::string, std::less<>>& copyables() {
  static std::set<std::string, std::less<>> names;
  return names;
}

std::map<std::string, const RemoteInterface*, std::less<>>& interfaces() {
  static std::map<std::string, const RemoteInterface*, std::less<>> table;
  return table;
}

const Value& marker_key() {
  static const Value key{std::string(wire::LOCAL_MARKER_KEY)};
  return key;
}

const Value& copyable_key() {
  static const Value key{std::string(wire::COPYABLE_KEY)};
  return key;
}

}  // namespace

// The base is initialised first, so what() is put together before the strings are moved into the
// members: "ValueError" and "bad" give "remote ValueError: bad".
RemoteException::RemoteException(std::string type_name, std::string message, Value args)
    : std::runtime_error("remote " + type_name + ": " + message),
      type_name_(std::move(type_name)),
      message_(std::move(message)),
      args_(std::move(args)) {}

// The object goes into refs and the value gets a one-entry mapping with its index: the first one
// added is marked 0, the second 1. The marker means something only together with this payload's
// refs.
Value Payload::add(std::shared_ptr<Referenceable> object) {
  refs.emplace_back(std::move(object));
  return Value(ValueMap{{marker_key(), Value(static_cast<std::uint64_t>(refs.size() - 1))}});
}

Value Payload::add(std::shared_ptr<RemoteReference> reference) {
  refs.emplace_back(std::move(reference));
  return Value(ValueMap{{marker_key(), Value(static_cast<std::uint64_t>(refs.size() - 1))}});
}

// Only a one-entry mapping with the marker key and a non-negative integer counts as a marker. The
// index is not compared with refs here; handle_at and reference_interface do that.
std::optional<std::size_t> Payload::marker_index(const Value& value) {
  if (!value.is_map() || value.size() != 1) return std::nullopt;
  const Value* index = value.find(marker_key());
  if (!index || !index->is_integer()) return std::nullopt;
  Int128 i = index->as_int128();
  if (i < 0) return std::nullopt;
  return static_cast<std::size_t>(i);
}

template <class T>
std::shared_ptr<T> handle_at(const Payload& payload, const Value& marker, const char* wrong_kind) {
  auto index = Payload::marker_index(marker);
  if (!index || *index >= payload.refs.size()) throw Violation("expected a reference");
  // get_if gives null when the handle is of the other kind, which becomes a Violation with the
  // caller's text.
  auto* held = std::get_if<std::shared_ptr<T>>(&payload.refs[*index]);
  if (!held) throw Violation(wrong_kind);
  return *held;
}

std::shared_ptr<RemoteReference> Payload::remote(const Value& marker) const {
  return handle_at<RemoteReference>(*this, marker,
                                    "expected a reference to a remote object, got a local object");
}

std::shared_ptr<Referenceable> Payload::local(const Value& marker) const {
  return handle_at<Referenceable>(*this, marker, "expected a local object, got a remote reference");
}

void register_copyable(std::string type_name) { copyables().insert(std::move(type_name)); }

bool is_registered_copyable(std::string_view type_name) {
  return copyables().find(type_name) != copyables().end();
}

Value make_copyable(std::string type_name, Value state) {
  return Value(
      ValueMap{{copyable_key(), Value::list({Value(std::move(type_name)), std::move(state)})}});
}

// The inverse of make_copyable, by shape alone: a one-entry mapping whose value is [type name,
// state]. Whether the type is registered is left to copyable_type.
std::optional<std::pair<std::string, Value>> copyable_of(const Value& value) {
  if (!value.is_map() || value.size() != 1) return std::nullopt;
  const Value* body = value.find(copyable_key());
  if (!body || !body->is_sequence() || body->size() != 2) return std::nullopt;
  const auto& items = body->items();
  if (!items[0].is_text()) return std::nullopt;
  return std::make_pair(items[0].as_text(), items[1]);
}

// Keeps the address, so the interface must live as long as the table is used. A second one with
// the same wire name replaces the first.
void register_interface(const RemoteInterface& interface) {
  interfaces()[interface.wire_name()] = &interface;
}

const RemoteInterface* find_interface(std::string_view wire_name) {
  auto it = interfaces().find(wire_name);
  return it == interfaces().end() ? nullptr : it->second;
}

std::optional<std::string> PayloadMarks::reference_interface(const Value& value) const {
  auto index = Payload::marker_index(value);
  if (!index || *index >= payload_.refs.size()) return std::nullopt;
  const Handle& handle = payload_.refs[*index];
  if (auto* object = std::get_if<std::shared_ptr<Referenceable>>(&handle)) {
    return (*object)->wire_name();
  }
  return std::get<std::shared_ptr<RemoteReference>>(handle)->wire_name();
}

// A copyable of an unregistered type is reported as none.
std::optional<std::string> PayloadMarks::copyable_type(const Value& value) const {
  auto copy = copyable_of(value);
  if (!copy || !is_registered_copyable(copy->first)) return std::nullopt;
  return copy->first;
}

// An undeclared operation throws here, when the object is set up, not when a call arrives. Serving
// one twice keeps the later method.
void Referenceable::serve(const std::string& operation, Method method) {
  if (!interface_ || !interface_->find(operation)) {
    throw std::logic_error(
        "serve: " + operation + " is not an operation of " +
        (interface_ ? interface_->name() : std::string("an object without interface")));
  }
  methods_[operation] = std::move(method);
}

Deferred<Payload> Referenceable::invoke(const Operation& operation, Payload& args) {
  auto it = methods_.find(operation.name);
  if (it == methods_.end()) {
    return fail<Payload>(RemoteError(
        "NotImplementedError", "operation " + operation.name + " is declared but not served"));
  }
  // Whatever a method throws before returning its Deferred becomes a failed Deferred, so callers
  // deal with failure in one way.
  try {
    return it->second(args);
  } catch (...) {
    Deferred<Payload> d;
    d.errback(std::current_exception());
    return d;
  }
}

RemoteReference::RemoteReference(std::weak_ptr<Connection> connection, std::uint64_t id,
                                 std::string wire_name)
    : connection_(std::move(connection)), id_(id), wire_name_(std::move(wire_name)) {}

RemoteReference::~RemoteReference() {
  if (id_ == 0) return;  // the root is never released
  if (auto connection = connection_.lock()) connection->release(id_, received_);
}

// A lost connection comes back as a failed Deferred, not as a throw.
Deferred<Payload> RemoteReference::call(std::string operation, Payload args) {
  auto connection = connection_.lock();
  if (!connection || !connection->connected()) {
    return fail<Payload>(DeadReferenceError("call " + operation + ": connection lost"));
  }
  return connection->call(id_, wire_name_, std::move(operation), std::move(args));
}

// Only the value is kept: references in the answer are dropped with its Payload, so an answer that
// carries them needs call.
Deferred<Value> RemoteReference::call_remote(std::string operation, std::vector<Value> args) {
  return call(std::move(operation), Payload(Value::list(std::move(args)))).then([](Payload result) {
    return std::move(result.value);
  });
}

std::uint64_t RemoteReference::notifyOnDisconnect(util::UniqueFunction<void()> callback) {
  auto connection = connection_.lock();
  if (!connection || !connection->connected()) {
    // Handed to eventually rather than called here, so the caller is not re-entered from inside
    // this call. No watcher is added, hence the 0.
    util::eventually(std::move(callback));
    return 0;
  }
  return connection->add_disconnect_watcher(std::move(callback));
}

void RemoteReference::dontNotifyOnDisconnect(std::uint64_t marker) {
  if (auto connection = connection_.lock()) connection->remove_disconnect_watcher(marker);
}

bool RemoteReference::connected() const {
  auto connection = connection_.lock();
  return connection && connection->connected();
}

std::string RemoteReference::remote_tub_id() const {
  auto connection = connection_.lock();
  return connection ? connection->peer_tub_id() : std::string();
}

std::string RemoteReference::remote_address() const {
  auto connection = connection_.lock();
  return connection ? connection->peer_address() : std::string();
}

std::string remote_type_name(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteError& e) {
    // RemoteError is caught first because it carries the name to report; for the rest the C++
    // type's own name is used.
    return e.type_name();
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : typeid(e).name();
    // The demangled name is malloc'd and already copied into text; free accepts the null of a
    // failed demangling.
    std::free(name);
    // The unqualified class name: peers know errors by name, not namespace.
    auto colon = text.rfind("::");
    // std::out_of_range has its last "::" at 3, so the text from 5, "out_of_range", is returned.
    return colon == std::string::npos ? text : text.substr(colon + 2);
  } catch (...) {
    return "UnknownError";
  }
}

// rref is taken by value, so the coroutine owns it while it waits. A Violation or a
// RemoteException gives the default; other failures go on to the caller.
Deferred<Value> get_version_or_default(std::shared_ptr<RemoteReference> rref,
                                       Value default_version) {
  try {
    co_return co_await rref->call_remote("get_version", {});
  } catch (const Violation&) {
  } catch (const RemoteException&) {
  }
  co_return default_version;
}

}  // namespace merva::rpc
