// The HTTPS storage client (see http_client.hpp).
#include "node/storage/http_client.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/vector_body.hpp>

#include "node/core/remote_interfaces.hpp"
#include "node/rpc/asio_deferred.hpp"
#include "node/rpc/tub.hpp"
#include "node/storage/common.hpp"
#include "node/storage/http_io.hpp"
#include "node/storage/http_schema.hpp"
#include "node/util/cbor.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/eventlogutil.hpp"

namespace merva::storage {
using namespace detail::aliases;

namespace {

constexpr std::string_view ACTION_PREFIX = "kestrovia:storage:http-client:";

// The certificate is encoded in two passes: with a null output i2d_X509 just returns the length,
// and the second call fills a buffer of that size. That call moves the pointer it is given to the
// end of what it wrote, so it gets the copy `p` and `der` still starts at the first byte.
std::string spki_hash_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return get_spki_hash(der);
}

// Runs for each certificate the verification visits, and once more in dial() on the peer's own
// certificate. A null certificate never matches, and an exception from the hashing counts as a
// mismatch, so none of them unwinds through OpenSSL's C frames when this is called from the verify
// callback.
bool pin_matches(X509* cert, const std::string& expected) {
  if (!cert) return false;
  std::string got;
  try {
    got = spki_hash_of(cert);
  } catch (const std::exception&) {
    return false;
  }
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must be found equal first; its
  // time does not depend on where the bytes differ.
  return got.size() == expected.size() &&
         CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// OpenSSL's verification results under which a pinned key is accepted: no
// authority and no dates take part.
bool acceptable_verify_result(int error) {
  // The results accepted here concern dates and self-signed roots, which a pinned key makes
  // irrelevant. Anything else, such as a bad signature or an issuer that cannot be found, still
  // ends the handshake even when the key matches.
  return error == X509_V_OK || error == X509_V_ERR_CERT_NOT_YET_VALID ||
         error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// Iterating a std::set gives each share number once and in ascending order, so equal sets give the
// same list of items.
Value share_set_value(const std::set<ShareNumber>& numbers) {
  Value::List items;
  for (auto n : numbers) items.emplace_back(static_cast<std::uint64_t>(n));
  return Value::set(std::move(items));
}

// Undoes share_set_value() for answers from the server; a number that is repeated collapses into
// one entry. Callers pass values that decode_cbor() has already checked against a schema.
std::set<ShareNumber> share_numbers_of(const Value& set) {
  std::set<ShareNumber> out;
  for (const Value& v : set.items()) out.insert(static_cast<ShareNumber>(v.as_uint64()));
  return out;
}

std::string si_text(BytesView si) { return si_to_human_readable(si); }

}  // namespace

// The text for what() is put together in the base initialiser, which runs before `message` is
// moved into its member. Code 404 with the message "Not Found" reads "ClientException(404, Not
// Found)"; without a message it reads "ClientException(404)".
ClientException::ClientException(int code, std::optional<std::string> message,
                                 std::optional<Bytes> body)
    : std::runtime_error("ClientException(" + std::to_string(code) +
                         (message ? ", " + *message : std::string()) + ")"),
      code_(code),
      message_(std::move(message)),
      body_(std::move(body)) {}

// Names compare without regard to case, as HTTP requires. When a header is repeated the first one
// wins, and a header that is absent is told apart from one with an empty value.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// --- Pool ------------------------------------------------------------------------

// A persistent connection; the pool holds it idle, between exchanges.
struct HTTPConnectionPool::Connection : TransportConnection {
  // The base class is initialised first and borrows the context by reference; after that the
  // pointer can be moved into `tls`, which keeps the context alive as long as the connection, even
  // if the client that made it is gone.
  Connection(tcp::socket socket, std::shared_ptr<ssl::context> context)
      : TransportConnection(std::move(socket), *context), tls(std::move(context)) {}
  // Its verification (the key pin) runs on the transport thread.
  std::shared_ptr<ssl::context> tls;
  // Of the exchange in progress: the answer's parser, and its body so far.
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Kept in the connection, not in a coroutine's frame, because read_body_piece() fills it on the
  // transport thread and exchange() looks at it on the loop between the steps. The two take turns
  // and never touch it at once.
  Bytes body;
};

namespace {

using PoolConnection = HTTPConnectionPool::Connection;

// A request body written a piece at a time as the socket takes it, its
// length known up front (Content-Length): a CBOR message as a gathered
// encoding, whose share data may stay in sources until sent, or raw bytes.
// The request holds at most a piece of it beyond its value.
struct GatheredBody {
  // Plaintext taken for one socket write, at most.
  static constexpr std::size_t PIECE = util::TlsWriter::WRITE_PIECE;
  // Held through a shared_ptr so that its address stays put while the request is moved about: the
  // encoding's pieces view bytes inside `value`, so `value` must be in its final place before the
  // encoding is made and must not change afterwards.
  struct Contents {
    Value value;  // what the encoding's large pieces view
    util::cbor::GatheredEncoding encoding;
    // Why the body was cut short: set on the transport thread while the
    // step writes, read on the loop after it.
    std::exception_ptr failure;
  };
  using value_type = std::shared_ptr<Contents>;

  // prepare_payload() turns this into the Content-Length, so it has to equal the number of bytes
  // the writer will hand out. A request without a body has a null pointer here and counts as 0.
  static std::uint64_t size(const value_type& body) { return body ? body->encoding.size() : 0; }

  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    // Each write of the message builds a new writer, and so a new reader that begins at the first
    // byte. This is what lets send() write the same request a second time on another connection.
    void init(boost::system::error_code& ec) {
      ec = {};
      if (body_) reader_.emplace(body_->encoding);
    }
    // The serializer asks for the next piece once the socket took the last.
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      // Returns views, not copies: `body_` shares ownership of the contents, so what they point to
      // outlives the socket write. The bool in the pair tells the serializer whether to come back
      // for more; a body that is missing or used up gives none at once.
      ec = {};
      if (!reader_ || reader_->done()) return boost::none;
      views_.clear();
      try {
        reader_->next(PIECE, views_);
      } catch (...) {
        // An error_code cannot carry the exception, for instance that a source could not be read,
        // so it is parked in the contents and the write is ended with operation_aborted.
        // send_request() checks for it on this thread, and exchange() rethrows it on the loop.
        body_->failure = std::current_exception();
        ec = asio::error::operation_aborted;
        return boost::none;
      }
      const_buffers_type buffers;
      buffers.reserve(views_.size());
      for (const BytesView view : views_) buffers.emplace_back(view.data(), view.size());
      return std::make_pair(std::move(buffers), !reader_->done());
    }

   private:
    value_type body_;
    std::optional<util::cbor::GatheredReader> reader_;
    std::vector<BytesView> views_;
  };
};

using Request = http::request<GatheredBody>;

// The steps of an exchange, on the connection's transport thread.

asio::awaitable<boost::system::error_code> handshake(std::shared_ptr<PoolConnection> c) {
  // The error is returned as a value, not thrown, so that dial() can ask first whether the
  // deadline ran out and report a timeout as such.
  boost::system::error_code ec;
  co_await c->stream.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// What sending a request and reading the answer's header came to.
struct Sent {
  // Kept apart because a failed write does not settle the exchange: the answer may still be
  // readable, and exchange() then uses it but does not put the connection back into the pool.
  boost::system::error_code write, read;
};

asio::awaitable<Sent> send_request(std::shared_ptr<PoolConnection> c,
                                   std::shared_ptr<Request> request) {
  Sent sent;
  // The request goes out through this wrapper while the answer is read from the stream itself,
  // with the connection's own buffer, which keeps any body bytes that arrived together with the
  // header for read_body_piece().
  util::TlsWriter writer(c->stream);
  co_await http::async_write(writer, *request,
                             asio::redirect_error(asio::use_awaitable, sent.write));
  if (request->body() && request->body()->failure) {
    // The server waits for the rest of a body that will not come: only
    // closing tells it the request is void, and no answer is read.
    c->close();
    co_return sent;
  }
  // A server may answer (413, 401, ...) and stop reading before the whole
  // body was sent: its answer is still there to read.
  co_await http::async_read_header(c->stream, c->buffer, *c->parser,
                                   asio::redirect_error(asio::use_awaitable, sent.read));
  co_return sent;
}

// Appends the next piece of the answer's body to c->body: what is left of
// a body of known length, up to 1 MiB, so that a share block comes in one
// step rather than a loop round trip per 64 KiB; 64 KiB of one of unknown
// length, whose bytes the limit has yet to see.
asio::awaitable<boost::system::error_code> read_body_piece(std::shared_ptr<PoolConnection> c) {
  auto& parser = *c->parser;
  const std::size_t have = c->body.size();
  const auto length = parser.content_length();
  // With a known length of 1,500,000 the first call asks for 1,048,576 bytes and the second for
  // the remaining 451,424. With no length, as in a chunked answer, each call asks for 65,536, and
  // exchange() compares the total with the limit between calls.
  const std::size_t piece =
      length && *length > have ? std::min<std::uint64_t>(*length - have, 1 << 20) : 65536;
  // The resize may move the storage, so the pointer for the parser is taken after it, and again on
  // every call.
  c->body.resize(have + piece);
  parser.get().body().data = c->body.data() + have;
  parser.get().body().size = piece;
  boost::system::error_code ec;
  co_await http::async_read(c->stream, c->buffer, parser,
                            asio::redirect_error(asio::use_awaitable, ec));
  // need_buffer means that the piece is full and the body goes on, which is the normal end of a
  // step here. The parser lowers body().size as it fills the buffer, so what is left there is the
  // unused tail, cut off in the next line: 65,536 asked and 5,536 left unused adds 60,000 bytes.
  if (ec == http::error::need_buffer) ec = {};
  c->body.resize(have + piece - parser.get().body().size);
  co_return ec;
}

}  // namespace

HTTPConnectionPool::HTTPConnectionPool(util::EventLoop& loop, std::size_t max_idle_per_host)
    : loop_(loop), max_idle_per_host_(max_idle_per_host) {}

// Closes the idle connections. One that is in use was taken out of the lists by take() and belongs
// to its exchange.
HTTPConnectionPool::~HTTPConnectionPool() {
  for (auto& [_, list] : idle_) {
    for (auto& c : list) c->close();
  }
}

// Hands out the connection put back last, which has had the least time to be closed by the server,
// and removes it from the list, so that one connection never serves two exchanges. Null means that
// the caller has to dial.
std::shared_ptr<HTTPConnectionPool::Connection> HTTPConnectionPool::take(const std::string& key) {
  auto it = idle_.find(key);
  while (it != idle_.end() && !it->second.empty()) {
    auto connection = std::move(it->second.back());
    it->second.pop_back();
    // is_open() speaks of our own end of the socket. A server that hung up in the meantime goes
    // unnoticed here and shows up as a read error, which exchange() answers with a retry.
    // Connections closed on our side are dropped and the search goes on.
    if (connection->stream.next_layer().is_open()) return connection;
  }
  return nullptr;
}

// New connections join at the back and take() removes from the back, so the front is the one idle
// longest and goes first. With a limit of 10 the eleventh is added and the oldest closed; with a
// limit of 0 the one just added is closed at once.
void HTTPConnectionPool::put(const std::string& key, std::shared_ptr<Connection> connection) {
  auto& list = idle_[key];
  list.push_back(std::move(connection));
  if (list.size() > max_idle_per_host_) {
    list.front()->close();
    list.erase(list.begin());
  }
}

// Affects all keys, and so each client that shares this pool. Exchanges in progress are left
// alone, and their connections may still be put back afterwards.
Deferred<void> HTTPConnectionPool::close_cached_connections() {
  for (auto& [_, list] : idle_) {
    for (auto& c : list) c->close();
  }
  idle_.clear();
  return succeed();
}

std::size_t HTTPConnectionPool::idle_count() const {
  std::size_t n = 0;
  for (const auto& [_, list] : idle_) n += list.size();
  return n;
}

// --- StorageClient -----------------------------------------------------------------

struct StorageClient::Impl {
  util::EventLoop& loop;
  Nurl nurl;
  std::string pool_key;
  std::shared_ptr<HTTPConnectionPool> pool;
  std::shared_ptr<rpc::HintHandler> tor;
  std::shared_ptr<ssl::context> tls = std::make_shared<ssl::context>(ssl::context::tls_client);

