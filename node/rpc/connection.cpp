// Frames, calls and reference tables of one connection (see connection.hpp
// and wire_format.hpp).
#include "node/rpc/connection.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "node/rpc/answer_head.hpp"
#include "node/rpc/call_ranges.hpp"
#include "node/rpc/wire_format.hpp"
#include "node/util/cbor.hpp"
#include "node/util/log.hpp"
#include "node/util/transport_threads.hpp"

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

// A frame of the given kind and items. The items are moved in: a braced
// list would copy them, and arguments and results hold whole share blocks.
template <class... Items>
Value frame(std::int64_t kind, Items&&... items) {
  Value::List list;
  list.reserve(1 + sizeof...(Items));
  list.emplace_back(kind);
  (list.push_back(std::forward<Items>(items)), ...);
  return Value::list(std::move(list));
}

// The byte strings of a call this large arrive as ranges of its frame
// (share writes); smaller ones, which any operation may take, are copies.
constexpr std::size_t CALL_VIEWS_FROM = 256 * 1024;

// The operations that opted in, by interface and operation name.
std::mutex ranges_mutex;
std::set<std::pair<std::string, std::string>, std::less<>>& ranges_operations() {
  static auto* const operations = new std::set<std::pair<std::string, std::string>, std::less<>>;
  return *operations;
}

}  // namespace

void take_large_bytes_as_ranges(const RemoteInterface& interface, std::string_view operation) {
  std::lock_guard<std::mutex> lock(ranges_mutex);
  ranges_operations().emplace(interface.name(), std::string(operation));
}

bool takes_large_bytes_as_ranges(const RemoteInterface& interface, std::string_view operation) {
  std::lock_guard<std::mutex> lock(ranges_mutex);
  return ranges_operations().contains(std::make_pair(interface.name(), std::string(operation)));
}

// The socket side of a connection. `stream`, `writer` and everything below
// "transport thread only" are touched only by handlers on the stream's
// context; the loop reaches them by posting there. The transport reaches the
// loop only through `to_loop`: the loop's mailbox, which drops what comes
// once the loop is being destroyed.
struct Connection::Link : std::enable_shared_from_this<Link> {
  // Frame bytes read ahead of the loop, beyond the frame it is handling.
  static constexpr std::size_t READ_AHEAD = 1 << 20;

  Link(std::unique_ptr<TlsStream> s, util::TransportSlot claim, std::string peer,
       std::shared_ptr<util::LoopMailbox> box)
      : slot(std::move(claim)),
        stream(std::move(s)),
        writer(*stream),
        exec(stream->get_executor()),
        peer_tub_id(std::move(peer)),
        mailbox(std::move(box)),
        resume(exec) {}

  // Posts fn to the loop until the loop side lets go; what arrives after
  // that finds the connection lost, or gone.
  template <class F>
  void to_loop(F fn) {
    if (!attached.load(std::memory_order_acquire)) return;
    util::UniqueFunction<void()> task = std::move(fn);
    mailbox->post(task);
  }
  void report_lost(std::string why) {
    to_loop([owner = owner, why = std::move(why)] {
      if (auto connection = owner.lock()) connection->lost(why);
    });
  }

  asio::awaitable<void> read_loop();
  // Reads on into `body` until it holds `length` bytes.
  asio::awaitable<void> read_rest(Bytes& body, std::size_t length);
  // Loop: an answer frame of `frame_size` bytes whose result is the byte
  // string `result`, split off by the transport as it read the frame.
  static void answer_arrived(Connection& connection, std::uint64_t request, Bytes result,
                             std::size_t frame_size);
  // Loop: settles the connection's call `request` with the result `decode`
  // gives; ProtocolError when no such call is in flight.
  static void settle(Connection& connection, std::uint64_t request, std::size_t frame_size,
                     const std::function<Value()>& decode);
  asio::awaitable<void> write_loop();
  void queue(std::unique_ptr<OutFrame> frame);
  // Loop: `size` bytes of frames have been handled. The reader is woken
  // only when it waits for room: a post per frame would wake the transport
  // thread for nothing at almost every frame.
  void taken(std::size_t size) {
    unhandled.fetch_sub(size);
    if (reader_waiting.load()) {
      asio::post(exec, [link = shared_from_this()] { link->resume.cancel(); });
    }
  }
  void shut() {
    closed = true;
    resume.cancel();
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
    // The thread is free for other connections now, not once the last
    // holder of a lost connection lets go of it.
    const util::TransportSlot ended = std::move(slot);
  }

