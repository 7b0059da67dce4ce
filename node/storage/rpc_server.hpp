// The storage server on the RPC protocol: `RpcStorageServer` serves
// `RIStorageServer` for one StorageServer, and hands out one `RpcBucketWriter`
// (`RIBucketWriter`) per share being uploaded and one `RpcBucketReader`
// (`RIBucketReader`) per stored share.
//
// The RPC layer checks every call against the interface's schemas before it
// reaches these objects, and returns their results or exceptions to the
// caller; nothing here catches the storage server's errors. Besides
// forwarding, this layer ties an upload to its caller's connection: every
// writer made by `allocate_buckets` is watched through the caller's canary
// and aborted (its incoming file deleted) when that connection is lost
// before the writer closes.
//
// Made by the client node when storage is enabled and registered with the
// main tub (its FURL goes to private/storage.furl). Loop-thread only; the
// disconnect notifications arrive on the same loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "node/rpc/remote.hpp"
#include "node/storage/immutable.hpp"
#include "node/storage/server.hpp"

namespace merva::storage {

class RpcBucketWriter final : public rpc::Referenceable {
 public:
  explicit RpcBucketWriter(std::shared_ptr<BucketWriter> writer);
  const std::shared_ptr<BucketWriter>& writer() const { return writer_; }

 private:
  std::shared_ptr<BucketWriter> writer_;
};

class RpcBucketReader final : public rpc::Referenceable {
 public:
  explicit RpcBucketReader(std::shared_ptr<BucketReader> reader);

 private:
  std::shared_ptr<BucketReader> reader_;
};

class RpcStorageServer final : public rpc::Referenceable {
 public:
  // Registers the close handler that ends the watch of a writer.
  explicit RpcStorageServer(std::shared_ptr<StorageServer> server);
  ~RpcStorageServer() override;

  const std::shared_ptr<StorageServer>& storage_server() const { return server_; }
  // Writers made through this object that are still open and watched.
  std::size_t watched_count() const { return watched_->size(); }

 private:
  // The caller's canary and the marker of its disconnect notification.
  struct Watch {
    std::shared_ptr<rpc::RemoteReference> canary;
    std::uint64_t marker = 0;
  };
  // Shared with the close handler, which outlives this object inside the
  // storage server: it holds the map weakly. Keyed by writer: the server
  // keeps each writer alive until it closes or aborts, which ends the watch.
  using Watched = std::map<const BucketWriter*, Watch>;

  Deferred<rpc::Payload> allocate_buckets(rpc::Payload& args);

  std::shared_ptr<StorageServer> server_;
  std::shared_ptr<Watched> watched_ = std::make_shared<Watched>();
};

}  // namespace merva::storage