  Impl(util::EventLoop& l, Nurl n, std::shared_ptr<HTTPConnectionPool> p,
       std::shared_ptr<rpc::HintHandler> t)
      : loop(l), nurl(std::move(n)), pool(std::move(p)), tor(std::move(t)) {
    // The pinned hash is part of the key because a connection from the pool is not verified again:
    // without it, a client with another pin for the same host and port would be given a connection
    // that was checked against the wrong key.
    pool_key = nurl.host + ":" + std::to_string(nurl.port) + "/" + nurl.spki_hash;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->set_verify_mode(ssl::verify_peer);
    // The callback gets its own copy of the hash. It runs on the transport thread and lives in the
    // context, which connections share and which may outlast this object.
    std::string expected = nurl.spki_hash;
    // Every certificate the verification visits must carry the pinned key,
    // and OpenSSL's own verdict must be one that says nothing about the key.
    tls->set_verify_callback([expected](bool, ssl::verify_context& context) {
      // The `preverified` argument is ignored, since it is false for every self-signed
      // certificate; the stored error is judged instead. As each visited certificate has to match,
      // a chain whose issuer has a different key is refused even if its leaf carries the pinned
      // one.
      X509_STORE_CTX* store = context.native_handle();
      if (!acceptable_verify_result(X509_STORE_CTX_get_error(store))) return false;
      return pin_matches(X509_STORE_CTX_get_current_cert(store), expected);
    });
  }