  util::TransportSlot slot;  // the stream's thread, claimed until the loop lets go
  std::unique_ptr<TlsStream> stream;
  util::TlsWriter writer;  // every write to the stream
  const TlsStream::executor_type exec;
  const std::string peer_tub_id;
  // Set by the loop before the transport starts, read there.
  std::weak_ptr<Connection> owner;
  // Stored by the loop, read by the transport when a frame's head arrives.
  std::atomic<std::uint64_t> frame_limit{wire::SMALL_FRAME_SIZE};

  const std::shared_ptr<util::LoopMailbox> mailbox;
  // Set by the loop when it starts the transport, cleared when it lets go.
  std::atomic<bool> attached{false};

  // Frame bytes posted to the loop, not yet handled: added by the
  // transport, taken off by the loop. The reader sets `reader_waiting`
  // before it looks at the count for the last time and waits on `resume`,
  // and the loop looks at the flag after it took its bytes off (both
  // sequentially consistent): either the reader sees the room, or the loop
  // sees the flag and wakes it.
  std::atomic<std::size_t> unhandled{0};
  std::atomic<bool> reader_waiting{false};

  // Transport thread only.
  std::deque<std::unique_ptr<OutFrame>> out;
  bool writing = false;
  bool closed = false;
  asio::steady_timer resume;  // a reader waiting for the loop to catch up
};

// The wait on the loop that holds a connected Connection (see held_): it
// ends on the loss, or is destroyed with the pending handlers of a loop
// destroyed first.
struct Connection::Hold {
  // Destroyed in reverse: the timer goes before the connection, whose
  // destructor then finds no timer to cancel.
  std::shared_ptr<Connection> connection;
  std::shared_ptr<asio::steady_timer> timer;
  void operator()(boost::system::error_code) const {}
};

