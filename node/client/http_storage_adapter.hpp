// The HTTPS storage adapter: the IStorageServer shape of the RPC adapter
// (storage_adapters.hpp) carried out with the HTTPS storage client.
//
// `_HTTPStorageServer` does each storage operation with one client; its
// bucket writers and readers are local objects that callers reach through
// `_FakeRemoteReference`, with the operation names, argument checks and
// failure kinds of the RPC protocol's `RIBucketWriter` and `RIBucketReader`:
// an unexpected HTTP status becomes the RPC layer's remote-exception failure
// carrying (status code, message, body), so callers that tell server-side
// errors from lost connections treat both protocols alike.
//
// Where this differs from a plain translation, on purpose:
//   - `_HTTPBucketWriter::close()` waits for the writes in flight (at most
//     CLOSE_TIMEOUT seconds) and then fails, naming the share, unless the
//     server reported the share complete: a close never hangs and never
//     passes off an incomplete share as stored.
//   - `_HTTPBucketWriter` has one write on the wire at a time and sends the
//     next once it is answered: the client's pooled connections would carry
//     two at once side by side, and the server could take them out of order.
//   - `slot_readv` leaves a requested share that the server lacks out of
//     its answer, as the RPC server does, instead of failing the whole read.
//
// Made by the HTTPS server object (http_storage_server.hpp). Loop-thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/rpc/schema.hpp"
#include "node/storage/http_client.hpp"
#include "node/util/eventloop.hpp"

namespace merva::client {

// A local object that answers operations of a remote interface.
class LocalRemoteObject {
 public:
  virtual ~LocalRemoteObject() = default;
  virtual const rpc::RemoteInterface& remote_interface() const = 0;
  // Runs `operation`, whose arguments already fit the interface.
  virtual Deferred<Value> invoke(std::string_view operation, std::vector<Value>& args) = 0;
};

// `callRemote` over a local object: the call is checked against the
// object's interface (Violation, as the RPC layer would), and a
// ClientException of the object becomes a RemoteException whose type name
// is "ClientException" and whose arguments are (code, message, body).
class _FakeRemoteReference final : public IRemoteReference {
 public:
  explicit _FakeRemoteReference(std::shared_ptr<LocalRemoteObject> local_object)
      : local_object_(std::move(local_object)) {}
  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override;
  const std::shared_ptr<LocalRemoteObject>& local_object() const { return local_object_; }

 private:
  std::shared_ptr<LocalRemoteObject> local_object_;
};

// The RemoteException that stands for a ClientException of the HTTPS client.
std::exception_ptr as_remote_failure(const storage::ClientException& e);

// One share being uploaded (RIBucketWriter: write, close, abort).
class _HTTPBucketWriter final : public LocalRemoteObject,
                                public std::enable_shared_from_this<_HTTPBucketWriter> {
 public:
  // Seconds close() waits for the writes still in flight.
  static constexpr double CLOSE_TIMEOUT = 60;

  _HTTPBucketWriter(util::EventLoop& loop, std::shared_ptr<storage::StorageClient> client,
                    Bytes storage_index, ShareNumber share_number, Bytes upload_secret);

  const rpc::RemoteInterface& remote_interface() const override;
  Deferred<Value> invoke(std::string_view operation, std::vector<Value>& args) override;

  // Sent once the writes before it are answered; after a failed one, fails
  // with its failure unsent.
  Deferred<void> write(std::uint64_t offset, WriteData data);
  // Succeeds once the server has reported the share complete; fails when the
  // writes in flight end (or CLOSE_TIMEOUT passes) without that report.
  Deferred<void> close();
  // Drops the writes not sent yet.
  Deferred<void> abort();

  const Bytes& upload_secret() const { return upload_secret_; }
  // The server reported the share complete.
  bool finished() const { return finished_; }

 private:
  // A write waiting for the one on the wire.
  struct Queued {
    std::uint64_t offset;
    WriteData data;
    Deferred<void> done;
  };
  Deferred<void> send(std::uint64_t offset, WriteData data);
  Deferred<void> writes_settled();
  void write_settled(std::exception_ptr failure);
  // Fails the writes not sent with `why`.
  void drop_queued(std::exception_ptr why);
  std::string describe() const;

  util::EventLoop& loop_;
  storage::StorageClientImmutables client_;
  Bytes storage_index_;
  ShareNumber share_number_;
  Bytes upload_secret_;
  bool finished_ = false;
  std::size_t in_flight_ = 0;  // the writes sent or queued, not answered
  bool sending_ = false;       // a write is on the wire
  std::deque<Queued> queued_;
  std::exception_ptr failure_;  // of the first write that failed
  std::vector<Deferred<void>> settled_waiters_;
};

// One stored immutable share (RIBucketReader: read, advise_corrupt_share).
class _HTTPBucketReader final : public LocalRemoteObject {
 public:
  _HTTPBucketReader(std::shared_ptr<storage::StorageClient> client, Bytes storage_index,
                    ShareNumber share_number);

  const rpc::RemoteInterface& remote_interface() const override;
  Deferred<Value> invoke(std::string_view operation, std::vector<Value>& args) override;

  Deferred<Bytes> read(std::uint64_t offset, std::uint64_t length);
  Deferred<void> advise_corrupt_share(Bytes reason);

 private:
  std::shared_ptr<storage::StorageClient> client_;
  storage::StorageClientImmutables immutables_;
  Bytes storage_index_;
  ShareNumber share_number_;
};

class _HTTPStorageServer final : public IStorageServer {
 public:
  _HTTPStorageServer(util::EventLoop& loop, std::shared_ptr<storage::StorageClient> client);
  static std::shared_ptr<_HTTPStorageServer> from_http_client(
      util::EventLoop& loop, std::shared_ptr<storage::StorageClient> client) {
    return std::make_shared<_HTTPStorageServer>(loop, std::move(client));
  }
  const std::shared_ptr<storage::StorageClient>& http_client() const { return client_; }

  Deferred<VersionMessage> get_version() override;
  // A fresh 20-byte upload secret per call; the canary is not used.
  Deferred<AllocateBucketsResult> allocate_buckets(BytesView storage_index, BytesView renew_secret,
                                                   BytesView cancel_secret,
                                                   const std::set<ShareNumber>& sharenums,
                                                   std::uint64_t allocated_size,
                                                   std::shared_ptr<Interface> canary) override;
  // No shares of that storage index (404) counts as success.
  Deferred<void> add_lease(BytesView storage_index, BytesView renew_secret,
                           BytesView cancel_secret) override;
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
      BytesView storage_index) override;
  // All reads run at once, with the share list fetched beside them; shares
  // the server does not list are left out of the answer.
  Deferred<ReadData> slot_readv(BytesView storage_index, const std::vector<ShareNumber>& shares,
                                const ReadVector& readv) override;
  // A refused write enabler (401) fails as a RemoteException with the text
  // "Unauthorized write, possibly you passed the wrong write enabler?".
  Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(
      BytesView storage_index, const SlotSecrets& secrets,
      const TestAndWriteVectorsForShares& tw_vectors, const ReadVector& r_vector) override;
  // "immutable" or "mutable" (else "Unknown share type"); a share the server
  // lacks (404) is dropped silently, as over RPC.
  Deferred<void> advise_corrupt_share(BytesView share_type, BytesView storage_index,
                                      ShareNumber shnum, BytesView reason) override;

 private:
  util::EventLoop& loop_;
  std::shared_ptr<storage::StorageClient> client_;
};

// A reason as text: UTF-8 kept, every undecodable byte written as \xNN.
std::string reason_text(BytesView reason);

}  // namespace merva::client
