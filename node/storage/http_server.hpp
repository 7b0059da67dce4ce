// HTTPServer: the routes of the HTTPS storage protocol over one StorageServer.
//
// It maps a request (method, path, headers and a body it pulls from) to a
// response: checks the swissnum and the per-route secrets, decodes and
// validates CBOR bodies on the CPU pool, keeps the immutable uploads in
// progress with their upload secrets, and answers share reads with range
// support. It never touches a socket: http_site owns the TLS connections
// and calls `handle` once per request.
//
// Order of checks for every route: path and method (404, 405), then
// Authorization (400, 401), then X-Merva-Authorization secrets (400), then,
// for routes that answer CBOR, Accept (406) — before any storage operation,
// so a refused Accept never follows an allocation or a write.
//
// Loop thread only; the upload maps are touched only there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/storage/http_common.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/value.hpp"

namespace merva::storage {

class StorageServer;
class BucketWriter;
class Cddl;

// One request as the site received its header.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  // In the order received; names as sent (compared without case).
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name, or none.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// The body of the request being handled, pulled by the handler.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The Content-Length, when the request had one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The whole body; fails with BodyTooLarge once it exceeds `limit` bytes.
  virtual Deferred<Bytes> read_all(std::uint64_t limit) = 0;
  // The next piece of at most `max` bytes; empty at the end of the body.
  virtual Deferred<Bytes> read_some(std::uint64_t max) = 0;
};

class BodyTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the handler answers. With `read` set, the site streams
// `stream_length` bytes from `stream_start` in pieces of at most 65536 bytes
// through `read(offset, length)`; otherwise it sends `body`.
struct HttpResponse {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::function<Bytes(std::uint64_t offset, std::uint64_t length)> read;
  std::uint64_t stream_start = 0;
  std::uint64_t stream_length = 0;
};

// Bytes per piece of a streamed answer.
inline constexpr std::uint64_t STREAM_PIECE_SIZE = 65536;
// Bytes per piece of a share write's body, at most: a client's write (about
// a megabyte) is taken in one step of the transport and one write of the
// file, not sixteen.
inline constexpr std::uint64_t WRITE_PIECE_SIZE = 1 << 20;

// Ends a request with a status and an optional body text.
class HTTPError : public std::runtime_error {
 public:
  explicit HTTPError(unsigned code, std::string body = {})
      : std::runtime_error("HTTP " + std::to_string(code)), code_(code), body_(std::move(body)) {}
  unsigned code() const { return code_; }
  const std::string& body() const { return body_; }

 private:
  unsigned code_;
  std::string body_;
};

// A malformed, missing or extra X-Merva-Authorization header; its text is the 400 body.
class ClientSecretsException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The immutable uploads in progress and the upload secret of each share.
// Invariant: a writer is in both maps or in neither; a storage index entry
// exists only while it has at least one share.
class UploadsInProgress {
 public:
  void add_write_bucket(BytesView storage_index, unsigned share_number, Bytes upload_secret,
                        std::shared_ptr<BucketWriter> bucket);
  // HTTPError(401) when a secret is recorded for that share and differs.
  void validate_upload_secret(BytesView storage_index, unsigned share_number,
                              BytesView upload_secret) const;
  // Validates first (401), then the writer, or HTTPError(404).
  std::shared_ptr<BucketWriter> get_write_bucket(BytesView storage_index, unsigned share_number,
                                                 BytesView upload_secret) const;
  // Forgets the writer; one not recorded is ignored.
  void remove_write_bucket(const BucketWriter& bucket);
  std::size_t size() const { return bucket_writers_.size(); }

 private:
  struct StorageIndexUploads {
    std::map<unsigned, std::shared_ptr<BucketWriter>> shares;
    std::map<unsigned, Bytes> upload_secrets;
  };
  std::map<Bytes, StorageIndexUploads, BytesLess> uploads_;
  std::map<const BucketWriter*, std::pair<Bytes, unsigned>> bucket_writers_;
};

// The secrets of one request, by kind, exactly the route's kinds.
using RequestSecrets = std::map<Secrets, Bytes>;
// Parses the X-Merva-Authorization values against the route's required
// kinds; ClientSecretsException with the protocol's texts.
RequestSecrets extract_secrets(const std::vector<std::string>& header_values,
                               const std::vector<Secrets>& required);

class HTTPServer {
 public:
  // Limits of CBOR request bodies, bytes.
  static constexpr std::uint64_t ALLOCATE_BODY_LIMIT = 8192;
  static constexpr std::uint64_t ADVISORY_BODY_LIMIT = 32768;
  static constexpr std::uint64_t READ_TEST_WRITE_BODY_LIMIT = 281474976710656ULL;  // 2^48
  // Bodies larger than this are spooled to an unnamed file in the storage
  // directory as they arrive, and decoded from there.
  static constexpr std::uint64_t IN_MEMORY_BODY_SIZE = 1u << 20;
  static constexpr std::uint64_t SPOOL_PIECE_SIZE = 1u << 16;

  // Registers the forgetting of finished uploads with the storage server's
  // writer-close handlers.
  HTTPServer(util::EventLoop& loop, std::shared_ptr<StorageServer> storage_server, Bytes swissnum);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Answers one request; never fails (every failure becomes a status).
  // `body` stays valid until the result fires.
  Deferred<HttpResponse> handle(HttpRequest request, RequestBody& body);

  const UploadsInProgress& uploads() const { return *uploads_; }
  StorageServer& storage_server() const { return *storage_server_; }

  // One entry of the route table (defined in the .cpp).
  struct Route;

 private:
  Deferred<HttpResponse> dispatch(const Route& route, const HttpRequest& request,
                                  std::vector<std::string> params, RequestSecrets secrets,
                                  RequestBody& body);
  Deferred<Value> read_encoded(const HttpRequest& request, RequestBody& body, const Cddl& schema,
                               std::uint64_t max_size);

  Deferred<HttpResponse> allocate(const HttpRequest&, Bytes si, RequestSecrets, RequestBody&);
  Deferred<HttpResponse> write_share_data(const HttpRequest&, Bytes si, unsigned shnum,
                                          RequestSecrets, RequestBody&);
  HttpResponse abort_upload(Bytes si, unsigned shnum, const RequestSecrets&);
  HttpResponse read_share(const HttpRequest&, Bytes si, unsigned shnum, bool is_mutable);
  Deferred<HttpResponse> advise_corrupt(const HttpRequest&, Bytes si, unsigned shnum,
                                        bool is_mutable, RequestBody&);
  Deferred<HttpResponse> read_test_write(const HttpRequest&, Bytes si, RequestSecrets,
                                         RequestBody&);

  util::EventLoop& loop_;
  std::shared_ptr<StorageServer> storage_server_;
  Bytes swissnum_;
  std::string expected_authorization_;
  // Shared with the close handler registered at the storage server, which
  // may outlive this object.
  std::shared_ptr<UploadsInProgress> uploads_;
};

}  // namespace merva::storage