  // A new connection within `timeout` seconds: a server that accepts and
  // then says nothing must not hold the request for ever.
  asio::awaitable<std::shared_ptr<PoolConnection>> dial(double timeout) {
    // With a Tor provider the host name is handed over as text inside the hint and is not resolved
    // here. Without one the name is resolved locally and the endpoints are tried in turn under a
    // deadline.
    tcp::socket socket = co_await [&]() -> asio::awaitable<tcp::socket> {
      if (tor) {
        co_return co_await tor->connect("tor:" + nurl.host + ":" + std::to_string(nurl.port));
      }
      auto executor = co_await asio::this_coro::executor;
      tcp::resolver resolver(executor);
      auto endpoints = co_await resolver.async_resolve(nurl.host, std::to_string(nurl.port),
                                                       asio::use_awaitable);
      tcp::socket s(executor);
      Deadline deadline(loop, timeout, s);
      boost::system::error_code ec;
      co_await asio::async_connect(s, endpoints, asio::redirect_error(asio::use_awaitable, ec));
      // The deadline is asked before the error code, so that running out of time is reported as
      // that and not as whatever error the interrupted connect came back with. The handshake below
      // and exchange() keep the same order.
      if (deadline.expired()) throw std::runtime_error("no connection within the time limit");
      if (ec) throw boost::system::system_error(ec);
      co_return s;
    }();
    boost::system::error_code ec;
    // A failure to set the option is ignored on purpose: `ec` is overwritten by the handshake's
    // result, and the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<PoolConnection>(std::move(socket), tls);
    {
      // The handshake gets the full `timeout` anew, not what connecting left of it. The block ends
      // this deadline before the connection is returned, as exchange() sets one of its own.
      StepDeadline deadline(loop, timeout, connection);
      ec = co_await on_transport(loop, connection, handshake(connection));
      if (deadline.expired()) throw std::runtime_error("no TLS handshake within the time limit");
      if (ec) throw boost::system::system_error(ec);
    }
    // The callback saw the chain; this holds even if OpenSSL skipped it.
    X509* peer = SSL_get1_peer_certificate(connection->stream.native_handle());
    bool ok = pin_matches(peer, nurl.spki_hash);
    if (peer) X509_free(peer);
    if (!ok) throw std::runtime_error("the server's key does not match the NURL's SPKI hash");
    co_return connection;
  }