asio::awaitable<void> Connection::Link::read_loop() {
  std::uint8_t head[4];
  while (!closed) {
    co_await asio::async_read(*stream, asio::buffer(head), asio::use_awaitable);
    std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                           (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    const std::uint64_t limit = frame_limit.load(std::memory_order_acquire);
    if (length > limit) {
      throw ProtocolError("peer " + peer_tub_id + " sent a frame of " + std::to_string(length) +
                          " bytes, larger than any it may send now (" + std::to_string(limit) +
                          ")");
    }
    // A fresh body for each frame: the loop takes it.
    Bytes body;
    if (length >= wire::LARGE_ANSWER) {
      // The answer to a share read is its bytes: they go straight into the
      // buffer the result keeps, and the loop neither decodes nor copies them.
      body.resize(wire::LARGE_ANSWER_HEAD);
      co_await asio::async_read(*stream, asio::buffer(body), asio::use_awaitable);
      if (auto split = wire::large_answer_head(body, length)) {
        Bytes result(body.begin() + static_cast<std::ptrdiff_t>(split->second), body.end());
        co_await read_rest(result, length - split->second);
        unhandled.fetch_add(length);
        to_loop(
            [owner = owner, request = split->first, result = std::move(result), length]() mutable {
              if (auto connection = owner.lock()) {
                answer_arrived(*connection, request, std::move(result), length);
              }
            });
        body = Bytes();
      }
    }
    if (length < wire::LARGE_ANSWER || !body.empty()) {
      co_await read_rest(body, length);
      unhandled.fetch_add(body.size());
      to_loop([owner = owner, body = std::move(body)]() mutable {
        if (auto connection = owner.lock()) connection->frame_arrived(std::move(body));
      });
    }
    // The loop says when it has handled a frame; a peer faster than the
    // loop waits in its socket.
    while (unhandled.load() > READ_AHEAD && !closed) {
      reader_waiting.store(true);
      if (unhandled.load() <= READ_AHEAD) {
        reader_waiting.store(false);
        break;
      }
      // A wake posted by the loop runs on this thread, so not before this
      // wait has begun; an early one only makes the count be looked at again.
      resume.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await resume.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      reader_waiting.store(false);
    }
  }
}

asio::awaitable<void> Connection::Link::read_rest(Bytes& body, std::size_t length) {
  while (body.size() < length) {
    std::size_t have = body.size();
    std::size_t piece = std::min<std::size_t>(length - have, wire::READ_CHUNK);
    // Capacity follows what arrived (doubling, never past the announced
    // length), not what the peer announced.
    if (body.capacity() < have + piece) {
      body.reserve(std::min<std::size_t>(length, std::max(2 * body.capacity(), have + piece)));
    }
    body.resize(have + piece);
    co_await asio::async_read(*stream, asio::buffer(body.data() + have, piece),
                              asio::use_awaitable);
  }
}

void Connection::Link::queue(std::unique_ptr<OutFrame> frame) {
  if (closed) return;
  out.push_back(std::move(frame));
  if (writing) return;
  writing = true;
  // On success the write loop has cleared `writing` itself, and a later
  // frame may have started another since: only a failure is seen here.
  asio::co_spawn(exec, write_loop(), [self = shared_from_this()](std::exception_ptr e) {
    if (!e) return;
    self->closed = true;
    self->report_lost("write failed");
  });
}

asio::awaitable<void> Connection::Link::write_loop() {
  // Each socket write takes up to a writer's piece from the frames queued:
  // many small answers go out together, and a large frame a piece at a
  // time, the bytes it holds in sources read only once the socket has taken
  // the piece before. So a frame costs at most a piece beyond its value,
  // whatever its size, and nothing of it waits read in a queue.
  constexpr std::size_t PIECE = util::TlsWriter::WRITE_PIECE;
  std::vector<std::unique_ptr<OutFrame>> finished;  // kept until their bytes are written
  std::vector<BytesView> views;
  std::vector<asio::const_buffer> buffers;
  while (!out.empty() && !closed) {
    std::size_t total = 0;
    while (!out.empty() && total < PIECE) {
      OutFrame& frame = *out.front();
      if (!frame.reader) frame.reader.emplace(frame.encoding);
      try {
        total += frame.reader->next(PIECE - total, views);
      } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        const std::uint64_t request = frame.request;
        const bool begun = frame.reader->position() > 0 || request == 0;
        out.pop_front();
        to_loop([owner = owner, request, failure] {
          if (auto connection = owner.lock()) connection->call_unsent(request, failure);
        });
        if (!begun) continue;  // nothing of it went out: the next frame follows
        // The peer would take what follows for the rest of the frame; only
        // the end of the connection tells it the frame is void.
        std::string why = "the data of a call could not be read";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          why += std::string(": ") + e.what();
        } catch (...) {
        }
        closed = true;
        report_lost(why);
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
        co_return;
      }
      if (!frame.reader->done()) break;  // the piece is full
      finished.push_back(std::move(out.front()));
      out.pop_front();
    }
    for (const BytesView view : views) buffers.emplace_back(view.data(), view.size());
    if (!buffers.empty()) co_await asio::async_write(writer, buffers, asio::use_awaitable);
    finished.clear();
    views.clear();
    buffers.clear();
  }
  writing = false;
}

Connection::Connection(util::EventLoop& loop, std::unique_ptr<TlsStream> stream,
                       util::TransportSlot slot, std::string peer_tub_id,
                       std::shared_ptr<Referenceable> root)
    : loop_(loop), peer_tub_id_(std::move(peer_tub_id)) {
  boost::system::error_code ec;
  auto peer = stream->next_layer().remote_endpoint(ec);
  if (!ec) {
    peer_address_ = peer.address().is_v4()
                        ? peer.address().to_string() + ":" + std::to_string(peer.port())
                        : "[" + peer.address().to_string() + "]:" + std::to_string(peer.port());
  }
  link_ = std::make_shared<Link>(std::move(stream), std::move(slot), peer_tub_id_, loop_.mailbox());
  last_received_ = loop_.seconds();
  if (root && root->remote_interface()) call_limit_ = root->remote_interface()->max_call_size();
  exports_[0] = Export{std::move(root), 1};
}

Connection::~Connection() {
  if (liveness_.active()) liveness_.cancel();
  if (connected_) release_link();
}

void Connection::release_link() {
  if (auto held = held_.lock()) held->cancel();
  link_->attached.store(false, std::memory_order_release);
  asio::post(link_->exec, [link = link_] { link->shut(); });
}

