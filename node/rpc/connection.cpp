// Frames, calls and reference tables of one connection (see connection.hpp
// and wire_format.hpp).
#include "node/rpc/connection.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "node/rpc/wire_format.hpp"
#include "node/util/cbor.hpp"

namespace merva::rpc {
namespace asio = boost::asio;

namespace {

const Value& reference_key() {
  static const Value key{std::string(wire::REFERENCE_KEY)};
  return key;
}

// A frame that does not follow the wire format: the peer is disconnected.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::uint64_t uint_at(const Value::List& items, std::size_t i) {
  if (i >= items.size() || !items[i].is_integer() || items[i].as_int128() < 0 ||
      items[i].as_int128() > Int128(UINT64_MAX)) {
    throw ProtocolError("frame item " + std::to_string(i) + " is not an unsigned integer");
  }
  return items[i].as_uint64();
}

const std::string& text_at(const Value::List& items, std::size_t i) {
  if (i >= items.size() || !items[i].is_text()) {
    throw ProtocolError("frame item " + std::to_string(i) + " is not a text");
  }
  return items[i].as_text();
}

}  // namespace

Connection::Connection(util::EventLoop& loop, std::unique_ptr<TlsStream> stream,
                       std::string peer_tub_id, std::shared_ptr<Referenceable> root)
    : loop_(loop), stream_(std::move(stream)), peer_tub_id_(std::move(peer_tub_id)) {
  last_received_ = loop_.seconds();
  exports_[0] = Export{std::move(root), 1};
}

Connection::~Connection() {
  if (liveness_.active()) liveness_.cancel();
}

void Connection::start(double keepalive_timeout, double disconnect_timeout) {
  keepalive_ = keepalive_timeout;
  disconnect_ = disconnect_timeout;
  auto self = shared_from_this();
  asio::co_spawn(loop_.io(), read_loop(), [self](std::exception_ptr e) {
    std::string why = "connection closed";
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        why = ex.what();
      }
    }
    self->lost(why);
  });
  if (keepalive_ > 0 || disconnect_ > 0) check_liveness();
}

void Connection::check_liveness() {
  if (!connected_) return;
  double now = loop_.seconds();
  if (disconnect_ > 0 && now - last_received_ >= disconnect_) {
    close("no data from the peer for " + std::to_string(static_cast<int>(disconnect_)) + "s");
    return;
  }
  if (keepalive_ > 0 && now - last_received_ >= keepalive_) send(Value::list({Value(wire::PING)}));
  double step = keepalive_ > 0 ? keepalive_ : disconnect_;
  if (disconnect_ > 0) step = std::min(step, disconnect_);
  std::weak_ptr<Connection> weak = shared_from_this();
  liveness_ = loop_.call_later(step, [weak] {
    if (auto self = weak.lock()) self->check_liveness();
  });
}