  // One exchange on one connection; `fresh` tells whether it was just dialled.
  asio::awaitable<HttpAnswer> exchange(std::shared_ptr<PoolConnection> connection, bool fresh,
                                       std::shared_ptr<Request> request, double timeout,
                                       const RequestOptions& options, bool& retry) {
    // Runs on the loop and sends each socket step to the transport thread through on_transport().
    // A connection goes back to the pool in one place, at the end; whichever way an exception
    // leaves this function, the connection is not reused, since its stream may be in the middle of
    // a message.
    retry = false;
    StepDeadline deadline(loop, timeout, connection);
    // A Beast parser reads a single message, so each exchange needs a new one. Its built-in body
    // limit is switched off because the limit depends on the answer's status and headers, and is
    // worked out and enforced below.
    connection->parser.emplace();
    auto& parser = *connection->parser;
    parser.body_limit(boost::none);
    const Sent sent = co_await on_transport(loop, connection, send_request(connection, request));
    // Has to come before the look at `sent.read`: when the body could not be produced no answer
    // was read, `sent.read` is clear, and the parser holds no header to go by.
    if (request->body() && request->body()->failure) {
      std::rethrow_exception(request->body()->failure);
    }
    const bool write_failed = static_cast<bool>(sent.write);
    if (sent.read) {
      // An idle connection that the server closed meanwhile: try once more
      // on a new one. The server had read nothing of this request.
      if (!fresh && !deadline.expired() && parser.got_some() == false) retry = true;
      if (deadline.expired()) throw std::runtime_error("no answer within the time limit");
      if (retry) co_return HttpAnswer{};
      throw boost::system::system_error(sent.read, "HTTPS storage request");
    }
    auto& head = parser.get();
    HttpAnswer answer;
    answer.status = head.result_int();
    answer.reason = std::string(head.reason());
    for (const auto& field : head) {
      answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // A caller's own body_limit sees the status and the headers before any of the body is asked
    // for, and may throw to give up the answer, as read_share_chunk() does. Without one, a 2xx
    // answer may be as large as a CBOR message and any other as large as an error text.
    std::uint64_t limit = options.body_limit ? options.body_limit(answer)
                          : (answer.status >= 200 && answer.status < 300) ? MAX_CBOR_BODY
                                                                          : MAX_ERROR_BODY;
    const auto length = parser.content_length();
    // An announced length over the limit is refused before memory is set aside for it, so the
    // reserve below is bounded by `limit`.
    if (length && *length > limit) throw std::runtime_error("Response length was too long");
    connection->body.clear();
    if (length) connection->body.reserve(*length);
    while (!parser.is_done()) {
      // From here on the time limit is per piece and not for the whole answer: a long body may
      // take longer than `timeout` as long as each piece arrives within BODY_SILENCE_TIMEOUT.
      deadline.reset(BODY_SILENCE_TIMEOUT);
      boost::system::error_code ec =
          co_await on_transport(loop, connection, read_body_piece(connection));
      if (ec) {
        if (deadline.expired()) throw std::runtime_error("the answer's body went silent");
        throw boost::system::system_error(ec, "HTTPS storage answer body");
      }
      // This is what stops a body of unknown length. With a limit of 100,000 the first piece
      // brings the total to 65,536 and passes; a second full piece makes it 131,072 and ends the
      // exchange, so at most one piece beyond the limit is held.
      if (connection->body.size() > limit) throw std::runtime_error("Response length was too long");
    }
    answer.body = std::move(connection->body);
    // Leaves the idle connection without the memory of the last body. keep_alive() must be read
    // before the parser is reset, because `parser` and `head` refer into it and dangle afterwards.
    connection->body = Bytes();
    const bool keep_alive = parser.keep_alive();
    connection->parser.reset();
    // After a failed write the server may still expect the rest of the old body and would take the
    // next request for it, so such a connection is not pooled even though its answer was read in
    // full.
    if (keep_alive && !write_failed) pool->put(pool_key, connection);
    co_return answer;
  }

  // send() with the client's state held until the exchange ends: a caller
  // that cancels its request (or drops the client) must not free it under
  // the socket operations still running.
  // (GCC 12 reports a false mismatched-delete for this frame's operator delete.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  static asio::awaitable<HttpAnswer> send_holding(std::shared_ptr<Impl> self, Request request,
                                                  double timeout, RequestOptions options) {
    // The request becomes shared because send_request() uses it on the transport thread and a
    // retry sends it again. `self` sits in this coroutine's frame and so lives until the exchange
    // is over.
    co_return co_await self->send(std::make_shared<Request>(std::move(request)), timeout,
                                  std::move(options));
  }
#pragma GCC diagnostic pop