void Connection::start(double keepalive_timeout, double disconnect_timeout) {
  keepalive_ = keepalive_timeout;
  disconnect_ = disconnect_timeout;
  auto held =
      std::make_shared<asio::steady_timer>(loop_.io(), asio::steady_timer::time_point::max());
  held_ = held;
  held->async_wait(Hold{shared_from_this(), held});
  publish_frame_limit();
  link_->owner = weak_from_this();
  link_->attached.store(true, std::memory_order_release);
  asio::co_spawn(link_->exec, link_->read_loop(), [link = link_](std::exception_ptr e) {
    std::string why = "connection closed";
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        why = ex.what();
      }
    }
    link->closed = true;
    link->report_lost(why);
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

void Connection::frame_arrived(Bytes body) {
  if (!connected_) return;
  last_received_ = loop_.seconds();
  const std::size_t size = body.size();
  try {
    handle_frame(std::make_shared<const util::HeldBytes>(std::move(body)));
  } catch (const std::exception& e) {
    lost(e.what());
    return;
  } catch (...) {
    lost("connection closed");
    return;
  }
  link_->taken(size);
}

std::uint64_t Connection::frame_limit() const {
  std::uint64_t limit = std::max<std::uint64_t>(wire::SMALL_FRAME_SIZE, call_limit_);
  if (!answer_limits_.empty()) limit = std::max(limit, *answer_limits_.rbegin());
  return std::min<std::uint64_t>(limit, wire::MAX_FRAME_SIZE);
}

void Connection::publish_frame_limit() {
  link_->frame_limit.store(frame_limit(), std::memory_order_release);
}

void encode_frame(const Value& frame, util::cbor::GatheredEncoding& out) {
  // Large byte strings (share data) go to the socket from the value itself,
  // or from their sources.
  out.inline_bytes.assign(4, 0);
  out.large.clear();
  try {
    util::cbor::encode_gathered(frame, util::cbor::GATHER_SHARE_DATA_FROM, out);
  } catch (const std::invalid_argument&) {
    // The encoder's message shows the value, and frames carry secrets.
    throw Violation("message cannot be encoded: it holds text that is not UTF-8");
  }
  std::uint64_t length = out.size() - 4;
  if (length > wire::MAX_FRAME_SIZE) {
    throw Violation("message of " + std::to_string(length) + " bytes exceeds the frame limit");
  }
  Bytes& head = out.inline_bytes;
  head[0] = std::uint8_t(length >> 24);
  head[1] = std::uint8_t(length >> 16);
  head[2] = std::uint8_t(length >> 8);
  head[3] = std::uint8_t(length);
}

void Connection::send(Value frame, std::uint64_t request) {
  if (!connected_) return;
  auto out = std::make_unique<OutFrame>();
  out->value = std::move(frame);
  out->request = request;
  encode_frame(out->value, out->encoding);
  // The value (and the share data in it, or its sources) is let go of on
  // the transport thread, once written; it holds plain data only.
  asio::post(link_->exec,
             [link = link_, out = std::move(out)]() mutable { link->queue(std::move(out)); });
}

void Connection::call_unsent(std::uint64_t request, std::exception_ptr failure) {
  auto it = pending_.find(request);
  if (it == pending_.end()) return;
  Pending pending = std::move(it->second);
  pending_.erase(it);
  answer_limits_.erase(answer_limits_.find(pending.answer_limit));
  publish_frame_limit();
  pending.result.errback(failure);
}

// Calls and answers are decoded piece by piece, so that what the head
// shows to be unwanted (an unknown operation, a call larger than its
// schemas allow, an answer to nothing) is refused before the rest is decoded.
void Connection::handle_frame(const std::shared_ptr<const util::HeldBytes>& frame) {
  const BytesView body = frame->bytes();
  util::cbor::Reader reader(body);
  Value::List items;
  try {
    std::size_t count = reader.read_array_head();
    if (count == 0) throw ProtocolError("frame is not a list");
    items.push_back(reader.read_value());
    std::int64_t kind = static_cast<std::int64_t>(uint_at(items, 0));
    if (kind == wire::CALL) {
      if (count != 5) throw ProtocolError("malformed call frame");
      handle_call(reader, frame);
      return;
    }
    if (kind == wire::ANSWER) {
      if (count != 3) throw ProtocolError("malformed answer frame");
      handle_answer(reader);
      return;
    }
    for (std::size_t i = 1; i < count; ++i) items.push_back(reader.read_value());
    reader.finish();
  } catch (const util::cbor::CborDecodeError& e) {
    throw ProtocolError(std::string("undecodable frame: ") + e.what());
  }
  switch (static_cast<std::int64_t>(uint_at(items, 0))) {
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

void Connection::handle_call(util::cbor::Reader& reader,
                             const std::shared_ptr<const util::HeldBytes>& frame) {
  const std::size_t frame_size = frame->bytes().size();
  Value::List head;
  for (int i = 0; i < 3; ++i) head.push_back(reader.read_value());
  std::uint64_t request = uint_at(head, 0);
  std::uint64_t target = uint_at(head, 1);
  std::string operation = text_at(head, 2);
  const RemoteInterface* interface = nullptr;
  try {
    auto it = exports_.find(target);
    if (it == exports_.end()) throw Violation("call " + operation + ": no such object");
    std::shared_ptr<Referenceable> object = it->second.object;
    interface = object->remote_interface();
    if (!interface) throw Violation("call " + operation + ": the object serves no interface");
    const Operation& declared = interface->declared(operation);
    std::uint64_t largest = interface->max_call_size(declared);
    if (frame_size > largest) {
      throw Violation("call " + operation + " of " + std::to_string(frame_size) +
                      " bytes is larger than its arguments can legally be (" +
                      std::to_string(largest) + ")");
    }
    if (serving_cost_ > 0 && serving_cost_ + frame_size > wire::CONNECTION_BUDGET) {
      throw Violation("call " + operation + ": too much in calls being served on this connection");
    }
    Value args;
    try {
      // Share data is not copied out of the frame: the frame stays until the
      // call is served.
      if (takes_large_bytes_as_ranges(*interface, operation)) {
        reader.view_large_strings(frame, CALL_VIEWS_FROM);
      }
      args = reader.read_value();
      reader.finish();
    } catch (const util::cbor::CborDecodeError& e) {
      throw Violation("call " + operation + ": undecodable arguments: " + e.what());
    }
    if (!args.is_sequence()) throw ProtocolError("malformed call frame");
    serve_call(request, std::move(object), declared, std::move(args),
               std::max(frame_size, reader.decoded_size()));
  } catch (const ProtocolError&) {
    throw;
  } catch (...) {
    send_error(request, std::current_exception(), interface ? interface->wire_name() : "",
               operation);
  }
}

void Connection::serve_call(std::uint64_t request, std::shared_ptr<Referenceable> object,
                            const Operation& declared, Value args_value, std::size_t cost) {
  auto self = shared_from_this();
  const RemoteInterface* interface = object->remote_interface();
  const Operation* op = &declared;
  serving_cost_ += cost;
  // Released once the answer or error is sent, whichever way the call ends.
  auto release = [self, cost] { self->serving_cost_ -= cost; };
  try {
    Payload args;
    args.value = std::move(args_value);
    from_wire(args.value, args);
    PayloadMarks marks(args);
    interface->check_call(op->name, args.value.items(), &marks);
    static_cast<void>(
        object->invoke(declared, args)
            .then(
                [self, request, interface, op, release](Payload result) {
                  release();
                  try {
                    PayloadMarks result_marks(result);
                    interface->check_result(*op, result.value, &result_marks);
                    self->to_wire(result.value, result);
                    self->send(frame(wire::ANSWER, Value(request), std::move(result.value)));
                  } catch (...) {
                    self->send_error(request, std::current_exception(), interface->wire_name(),
                                     op->name);
                  }
                },
                [self, request, interface, op, release](std::exception_ptr failure) {
                  release();
                  self->send_error(request, failure, interface->wire_name(), op->name);
                }));
  } catch (...) {
    release();
    throw;
  }
}

void Connection::log_failure(std::string_view what, const std::string& interface,
                             const std::string& operation, const std::string& type,
                             const std::string& message) {
  util::msg(std::string(what) +
                " %(operation)s of %(interface)s with %(peer)s failed: "
                "%(failure)s: %(message)s",
            {{"operation", operation},
             {"interface", interface},
             {"peer", peer_tub_id_},
             {"failure", type},
             {"message", message}},
            {.level = util::LogLevel::UNUSUAL, .facility = "merva.rpc"});
}

void Connection::send_error(std::uint64_t request, std::exception_ptr failure,
                            const std::string& interface, const std::string& operation) {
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
  std::string type = remote_type_name(failure);
  if (log_local_failures_) {
    // A kind error's message shows the value it met, which may be an argument.
    bool shows_value = false;
    try {
      std::rethrow_exception(failure);
    } catch (const ValueKindError&) {
      shows_value = true;
    } catch (...) {
    }
    log_failure("served call", interface, operation, type,
                shows_value ? "(a value of an unexpected kind)" : message);
  }
  // Error arguments never carry references.
  send(Value::list({Value(wire::ERROR), Value(request), Value(kind), Value(type), Value(message),
                    std::move(args)}));
}

void Connection::Link::answer_arrived(Connection& c, std::uint64_t request, Bytes result,
                                      std::size_t frame_size) {
  if (!c.connected_) return;
  c.last_received_ = c.loop_.seconds();
  try {
    settle(c, request, frame_size, [&result] { return Value(std::move(result)); });
  } catch (const std::exception& e) {
    c.lost(e.what());
    return;
  } catch (...) {
    c.lost("connection closed");
    return;
  }
  c.link_->taken(frame_size);
}

void Connection::handle_answer(util::cbor::Reader& reader) {
  Value::List head;
  head.push_back(reader.read_value());
  Link::settle(*this, uint_at(head, 0), reader.size(), [&reader] {
    Value result = reader.read_value();
    reader.finish();
    return result;
  });
}

void Connection::Link::settle(Connection& c, std::uint64_t request, std::size_t frame_size,
                              const std::function<Value()>& decode) {
  auto it = c.pending_.find(request);
  if (it == c.pending_.end()) throw ProtocolError("answer to no call in flight");
  Pending pending = std::move(it->second);
  c.pending_.erase(it);
  c.answer_limits_.erase(c.answer_limits_.find(pending.answer_limit));
  c.publish_frame_limit();
  Payload result;
  try {
    if (frame_size > pending.answer_limit) {
      throw Violation("answer to " + pending.operation + " is larger than its result can be");
    }
    result.value = decode();
  } catch (const util::cbor::CborDecodeError& e) {
    pending.result.errback(
        Violation("answer to " + pending.operation + " undecodable: " + e.what()));
    return;
  } catch (...) {
    pending.result.errback(std::current_exception());
    return;
  }
  try {
    c.from_wire(result.value, result);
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
  answer_limits_.erase(answer_limits_.find(pending.answer_limit));
  publish_frame_limit();
  if (log_remote_failures_) {
    log_failure("call", pending.wire_name, pending.operation,
                kind == wire::VIOLATION ? "Violation" : type, message);
  }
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
    // An answer holds [ANSWER, request id, result].
    std::uint64_t answer_limit = wire::MAX_FRAME_SIZE;
    if (const RemoteInterface* interface = find_interface(wire_name)) {
      PayloadMarks marks(args);
      const Operation& declared = interface->check_call(operation, args.value.items(), &marks);
      std::uint64_t result_size = declared.result.max_wire_size();
      if (result_size < wire::MAX_FRAME_SIZE) answer_limit = 1 + 1 + 9 + result_size;
    }
    to_wire(args.value, args);
    std::uint64_t request = next_request_++;
    Deferred<Payload> result;
    // The transport knows how large the answer may be before the call leaves.
    auto limit = answer_limits_.insert(answer_limit);
    publish_frame_limit();
    try {
      send(
          frame(wire::CALL, Value(request), Value(target), Value(operation), std::move(args.value)),
          request);
    } catch (...) {
      answer_limits_.erase(limit);
      publish_frame_limit();
      throw;
    }
    pending_.emplace(request, Pending{result, wire_name, std::move(operation), answer_limit});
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
    if (const RemoteInterface* interface = object->remote_interface()) {
      call_limit_ = std::max(call_limit_, interface->max_call_size());
      publish_frame_limit();
    }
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

void Connection::close(const std::string& why) { lost(why); }

void Connection::lost(const std::string& why) {
  if (!connected_) return;
  connected_ = false;
  if (liveness_.active()) liveness_.cancel();
  // The transport closes the socket, which ends its read loop.
  release_link();
  auto self = shared_from_this();
  auto pending = std::move(pending_);
  pending_.clear();
  answer_limits_.clear();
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
