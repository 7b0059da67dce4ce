// The HTTPS storage client: speaks the HTTPS storage protocol to one server
// named by a NURL.
//
// `StorageClientFactory::create_storage_client` checks the NURL and picks
// how to reach its host; `StorageClient` pins the server's key (the NURL's
// SPKI hash; no certificate authority, no host name), keeps persistent
// connections in an `HTTPConnectionPool`, adds the authorization headers,
// encodes request bodies and validates answers (both on the CPU pool). A
// body goes out a piece at a time as the socket takes it, with its length
// known up front: byte strings it holds in sources (a share's spooled
// blocks) are read only then, and one that cannot be read fails the
// request and closes its connection before the body is whole.
// `StorageClientGeneral`, `StorageClientImmutables` and
// `StorageClientMutables` are the protocol's operations over one client.
//
// A "pb+tor" NURL is dialled only through Tor: without a Tor handler it is
// refused before any connection (`UnreachableNurlError`), so its onion name
// never reaches a DNS resolver; the caller reaches the server by its other
// NURLs or its FURL.
//
// Loop thread only; each connection's TLS records and socket calls run on a
// transport thread (util/transport_threads.hpp), in steps the loop awaits.
// Every request has 60 s for its answer, and a body may be silent for 60 s
// between pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/storage/http_common.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/spans.hpp"
#include "node/util/value.hpp"

namespace merva::rpc {
class HintHandler;
}

namespace merva::storage {

class Cddl;

// An unexpected answer: `code` is the HTTP status, or -1 when a success
// answer was not CBOR.
class ClientException : public std::runtime_error {
 public:
  ClientException(int code, std::optional<std::string> message = {},
                  std::optional<Bytes> body = {});
  int code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<Bytes>& body() const { return body_; }

 private:
  int code_;
  std::optional<std::string> message_;
  std::optional<Bytes> body_;
};

// A NURL this client cannot or must not dial (wrong scheme or version, an
// onion host without Tor, an unsupported connection handler).
class UnreachableNurlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An answer: status line, headers and the body read under its limit.
struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::optional<std::string> header(std::string_view name) const;
};

// Persistent connections, kept idle per host and port for reuse.
class HTTPConnectionPool {
 public:
  struct Connection;
  explicit HTTPConnectionPool(util::EventLoop& loop, std::size_t max_idle_per_host = 10);
  ~HTTPConnectionPool();
  HTTPConnectionPool(const HTTPConnectionPool&) = delete;
  HTTPConnectionPool& operator=(const HTTPConnectionPool&) = delete;

  // An idle connection to `key` (most recently used first), or null.
  std::shared_ptr<Connection> take(const std::string& key);
  // Keeps a connection for reuse; beyond the limit the oldest idle one closes.
  void put(const std::string& key, std::shared_ptr<Connection> connection);
  // Closes every idle connection.
  Deferred<void> close_cached_connections();
  std::size_t idle_count() const;
  util::EventLoop& loop() const { return loop_; }

 private:
  util::EventLoop& loop_;
  std::size_t max_idle_per_host_;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
};

// What a request carries besides method and path.
struct RequestOptions {
  std::optional<Bytes> lease_renew_secret;
  std::optional<Bytes> lease_cancel_secret;
  std::optional<Bytes> upload_secret;
  std::optional<Bytes> write_enabler_secret;
  // Sent before the client's own headers; the server reads the first
  // Authorization and Accept, so a caller's own values win.
  std::vector<std::pair<std::string, std::string>> headers;
  // Encoded as CBOR (on the CPU pool) and sent with Content-Type application/cbor.
  std::optional<Value> message_to_serialize;
  // A raw body, in memory or in a source, sent from where it lies; not
  // together with message_to_serialize.
  std::optional<WriteData> data;
  double timeout = 60;
  // The body limit for an answer with this status; default 31457280 bytes
  // for 2xx, 10000 for the others.
  std::function<std::uint64_t(const HttpAnswer& head)> body_limit;
};

class StorageClient {
 public:
  static constexpr std::uint64_t MAX_CBOR_BODY = 31457280;
  static constexpr std::uint64_t MAX_ERROR_BODY = 10000;
  static constexpr double BODY_SILENCE_TIMEOUT = 60;
  // A CBOR answer of at most this many bytes (a share write's progress, a
  // version) is validated on the loop: the round trip to the CPU pool costs
  // more than the work, and a share upload over HTTPS waits for each write's
  // answer before it sends the next.
  static constexpr std::size_t INLINE_VALIDATION = 4096;

  // Reaches host:port through `tor` when set, else by direct TCP.
  StorageClient(util::EventLoop& loop, Nurl nurl, std::shared_ptr<HTTPConnectionPool> pool,
                std::shared_ptr<rpc::HintHandler> tor = nullptr);
  ~StorageClient();

