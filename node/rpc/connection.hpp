// One negotiated, authenticated connection between two tubs: the frame
// reader and writer over TLS, the calls in flight in both directions, and
// the per-connection tables of references (objects we exported, with the
// number of times each was sent; references we hold to the peer's objects).
//
// Made by the Tub once negotiation and the TLS handshake succeeded (see
// tub.hpp), over a socket of a transport thread's context
// (util/transport_threads.hpp); lives while it is connected (it holds
// itself until lost) and while others hold it. When the connection is lost
// every call in flight fails with DeadReferenceError, every exported object
// is released, and the disconnect watchers run.
//
// The socket side (TLS records, reads and writes) runs on the stream's
// transport thread: it reads whole frames and posts them to the loop, and
// writes the frames the loop posts to it, in the order posted, a piece at a
// time as the socket takes them; byte strings a frame holds in sources (a
// share's spooled blocks) are read there only then. A source that fails
// fails its call; once part of the frame is out, the connection too. Everything
// else (frames decoded, calls, tables) is loop-thread only, with no locks;
// what the two sides share is the `Link`, whose parts say which thread owns
// them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "node/rpc/remote.hpp"
#include "node/util/bytes.hpp"
#include "node/util/cbor.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/tls_writer.hpp"

namespace merva::util {
class TransportSlot;
}  // namespace merva::util

namespace merva::rpc {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The bytes a connection sends for `frame`: its 4-byte length and its CBOR
// encoding, with large byte strings left in `frame` and those in sources in
// their sources. Violation for text that is not UTF-8 or a frame above
// wire::MAX_FRAME_SIZE.
void encode_frame(const Value& frame, util::cbor::GatheredEncoding& out);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `root` is served as object 0 (the tub's lookup). `stream` has finished
  // its handshake; its socket belongs to the context of `slot`'s transport
  // thread, claimed until the connection is lost or destroyed, and nothing
  // else uses it from now on.
  Connection(util::EventLoop& loop, std::unique_ptr<TlsStream> stream, util::TransportSlot slot,
             std::string peer_tub_id, std::shared_ptr<Referenceable> root);
  ~Connection();

  // Starts the read loop (and the keepalive checks when timeouts are set).
  void start(double keepalive_timeout = 0, double disconnect_timeout = 0);
  // Whether failed calls are logged: those served here (`local`) and those
  // made from here (`remote`); names only, never argument values.
  void set_failure_logging(bool local, bool remote) {
    log_local_failures_ = local;
    log_remote_failures_ = remote;
  }
  // Closes the connection; calls in flight fail with `why`.
  void close(const std::string& why);

  bool connected() const { return connected_; }
  const std::string& peer_tub_id() const { return peer_tub_id_; }
  // Where the peer connected from: "host:port" for IPv4, "[host]:port" for
  // IPv6; empty when the socket could not tell.
  const std::string& peer_address() const { return peer_address_; }
  // When a frame last arrived (loop clock seconds).
  double last_received() const { return last_received_; }
  // A reference to the peer tub's root object.
  std::shared_ptr<RemoteReference> root();

  // Used by RemoteReference.
  Deferred<Payload> call(std::uint64_t target, const std::string& wire_name, std::string operation,
                         Payload args);
  void release(std::uint64_t id, std::uint64_t count);
  std::uint64_t add_disconnect_watcher(util::UniqueFunction<void()> callback);
  void remove_disconnect_watcher(std::uint64_t marker);
  // Run once, when the connection is lost (the Tub forgets it).
  void set_lost_handler(util::UniqueFunction<void(Connection&)> handler) {
    lost_handler_ = std::move(handler);
  }

  // Number of objects exported on this connection (tests watch releases).
  std::size_t exported_count() const { return exports_.size(); }

 private:
  struct Export {
    std::shared_ptr<Referenceable> object;
    std::uint64_t count = 0;
  };
  struct Pending {
    Deferred<Payload> result;
    std::string wire_name;
    std::string operation;
    std::uint64_t answer_limit;  // largest answer frame its result schema allows
  };

  // A frame waiting to go out: its length prefix and encoding, whose large
  // byte strings are those of the value it keeps, not copies, or still in
  // their sources. The reader (made by the transport when the frame's turn
  // comes) reads those a piece at a time as the socket takes the frame.
  struct OutFrame {
    Value value;
    util::cbor::GatheredEncoding encoding;
    std::uint64_t request = 0;  // of a call, else 0
    std::optional<util::cbor::GatheredReader> reader;
  };

  struct Link;
  struct Hold;

  // `request` names the call a frame carries, which fails by itself when
  // the data of the frame cannot be read.
  void send(Value frame, std::uint64_t request = 0);
  // The transport could not read the data of a call's frame.
  void call_unsent(std::uint64_t request, std::exception_ptr failure);
  // A frame body read by the transport.
  void frame_arrived(Bytes body);
  // The largest frame body the peer may send now.
  std::uint64_t frame_limit() const;
  // Tells the transport the limit; before anything that may raise it goes out.
  void publish_frame_limit();
  // The transport stops posting here and closes the socket.
  void release_link();
  void handle_frame(const std::shared_ptr<const util::HeldBytes>& frame);
  // The call's large byte strings stay in `frame`, passed on as ranges of it.
  void handle_call(util::cbor::Reader& reader, const std::shared_ptr<const util::HeldBytes>& frame);
  void serve_call(std::uint64_t request, std::shared_ptr<Referenceable> object,
                  const Operation& declared, Value args, std::size_t cost);
  void handle_answer(util::cbor::Reader& reader);
  void handle_error(const Value::List& items);
  void send_error(std::uint64_t request, std::exception_ptr failure,
                  const std::string& interface = "", const std::string& operation = "");
  void log_failure(std::string_view what, const std::string& interface,
                   const std::string& operation, const std::string& type,
                   const std::string& message);
  void lost(const std::string& why);
  void check_liveness();

  // Markers <-> wire references, in place.
  void to_wire(Value& value, Payload& payload);
  void from_wire(Value& value, Payload& payload);
  Value export_object(const std::shared_ptr<Referenceable>& object);

  util::EventLoop& loop_;
  std::shared_ptr<Link> link_;
  std::string peer_tub_id_;
  std::string peer_address_;
  bool connected_ = true;
  // While connected, a wait on the loop that never ends by itself holds the
  // connection and keeps the loop busy, as a read in progress used to; the
  // loss cancels it, and a loop destroyed first drops it with its handlers
  // (and the timer with them, so that nothing here outlives the loop).
  std::weak_ptr<boost::asio::steady_timer> held_;
  bool log_local_failures_ = false, log_remote_failures_ = false;
  double last_received_ = 0;
  double keepalive_ = 0, disconnect_ = 0;
  util::DelayedCall liveness_;

  std::uint64_t next_request_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::multiset<std::uint64_t> answer_limits_;  // of pending_, for frame_limit()
  // The largest call the objects ever exported here declare.
  std::uint64_t call_limit_ = 0;
  // Frame bytes and decoded items of the calls being served.
  std::size_t serving_cost_ = 0;

  std::uint64_t next_export_ = 1;
  std::unordered_map<std::uint64_t, Export> exports_;
  std::unordered_map<const Referenceable*, std::uint64_t> export_ids_;
  std::unordered_map<std::uint64_t, std::weak_ptr<RemoteReference>> imports_;

  std::uint64_t next_watcher_ = 1;
  std::map<std::uint64_t, util::UniqueFunction<void()>> watchers_;
  util::UniqueFunction<void(Connection&)> lost_handler_;
};

}  // namespace merva::rpc