  asio::awaitable<HttpAnswer> send(std::shared_ptr<Request> request, double timeout,
                                   RequestOptions options) {
    // Ends after two rounds at most: the second skips the pool and dials, and exchange() never
    // asks for a retry on a new connection. Other idle connections are passed over then, as they
    // may have been closed by the server too.
    for (int attempt = 0;; ++attempt) {
      auto connection = attempt == 0 ? pool->take(pool_key) : nullptr;
      bool fresh = !connection;
      if (fresh) connection = co_await dial(timeout);
      bool retry = false;
      HttpAnswer answer = co_await exchange(connection, fresh, request, timeout, options, retry);
      if (!retry) co_return answer;
    }
  }
};

StorageClient::StorageClient(util::EventLoop& loop, Nurl nurl,
                             std::shared_ptr<HTTPConnectionPool> pool,
                             std::shared_ptr<rpc::HintHandler> tor)
    : base_url_("https://" +
                (nurl.host.find(':') != std::string::npos ? "[" + nurl.host + "]" : nurl.host) +
                ":" + std::to_string(nurl.port)),
      swissnum_(to_bytes(nurl.swissnum)) {
  // The initialisers above read `nurl`, so it can be moved away no earlier than here. A host with
  // a colon is an IPv6 literal and gets brackets in the base URL, where the colon before the port
  // would be ambiguous; Impl keeps the bare host for the resolver.
  impl_ = std::make_shared<Impl>(loop, std::move(nurl), std::move(pool), std::move(tor));
}

StorageClient::~StorageClient() = default;

// request() uses the full URL for its log entry; the message itself carries the path alone.
std::string StorageClient::relative_url(std::string_view path) const {
  return base_url_ + std::string(path);
}

Deferred<HttpAnswer> StorageClient::request(std::string method, std::string path,
                                            RequestOptions options) {
  if (options.message_to_serialize && options.data) {
    throw std::logic_error(
        "Can't use both `message_to_serialize` and `data` as keyword arguments at the same time");
  }
  // Holds the connection state for the whole request. After the first co_await below nothing of
  // `this` is used, just locals and `impl`; keep it so, because the caller may drop the client in
  // the meantime.
  auto impl = impl_;
  util::Action action = util::start_action(
      std::string(ACTION_PREFIX) + "request",
      {{"method", method}, {"url", relative_url(path)}, {"timeout", options.timeout}});
  util::AsyncActionContext context(action);
  Request message{http::string_to_verb(method), path, 11};
  message.set(http::field::host, impl->nurl.host);
  // insert() adds a field where set() would replace one. The secrets depend on it, since they
  // share a header name: a create request sends three such fields, for lease renewal, lease
  // cancellation and upload, each with its kind before the base64 text.
  for (const auto& [name, value] : options.headers) message.insert(name, value);
  message.insert(http::field::authorization, swissnum_auth_header(swissnum_));
  auto secret = [&](const std::optional<Bytes>& value, Secrets kind) {
    if (value) {
      message.insert(SECRET_HEADER, std::string(secret_kind(kind)) + " " + base64_encode(*value));
    }
  };
  secret(options.lease_renew_secret, Secrets::LEASE_RENEW);
  secret(options.lease_cancel_secret, Secrets::LEASE_CANCEL);
  secret(options.upload_secret, Secrets::UPLOAD);
  secret(options.write_enabler_secret, Secrets::WRITE_ENABLER);
  message.insert(http::field::accept, CBOR_MIME_TYPE);
  if (options.message_to_serialize) {
    // Share data stays in the value, and what is in sources there: the body is written from them as
    // the socket takes it.
    auto contents = std::make_shared<GatheredBody::Contents>();
    contents->value = std::move(*options.message_to_serialize);
    // The options travel on into the exchange, so the emptied message is dropped here. The
    // encoding is done on a worker thread to keep a large message from holding up the loop, and
    // the contents return through the shared pointer without being copied.
    options.message_to_serialize.reset();
    message.body() = co_await context.wait(util::defer_to_thread(
        [](std::shared_ptr<GatheredBody::Contents> body) {
          util::cbor::encode_gathered(body->value, util::cbor::GATHER_SHARE_DATA_FROM,
                                      body->encoding);
          return body;
        },
        std::move(contents)));
    message.set(http::field::content_type, CBOR_MIME_TYPE);
  } else if (options.data) {
    // The whole body is one large piece: written from the data's own bytes
    // or its source, not copied into the encoding.
    auto contents = std::make_shared<GatheredBody::Contents>();
    contents->value = std::move(*options.data).value();
    options.data.reset();
    // Refers to the value in its final place in `contents`. The piece below views these bytes, so
    // taking the view before the move could leave it pointing at storage that is gone.
    const Value& data = contents->value;
    contents->encoding.large.push_back(
        data.is_sourced() ? util::cbor::GatheredEncoding::Piece{0, {}, data.as_sourced()}
                          : util::cbor::GatheredEncoding::Piece{0, BytesView(data.as_bytes()), {}});
    message.body() = std::move(contents);
  }
  message.keep_alive(true);
  // Works out the Content-Length from GatheredBody::size(), so the body has to be complete by now.
  message.prepare_payload();
  // Copied out first because `options` is moved in the same call, and the order in which arguments
  // are evaluated is not fixed.
  double timeout = options.timeout;
  HttpAnswer answer = co_await context.wait(rpc::to_deferred(
      impl->loop.io(), Impl::send_holding(impl, std::move(message), timeout, std::move(options))));
  // The status is recorded but not judged: any answer that was read completely is a success at
  // this level, and callers decide through expect_status(), decode_cbor() or their own checks.
  action.add_success_fields({{"response_code", answer.status}});
  co_return answer;
}

// Checks go from the outside in: status, content type, then the CBOR against the schema. An error
// answer keeps its reason and body in the exception. `schema` is held by reference and must
// outlive the returned Deferred.
Deferred<Value> StorageClient::decode_cbor(HttpAnswer answer, const Cddl& schema) {
  util::Action action = util::start_action(std::string(ACTION_PREFIX) + "decode-cbor");
  util::AsyncActionContext context(action);
  if (answer.status < 200 || answer.status >= 300) {
    throw ClientException(static_cast<int>(answer.status), answer.reason, std::move(answer.body));
  }
  auto type = answer.header("Content-Type");
  std::string media = type ? get_content_type(*type) : std::string();
  if (media != CBOR_MIME_TYPE) {
    // The code -1 marks an answer whose HTTP status was fine but whose type was not, so that it
    // cannot be taken for a real status.
    throw ClientException(
        -1, "Server didn't send CBOR, content type is " + (type ? media : std::string("None")));
  }
  // Small answers are decoded at once, as a trip to a worker thread would cost more than it saves;
  // larger ones leave the loop free while they are checked.
  if (answer.body.size() <= INLINE_VALIDATION) co_return decode_and_validate(answer.body, schema);
  Value value = co_await context.wait(util::defer_to_thread(
      [schema = &schema](Bytes body) { return decode_and_validate(body, *schema); },
      std::move(answer.body)));
  co_return value;
}

// Closes the idle connections of the whole pool, including those of other clients when the pool is
// shared.
Deferred<void> StorageClient::shutdown() { return impl_->pool->close_cached_connections(); }

// --- Factory ---------------------------------------------------------------------

StorageClientFactory::StorageClientFactory(std::map<std::string, std::string> default_handlers,
                                           std::shared_ptr<rpc::HintHandler> tor)
    : default_handlers_(std::move(default_handlers)), tor_(std::move(tor)) {}

// Problems with the NURL come back as a failed Deferred holding UnreachableNurlError, not as a
// throw from this call. No connection is made here; the first request dials.
Deferred<std::shared_ptr<StorageClient>> StorageClientFactory::create_storage_client(
    std::string nurl_text, util::EventLoop& loop, std::shared_ptr<HTTPConnectionPool> pool) {
  Nurl nurl;
  try {
    nurl = parse_nurl(nurl_text);
  } catch (const std::invalid_argument& e) {
    return fail<std::shared_ptr<StorageClient>>(UnreachableNurlError(e.what()));
  }
  if (nurl.fragment != NURL_VERSION_FRAGMENT) {
    return fail<std::shared_ptr<StorageClient>>(
        UnreachableNurlError("NURL: unsupported version " + nurl.fragment));
  }
  if (nurl.scheme != "pb" && nurl.scheme != "pb+tor") {
    return fail<std::shared_ptr<StorageClient>>(
        UnreachableNurlError("NURL: unsupported scheme " + nurl.scheme));
  }
  // Without a pool from the caller each client gets its own, with up to 10 idle connections per
  // key. Passing one pool to several calls lets clients of the same server share connections.
  if (!pool) pool = std::make_shared<HTTPConnectionPool>(loop, 10);
  // A missing "tcp" entry becomes "None", which matches neither handler below and is refused for
  // plain "pb" NURLs. A "pb+tor" NURL does not depend on this setting.
  auto handler = default_handlers_.find("tcp");
  std::string handler_name = handler == default_handlers_.end() ? "None" : handler->second;
  std::shared_ptr<rpc::HintHandler> via;
  if (nurl.scheme == "pb+tor" || handler_name == "tor") {
    // Never by plain TCP: the onion name would go to the resolver.
    if (!tor_) {
      return fail<std::shared_ptr<StorageClient>>(
          UnreachableNurlError("NURL needs Tor, and this node has no Tor provider"));
    }
    via = tor_;
  } else if (handler_name != "tcp") {
    return fail<std::shared_ptr<StorageClient>>(
        UnreachableNurlError("Unsupported tcp connection handler: " + handler_name));
  } else if (rpc::is_anonymous_host(nurl.host)) {
    // A "pb" NURL naming an onion service still never goes to the resolver:
    // through Tor when this node has it, else not at all.
    if (!tor_ || !nurl.host.ends_with(".onion")) {
      return fail<std::shared_ptr<StorageClient>>(
          UnreachableNurlError("NURL for " + nurl.host + " needs its network's provider"));
    }
    // Reached with a "pb" NURL for an .onion host while the handler is "tcp": the provider is used
    // all the same. Other anonymous hosts were refused above even when there is a Tor provider.
    // For ordinary hosts `via` stays null and dial() connects directly.
    via = tor_;
  }
  return succeed(std::make_shared<StorageClient>(loop, std::move(nurl), std::move(pool), via));
}

// --- Operation sets ----------------------------------------------------------------

namespace {

// Share 3 of an immutable gives "/storage/v1/immutable/", the storage index as text, then "/3".
// Callers append "/corrupt" or "/abort" to it for those operations.
std::string share_path(std::string_view type, BytesView si, ShareNumber n) {
  return "/storage/v1/" + std::string(type) + "/" + si_text(si) + "/" + std::to_string(n);
}

// Asks for one exact status, so a 200 fails where 204 is expected. The exception carries the code
// alone, without the answer's reason or body.
void expect_status(const HttpAnswer& answer, unsigned status) {
  if (answer.status != status) throw ClientException(static_cast<int>(answer.status));
}

Deferred<std::set<ShareNumber>> list_shares_of(std::shared_ptr<StorageClient> client,
                                               std::string type, Bytes si) {
  // A coroutine that takes its arguments by value: they live in its frame, and the shared pointer
  // keeps the client alive until the answer is in, whatever happens to the object that started the
  // call. The next two functions rely on the same.
  util::Action action = util::start_action(std::string(ACTION_PREFIX) + type + ":list-shares",
                                           {{"storage_index", si_text(si)}});
  util::AsyncActionContext context(action);
  HttpAnswer answer = co_await context.wait(
      client->request("GET", "/storage/v1/" + type + "/" + si_text(si) + "/shares"));
  expect_status(answer, 200);
  Value set = co_await context.wait(client->decode_cbor(std::move(answer), schemas::list_shares()));
  auto shares = share_numbers_of(set);
  action.add_success_fields({{"shares", shares}});
  co_return shares;
}

Deferred<void> advise_corrupt_of(std::shared_ptr<StorageClient> client, std::string type, Bytes si,
                                 ShareNumber n, std::string reason) {
  util::Action action =
      util::start_action(std::string(ACTION_PREFIX) + type + ":advise-corrupt-share",
                         {{"storage_index", si_text(si)}, {"share_number", n}, {"reason", reason}});
  util::AsyncActionContext context(action);
  RequestOptions options;
  // `reason` was copied into the log action above and may be moved only from here on.
  options.message_to_serialize = Value::map({{"reason", Value(std::move(reason))}});
  HttpAnswer answer = co_await context.wait(
      client->request("POST", share_path(type, si, n) + "/corrupt", std::move(options)));
  expect_status(answer, 200);
}

Deferred<Bytes> read_chunk_of(std::shared_ptr<StorageClient> client, std::string type, Bytes si,
                              ShareNumber n, std::uint64_t offset, std::uint64_t length) {
  util::Action action = util::start_action(std::string(ACTION_PREFIX) + type + ":read-share-chunk",
                                           {{"storage_index", si_text(si)},
                                            {"share_number", n},
                                            {"offset", offset},
                                            {"length", length}});
  util::AsyncActionContext context(action);
  // Passes views of `type` and `si`, which this frame owns; they are read while the request is
  // being built, before the call returns.
  Bytes data = co_await context.wait(read_share_chunk(*client, type, si, n, offset, length));
  action.add_success_fields({{"data_len", data.size()}});
  co_return data;
}

}  // namespace

Deferred<Bytes> read_share_chunk(StorageClient& client, std::string_view share_type,
                                 BytesView storage_index, ShareNumber share_number,
                                 std::uint64_t offset, std::uint64_t length) {
  // An HTTP range names its last byte inclusively and so cannot express an empty read. This test
  // must also come before the next one, where `length - 1` would wrap around for 0.
  if (length == 0) return fail<Bytes>(std::invalid_argument("a read of 0 bytes cannot be asked"));
  // The last byte asked for is offset + length - 1, and the comparison is turned round so that it
  // cannot overflow. One byte at UINT64_MAX passes; two bytes from there are refused.
  if (offset > UINT64_MAX - (length - 1)) {
    return fail<Bytes>(std::invalid_argument("a read past the largest offset"));
  }
  RequestOptions options;
  options.headers.emplace_back("Range", format_range_header(offset, length));
  // Carries the size from the header check, which runs before the body is read, to the length
  // check after it. It is shared because both lambdas outlive this function's frame.
  auto announced = std::make_shared<std::uint64_t>(0);
  options.body_limit = [length, announced](const HttpAnswer& head) -> std::uint64_t {
    // 204 means that there is no data at this range: no body is allowed, and the reader gets empty
    // bytes. Otherwise the type is judged before the status, so an error answer of another type is
    // reported by its type and not as a ClientException.
    if (head.status == 204) return 0;
    auto type = head.header("Content-Type");
    std::string media = type ? get_content_type(*type) : std::string("None");
    if (media != OCTET_STREAM_MIME_TYPE) {
      throw std::runtime_error("Content-type was wrong: " + media +
                               ", should be application/octet-stream");
    }
    if (head.status != 206) throw ClientException(static_cast<int>(head.status));
    auto range = head.header("Content-Range");
    auto parsed = range ? parse_content_range(*range) : std::nullopt;
    if (!parsed) {
      throw std::runtime_error("Content-Range was missing, invalid, or in format we don't support");
    }
    *announced = parsed->second - parsed->first;
    // Fewer bytes than asked for are allowed, as at the end of a share. For a read of 50 bytes, a
    // range from 100 up to but not including 120 announces 20; that becomes the body's limit, and
    // the body must then have exactly 20 bytes.
    if (*announced > length) throw std::runtime_error("Server sent more than we asked for?!");
    return *announced;
  };
  return client
      .request("GET", share_path(share_type, storage_index, share_number), std::move(options))
      .then([announced](HttpAnswer answer) -> Bytes {
        if (answer.status == 204) return {};
        // The limit already stops a body that is too long; this also catches one that is shorter
        // than its Content-Range said.
        if (answer.body.size() != *announced) {
          throw std::runtime_error(
              "Length of response sent from server (" + std::to_string(answer.body.size()) + ") " +
              "didn't match Content-Range header (" + std::to_string(*announced) + ")");
        }
        return std::move(answer.body);
      });
}

Deferred<Value> StorageClientGeneral::get_version() {
  auto client = client_;
  util::Action action = util::start_action(std::string(ACTION_PREFIX) + "get-version");
  util::AsyncActionContext context(action);
  HttpAnswer answer = co_await context.wait(client->request("GET", "/storage/v1/version"));
  Value version =
      co_await context.wait(client->decode_cbor(std::move(answer), schemas::get_version()));
  // A reference into `version`, so the changes below are part of what is returned. at() throws if
  // the answer has no entry for this protocol.
  ValueMap& storage = version.as_map().at(Value(storage_protocol_v1())).as_map();
  for (std::string_view flag :
       {"tolerates-immutable-read-overrun", "delete-mutable-shares-with-zero-length-writev",
        "fills-holes-with-zero-bytes", "prevents-read-past-end-of-share-data"}) {
    // Overwrites whatever the server sent under these names: callers always see the four flags as
    // true. The keys are byte strings, hence to_bytes().
    storage.insert_or_assign(Value(to_bytes(flag)), Value(true));
  }
  co_return version;
}

Deferred<void> StorageClientGeneral::add_or_renew_lease(Bytes storage_index, Bytes renew_secret,
                                                        Bytes cancel_secret) {
  auto client = client_;
  util::Action action = util::start_action(std::string(ACTION_PREFIX) + "add-or-renew-lease",
                                           {{"storage_index", si_text(storage_index)}});
  util::AsyncActionContext context(action);
  RequestOptions options;
  options.lease_renew_secret = std::move(renew_secret);
  options.lease_cancel_secret = std::move(cancel_secret);
  HttpAnswer answer = co_await context.wait(
      client->request("PUT", "/storage/v1/lease/" + si_text(storage_index), std::move(options)));
  // Success is 204 with no body, so there is nothing to decode.
  expect_status(answer, 204);
}

Deferred<ImmutableCreateResult> StorageClientImmutables::create(
    Bytes storage_index, std::set<ShareNumber> share_numbers, std::uint64_t allocated_size,
    Bytes upload_secret, Bytes lease_renew_secret, Bytes lease_cancel_secret) {
  auto client = client_;
  util::Action action = util::start_action(std::string(ACTION_PREFIX) + "immutable:create",
                                           {{"storage_index", si_text(storage_index)},
                                            {"share_numbers", share_numbers},
                                            {"allocated_size", allocated_size}});
  util::AsyncActionContext context(action);
  RequestOptions options;
  options.lease_renew_secret = std::move(lease_renew_secret);
  options.lease_cancel_secret = std::move(lease_cancel_secret);
  options.upload_secret = std::move(upload_secret);
  options.message_to_serialize = Value::map({{"share-numbers", share_set_value(share_numbers)},
                                             {"allocated-size", Value(allocated_size)}});
  HttpAnswer answer = co_await context.wait(client->request(
      "POST", "/storage/v1/immutable/" + si_text(storage_index), std::move(options)));
  // The status needs no check of its own, as decode_cbor() refuses anything outside 2xx. The
  // answer sorts share numbers into those the server already has and those it now accepts writes
  // for.
  Value decoded = co_await context.wait(
      client->decode_cbor(std::move(answer), schemas::allocate_buckets_answer()));
  ImmutableCreateResult result{share_numbers_of(decoded.at("already-have")),
                               share_numbers_of(decoded.at("allocated"))};
  action.add_success_fields(
      {{"already_have", result.already_have}, {"allocated", result.allocated}});
  co_return result;
}

Deferred<void> StorageClientImmutables::abort_upload(Bytes storage_index, ShareNumber share_number,
                                                     Bytes upload_secret) {
  auto client = client_;
  util::Action action = util::start_action(
      std::string(ACTION_PREFIX) + "immutable:abort-upload",
      {{"storage_index", si_text(storage_index)}, {"share_number", share_number}});
  util::AsyncActionContext context(action);
  RequestOptions options;
  options.upload_secret = std::move(upload_secret);
  HttpAnswer answer = co_await context.wait(client->request(
      "PUT", share_path("immutable", storage_index, share_number) + "/abort", std::move(options)));
  expect_status(answer, 200);
}

Deferred<UploadProgress> StorageClientImmutables::write_share_chunk(Bytes storage_index,
                                                                    ShareNumber share_number,
                                                                    Bytes upload_secret,
                                                                    std::uint64_t offset,
                                                                    WriteData data) {
  auto client = client_;
  util::Action action =
      util::start_action(std::string(ACTION_PREFIX) + "immutable:write-share-chunk",
                         {{"storage_index", si_text(storage_index)},
                          {"share_number", share_number},
                          {"offset", offset},
                          {"data_len", data.size()}});
  util::AsyncActionContext context(action);
  // A Content-Range cannot describe zero bytes, so an empty write is refused before anything is
  // sent.
  if (data.size() == 0) throw std::invalid_argument("a share write needs at least one byte");
  RequestOptions options;
  options.upload_secret = std::move(upload_secret);
  // Must stay ahead of the move in the next line, since it needs the size of `data`. The end is
  // exclusive: 500 bytes at offset 1000 pass 1000 and 1500.
  options.headers.emplace_back("Content-Range", format_content_range(offset, offset + data.size()));
  options.data = std::move(data);
  HttpAnswer answer = co_await context.wait(client->request(
      "PATCH", share_path("immutable", storage_index, share_number), std::move(options)));
  // 201 says that this write completed the share, 200 that parts are still missing. It is noted
  // before `answer` is moved into the decoder. The check below is stricter than decode_cbor(),
  // which would let any 2xx through.
  bool finished = answer.status == 201;
  if (answer.status != 200 && answer.status != 201) {
    throw ClientException(static_cast<int>(answer.status));
  }
  Value body = co_await context.wait(
      client->decode_cbor(std::move(answer), schemas::immutable_write_share_chunk()));
  UploadProgress progress;
  progress.finished = finished;
  for (const Value& range : body.at("required").items()) {
    std::uint64_t begin = range.at("begin").as_uint64(), end = range.at("end").as_uint64();
    // The server gives begin and end, while add() takes a start and a length: 10 to 30 becomes
    // add(10, 20). An empty or reversed range is skipped, as the unsigned subtraction would wrap
    // for the latter.
    if (end > begin) progress.required.add(begin, end - begin);
  }
  action.add_success_fields({{"finished", finished}});
  co_return progress;
}

Deferred<ReadTestWriteResult> StorageClientMutables::read_test_write_chunks(
    Bytes storage_index, Bytes write_enabler_secret, Bytes lease_renew_secret,
    Bytes lease_cancel_secret, TestAndWriteVectorsForShares testwrite_vectors,
    ReadVector read_vector) {
  auto client = client_;
  util::Action action = util::start_action(std::string(ACTION_PREFIX) + "mutable:read-test-write",
                                           {{"storage_index", si_text(storage_index)}});
  util::AsyncActionContext context(action);
  ValueMap vectors;
  // The vectors came by value, so specimens and share data are moved into the message, not copied.
  // Data that is still in a source stays there until request() writes the body. An absent new
  // length is sent as a null value.
  for (auto& [shnum, v] : testwrite_vectors) {
    Value::List tests, writes;
    for (auto& t : v.test) {
      tests.push_back(Value::map({{"offset", Value(t.offset)},
                                  {"size", Value(t.length)},
                                  {"specimen", Value(std::move(t.specimen))}}));
    }
    for (auto& [offset, data] : v.write) {
      writes.push_back(Value::map({{"offset", Value(offset)}, {"data", std::move(data).value()}}));
    }
    vectors.insert(Value(static_cast<std::uint64_t>(shnum)),
                   Value::map({{"test", Value::list(std::move(tests))},
                               {"write", Value::list(std::move(writes))},
                               {"new-length", v.new_length ? Value(*v.new_length) : Value()}}));
  }
  Value::List reads;
  for (auto [offset, size] : read_vector) {
    reads.push_back(Value::map({{"offset", Value(offset)}, {"size", Value(size)}}));
  }
  RequestOptions options;
  options.lease_renew_secret = std::move(lease_renew_secret);
  options.lease_cancel_secret = std::move(lease_cancel_secret);
  options.write_enabler_secret = std::move(write_enabler_secret);
  options.message_to_serialize = Value::map({{"test-write-vectors", Value(std::move(vectors))},
                                             {"read-vector", Value::list(std::move(reads))}});
  HttpAnswer answer = co_await context.wait(
      client->request("POST", "/storage/v1/mutable/" + si_text(storage_index) + "/read-test-write",
                      std::move(options)));
  if (answer.status != 200) {
    // The server's body goes along in the exception, with no message text, so the caller can look
    // at what was refused.
    throw ClientException(static_cast<int>(answer.status), std::nullopt, std::move(answer.body));
  }
  Value body = co_await context.wait(
      client->decode_cbor(std::move(answer), schemas::mutable_read_test_write_answer()));
  ReadTestWriteResult result;
  // False is an ordinary result, not an exception: callers have to look at it, and `reads` is
  // filled in either way.
  result.success = body.at("success").as_bool();
  for (const auto& [key, list] : body.at("data").as_map()) {
    // operator[] creates the entry even for an empty list, so a share that the server named
    // without data still appears in the result. The order of the items is kept.
    auto& out = result.reads[static_cast<ShareNumber>(key.as_uint64())];
    for (const Value& item : list.items()) out.push_back(item.as_bytes());
  }
  co_return result;
}

Deferred<Bytes> StorageClientShares::read_share_chunk(Bytes storage_index, ShareNumber share_number,
                                                      std::uint64_t offset, std::uint64_t length) {
  // Not a coroutine: client and share type are copied into the helper's frame, so this object may
  // go away while the read is under way. The two methods below work the same way.
  return read_chunk_of(client_, share_type_, std::move(storage_index), share_number, offset,
                       length);
}

Deferred<std::set<ShareNumber>> StorageClientShares::list_shares(Bytes storage_index) {
  return list_shares_of(client_, share_type_, std::move(storage_index));
}

Deferred<void> StorageClientShares::advise_corrupt_share(Bytes storage_index,
                                                         ShareNumber share_number,
                                                         std::string reason) {
  return advise_corrupt_of(client_, share_type_, std::move(storage_index), share_number,
                           std::move(reason));
}

}  // namespace merva::storage