  // "https://host:port" + path.
  std::string relative_url(std::string_view path) const;
  const std::string& base_url() const { return base_url_; }
  const Bytes& swissnum() const { return swissnum_; }

  Deferred<HttpAnswer> request(std::string method, std::string path, RequestOptions options = {});
  // 2xx: checks the CBOR content type and validates the body against
  // `schema` (on the CPU pool beyond INLINE_VALIDATION bytes), which must
  // outlive the call (the schemas:: ones do); any other status:
  // ClientException(status, reason, body).
  Deferred<Value> decode_cbor(HttpAnswer answer, const Cddl& schema);
  // Closes the pool's idle connections.
  Deferred<void> shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string base_url_;
  Bytes swissnum_;
};

class StorageClientFactory {
 public:
  // `default_handlers` maps hint types to handler names ("tcp" -> "tcp",
  // "tor", or absent when TCP is disabled); `tor` dials through Tor.
  explicit StorageClientFactory(std::map<std::string, std::string> default_handlers = {{"tcp",
                                                                                        "tcp"}},
                                std::shared_ptr<rpc::HintHandler> tor = nullptr);
  // UnreachableNurlError (before any connection) for a NURL whose fragment
  // is not "v=1" or scheme not "pb"/"pb+tor", an onion NURL without Tor, or
  // a tcp handler other than "tcp" and "tor".
  Deferred<std::shared_ptr<StorageClient>> create_storage_client(
      std::string nurl, util::EventLoop& loop, std::shared_ptr<HTTPConnectionPool> pool = nullptr);

 private:
  std::map<std::string, std::string> default_handlers_;
  std::shared_ptr<rpc::HintHandler> tor_;
};

// --- Records of the operation sets ---------------------------------------------

struct ImmutableCreateResult {
  std::set<ShareNumber> already_have;
  std::set<ShareNumber> allocated;
};

struct UploadProgress {
  bool finished = false;
  // The byte ranges the server still lacks.
  util::Spans required;
};

struct ReadTestWriteResult {
  bool success = false;
  ReadData reads;
};

class StorageClientGeneral {
 public:
  explicit StorageClientGeneral(std::shared_ptr<StorageClient> client)
      : client_(std::move(client)) {}
  // The version record, its storage protocol entry extended with the four
  // capability flags every HTTPS server has.
  Deferred<Value> get_version();
  Deferred<void> add_or_renew_lease(Bytes storage_index, Bytes renew_secret, Bytes cancel_secret);

 private:
  std::shared_ptr<StorageClient> client_;
};

// The share operations both share kinds have ("immutable" or "mutable").
class StorageClientShares {
 public:
  StorageClientShares(std::shared_ptr<StorageClient> client, std::string share_type)
      : client_(std::move(client)), share_type_(std::move(share_type)) {}
  Deferred<Bytes> read_share_chunk(Bytes storage_index, ShareNumber share_number,
                                   std::uint64_t offset, std::uint64_t length);
  Deferred<std::set<ShareNumber>> list_shares(Bytes storage_index);
  Deferred<void> advise_corrupt_share(Bytes storage_index, ShareNumber share_number,
                                      std::string reason);

 protected:
  std::shared_ptr<StorageClient> client_;
  std::string share_type_;
};

class StorageClientImmutables : public StorageClientShares {
 public:
  explicit StorageClientImmutables(std::shared_ptr<StorageClient> client)
      : StorageClientShares(std::move(client), "immutable") {}
  Deferred<ImmutableCreateResult> create(Bytes storage_index, std::set<ShareNumber> share_numbers,
                                         std::uint64_t allocated_size, Bytes upload_secret,
                                         Bytes lease_renew_secret, Bytes lease_cancel_secret);
  Deferred<void> abort_upload(Bytes storage_index, ShareNumber share_number, Bytes upload_secret);
  Deferred<UploadProgress> write_share_chunk(Bytes storage_index, ShareNumber share_number,
                                             Bytes upload_secret, std::uint64_t offset,
                                             WriteData data);
};

class StorageClientMutables : public StorageClientShares {
 public:
  explicit StorageClientMutables(std::shared_ptr<StorageClient> client)
      : StorageClientShares(std::move(client), "mutable") {}
  Deferred<ReadTestWriteResult> read_test_write_chunks(
      Bytes storage_index, Bytes write_enabler_secret, Bytes lease_renew_secret,
      Bytes lease_cancel_secret, TestAndWriteVectorsForShares testwrite_vectors,
      ReadVector read_vector);
};

// Reads share data of `share_type` ("immutable" or "mutable"): empty for
// 204, the body for 206 checked against its Content-Range.
Deferred<Bytes> read_share_chunk(StorageClient& client, std::string_view share_type,
                                 BytesView storage_index, ShareNumber share_number,
                                 std::uint64_t offset, std::uint64_t length);

}  // namespace merva::storage