asio::awaitable<void> Connection::read_loop() {
  std::uint8_t head[4];
  Bytes body;
  while (connected_) {
    co_await asio::async_read(*stream_, asio::buffer(head), asio::use_awaitable);
    std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                           (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    if (length > wire::MAX_FRAME_SIZE) {
      throw ProtocolError("peer " + peer_tub_id_ + " sent a frame of " + std::to_string(length) +
                          " bytes, above the limit of " + std::to_string(wire::MAX_FRAME_SIZE));
    }
    body.clear();
    while (body.size() < length) {
      std::size_t have = body.size();
      std::size_t piece = std::min<std::size_t>(length - have, wire::READ_CHUNK);
      // Capacity follows what arrived (doubling, never past the announced
      // length), not what the peer announced.
      if (body.capacity() < have + piece) {
        body.reserve(std::min<std::size_t>(length, std::max(2 * body.capacity(), have + piece)));
      }
      body.resize(have + piece);
      co_await asio::async_read(*stream_, asio::buffer(body.data() + have, piece),
                                asio::use_awaitable);
    }
    last_received_ = loop_.seconds();
    Value frame;
    try {
      frame = util::cbor::decode(body);
    } catch (const std::exception& e) {
      throw ProtocolError(std::string("undecodable frame: ") + e.what());
    }
    if (body.capacity() > wire::KEPT_BUFFER_SIZE) Bytes().swap(body);
    handle_frame(std::move(frame));
  }
}

void Connection::send(const Value& frame) {
  if (!connected_) return;
  Bytes out(4);
  try {
    util::cbor::encode(frame, out);
  } catch (const std::invalid_argument&) {
    // The encoder's message shows the value, and frames carry secrets.
    throw Violation("message cannot be encoded: it holds text that is not UTF-8");
  }
  std::uint64_t length = out.size() - 4;
  if (length > wire::MAX_FRAME_SIZE) {
    throw Violation("message of " + std::to_string(length) + " bytes exceeds the frame limit");
  }
  out[0] = std::uint8_t(length >> 24);
  out[1] = std::uint8_t(length >> 16);
  out[2] = std::uint8_t(length >> 8);
  out[3] = std::uint8_t(length);
  out_.push_back(std::move(out));
  if (!writing_) {
    writing_ = true;
    auto self = shared_from_this();
    asio::co_spawn(loop_.io(), write_loop(), [self](std::exception_ptr e) {
      self->writing_ = false;
      if (e) self->lost("write failed");
    });
  }
}

asio::awaitable<void> Connection::write_loop() {
  while (!out_.empty() && connected_) {
    Bytes frame = std::move(out_.front());
    out_.pop_front();
    co_await asio::async_write(*stream_, asio::buffer(frame), asio::use_awaitable);
  }
  writing_ = false;
}

void Connection::handle_frame(Value frame) {
  if (!frame.is_sequence() || frame.size() == 0) throw ProtocolError("frame is not a list");
  auto& items = frame.items();
  switch (static_cast<std::int64_t>(uint_at(items, 0))) {
    case wire::CALL:
      handle_call(items);
      return;
    case wire::ANSWER:
      handle_answer(items);
      return;
    case wire::ERROR:
      handle_error(items);
      return;
    case wire::DECREF: {
      std::uint64_t id = uint_at(items, 1), count = uint_at(items, 2);
      auto it = exports_.find(id);
      if (id == 0 || it == exports_.end()) return;  // a late decref: nothing to release
      if (count >= it->second.count) {
        export_ids_.erase(it->second.object.get());
        exports_.erase(it);
      } else {
        it->second.count -= count;
      }
      return;
    }
    case wire::PING:
      send(Value::list({Value(wire::PONG)}));
      return;
    case wire::PONG:
      return;
    default:
      throw ProtocolError("unknown frame kind");
  }
}

void Connection::handle_call(const Value::List& const_items) {
  auto& items = const_cast<Value::List&>(const_items);
  std::uint64_t request = uint_at(items, 1);
  std::uint64_t target = uint_at(items, 2);
  std::string operation = text_at(items, 3);
  if (items.size() != 5 || !items[4].is_sequence()) throw ProtocolError("malformed call frame");
  auto self = shared_from_this();
  try {
    auto it = exports_.find(target);
    if (it == exports_.end()) throw Violation("call " + operation + ": no such object");
    std::shared_ptr<Referenceable> object = it->second.object;
    const RemoteInterface* interface = object->remote_interface();
    if (!interface) throw Violation("call " + operation + ": the object serves no interface");
    Payload args;
    args.value = std::move(items[4]);
    from_wire(args.value, args);
    PayloadMarks marks(args);
    const Operation& declared = interface->check_call(operation, args.value.items(), &marks);
    const Operation* op = &declared;
    static_cast<void>(object->invoke(declared, args)
                          .then(
                              [self, request, interface, op](Payload result) {
                                try {
                                  PayloadMarks result_marks(result);
                                  interface->check_result(*op, result.value, &result_marks);
                                  self->to_wire(result.value, result);
                                  self->send(Value::list({Value(wire::ANSWER), Value(request),
                                                          std::move(result.value)}));
                                } catch (...) {
                                  self->send_error(request, std::current_exception());
                                }
                              },
                              [self, request](std::exception_ptr failure) {
                                self->send_error(request, failure);
                              }));
  } catch (...) {
    send_error(request, std::current_exception());
  }
}

void Connection::send_error(std::uint64_t request, std::exception_ptr failure) {
  std::int64_t kind = wire::REMOTE_EXCEPTION;
  std::string message;
  Value args = Value::list();
  try {
    std::rethrow_exception(failure);
  } catch (const Violation& e) {
    kind = wire::VIOLATION;
    message = e.what();
  } catch (const RemoteError& e) {
    message = e.what();
    args = e.args();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown failure";
  }
  // Error arguments never carry references.
  send(Value::list({Value(wire::ERROR), Value(request), Value(kind),
                    Value(remote_type_name(failure)), Value(message), std::move(args)}));
}

void Connection::handle_answer(const Value::List& const_items) {
  auto& items = const_cast<Value::List&>(const_items);
  std::uint64_t request = uint_at(items, 1);
  if (items.size() != 3) throw ProtocolError("malformed answer frame");
  auto it = pending_.find(request);
  if (it == pending_.end()) throw ProtocolError("answer to no call in flight");
  Pending pending = std::move(it->second);
  pending_.erase(it);
  Payload result;
  result.value = std::move(items[2]);
  try {
    from_wire(result.value, result);
    if (const RemoteInterface* interface = find_interface(pending.wire_name)) {
      if (const Operation* declared = interface->find(pending.operation)) {
        PayloadMarks marks(result);
        interface->check_result(*declared, result.value, &marks);
      }
    }
  } catch (...) {
    pending.result.errback(std::current_exception());
    return;
  }
  pending.result.callback(std::move(result));
}

void Connection::handle_error(const Value::List& items) {
  std::uint64_t request = uint_at(items, 1);
  std::uint64_t kind = uint_at(items, 2);
  const std::string& type = text_at(items, 3);
  const std::string& message = text_at(items, 4);
  if (items.size() != 6) throw ProtocolError("malformed error frame");
  auto it = pending_.find(request);
  if (it == pending_.end()) throw ProtocolError("error for no call in flight");
  Pending pending = std::move(it->second);
  pending_.erase(it);
  if (kind == wire::VIOLATION) {
    pending.result.errback(Violation("peer refused " + pending.operation + ": " + message));
  } else {
    pending.result.errback(RemoteException(type, message, items[5]));
  }
}

Deferred<Payload> Connection::call(std::uint64_t target, const std::string& wire_name,
                                   std::string operation, Payload args) {
  if (!connected_)
    return fail<Payload>(DeadReferenceError("call " + operation + ": connection lost"));
  try {
    if (!args.value.is_sequence()) throw Violation("call " + operation + ": arguments not a list");
    // Our own calls are checked before they leave, so a fault shows at its source.
    if (const RemoteInterface* interface = find_interface(wire_name)) {
      PayloadMarks marks(args);
      interface->check_call(operation, args.value.items(), &marks);
    }
    to_wire(args.value, args);
    std::uint64_t request = next_request_++;
    Deferred<Payload> result;
    send(Value::list({Value(wire::CALL), Value(request), Value(target), Value(operation),
                      std::move(args.value)}));
    pending_.emplace(request, Pending{result, wire_name, std::move(operation)});
    return result;
  } catch (...) {
    Deferred<Payload> d;
    d.errback(std::current_exception());
    return d;
  }
}

std::shared_ptr<RemoteReference> Connection::root() {
  return std::make_shared<RemoteReference>(weak_from_this(), 0, "");
}

void Connection::release(std::uint64_t id, std::uint64_t count) {
  auto it = imports_.find(id);
  if (it != imports_.end() && it->second.expired()) imports_.erase(it);
  if (connected_) send(Value::list({Value(wire::DECREF), Value(id), Value(count)}));
}

Value Connection::export_object(const std::shared_ptr<Referenceable>& object) {
  std::uint64_t id;
  auto found = export_ids_.find(object.get());
  if (found != export_ids_.end()) {
    id = found->second;
    ++exports_[id].count;
  } else {
    id = next_export_++;
    exports_[id] = Export{object, 1};
    export_ids_[object.get()] = id;
  }
  return Value::list({Value(wire::SENDER), Value(id), Value(object->wire_name())});
}

void Connection::to_wire(Value& value, Payload& payload) {
  if (value.is_map()) {
    if (auto index = Payload::marker_index(value)) {
      if (*index >= payload.refs.size()) throw Violation("reference marker out of range");
      Handle& handle = payload.refs[*index];
      Value body;
      if (auto* object = std::get_if<std::shared_ptr<Referenceable>>(&handle)) {
        body = export_object(*object);
      } else {
        auto& ref = std::get<std::shared_ptr<RemoteReference>>(handle);
        if (ref->connection().get() != this) {
          throw Violation("a reference can only be passed back to the tub that serves it");
        }
        body = Value::list({Value(wire::RECEIVER), Value(ref->id()), Value(ref->wire_name())});
      }
      value = Value(ValueMap{{reference_key(), std::move(body)}});
      return;
    }
    for (auto& entry : value.as_map()) to_wire(entry.second, payload);
  } else if (value.is_sequence()) {
    for (auto& item : value.items()) to_wire(item, payload);
  }
}

void Connection::from_wire(Value& value, Payload& payload) {
  if (value.is_map()) {
    if (value.size() == 1) {
      if (Value* body = value.as_map().find(reference_key())) {
        if (!body->is_sequence() || body->size() != 3) throw Violation("malformed reference");
        const auto& items = body->items();
        std::uint64_t owner = uint_at(items, 0), id = uint_at(items, 1);
        const std::string& name = text_at(items, 2);
        if (owner == wire::SENDER) {
          std::shared_ptr<RemoteReference> ref;
          auto it = imports_.find(id);
          if (it != imports_.end()) ref = it->second.lock();
          if (ref) {
            ref->received_again();
          } else {
            ref = std::make_shared<RemoteReference>(weak_from_this(), id, name);
            imports_[id] = ref;
          }
          value = payload.add(std::move(ref));
        } else if (owner == wire::RECEIVER) {
          auto it = exports_.find(id);
          if (it == exports_.end()) throw Violation("reference to an object we do not export");
          value = payload.add(it->second.object);
        } else {
          throw Violation("malformed reference");
        }
        return;
      }
    }
    for (auto& entry : value.as_map()) from_wire(entry.second, payload);
  } else if (value.is_sequence()) {
    for (auto& item : value.items()) from_wire(item, payload);
  }
}

std::uint64_t Connection::add_disconnect_watcher(util::UniqueFunction<void()> callback) {
  std::uint64_t marker = next_watcher_++;
  watchers_.emplace(marker, std::move(callback));
  return marker;
}

void Connection::remove_disconnect_watcher(std::uint64_t marker) { watchers_.erase(marker); }

void Connection::close(const std::string& why) {
  if (!connected_) return;
  boost::system::error_code ignored;
  // Closing the socket ends the read loop, which reports the loss.
  stream_->lowest_layer().close(ignored);
  lost(why);
}

void Connection::lost(const std::string& why) {
  if (!connected_) return;
  connected_ = false;
  if (liveness_.active()) liveness_.cancel();
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
  auto self = shared_from_this();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [request, call] : pending) {
    call.result.errback(DeadReferenceError("call " + call.operation + " to " + peer_tub_id_ +
                                           ": connection lost (" + why + ")"));
  }
  // Released objects may be watched by others; drop them after the failures.
  auto exports = std::move(exports_);
  exports_.clear();
  export_ids_.clear();
  auto watchers = std::move(watchers_);
  watchers_.clear();
  for (auto& [marker, callback] : watchers) {
    try {
      callback();
    } catch (...) {
      report_unhandled_failure(std::current_exception());
    }
  }
  if (lost_handler_) {
    auto handler = std::move(lost_handler_);
    handler(*this);
  }
}

}  // namespace merva::rpc
