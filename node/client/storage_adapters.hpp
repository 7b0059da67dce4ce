// The storage server adapters: one IStorageServer shape over both storage
// protocols. `_StorageServer` forwards each operation to the server's
// storage object over RPC, reading the server object's current reference
// anew on every call so that it survives reconnections. Its calls are
// checked against RIStorageServer (and the buckets' interfaces) before they
// leave, as the server checks them on arrival. The HTTPS adapter is in
// http_storage_adapter.hpp.
//
// `RpcRemoteReference` lets callers use RPC bucket writers and readers
// through IRemoteReference, the calling convention both protocols share.
//
// Loop-thread only.
#pragma once

#include <functional>
#include <memory>

#include "node/core/storage_interfaces.hpp"
#include "node/rpc/remote.hpp"

namespace merva::client {

// IRemoteReference over a reference of the RPC layer.
class RpcRemoteReference final : public IRemoteReference {
 public:
  explicit RpcRemoteReference(std::shared_ptr<rpc::RemoteReference> ref) : ref_(std::move(ref)) {}
  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override;
  const std::shared_ptr<rpc::RemoteReference>& reference() const { return ref_; }

 private:
  std::shared_ptr<rpc::RemoteReference> ref_;
};

class _StorageServer final : public IStorageServer {
 public:
  using GetRref = std::function<std::shared_ptr<rpc::RemoteReference>()>;
  explicit _StorageServer(GetRref get_rref);

  Deferred<VersionMessage> get_version() override;
  Deferred<AllocateBucketsResult> allocate_buckets(BytesView storage_index, BytesView renew_secret,
                                                   BytesView cancel_secret,
                                                   const std::set<ShareNumber>& sharenums,
                                                   std::uint64_t allocated_size,
                                                   std::shared_ptr<Interface> canary) override;
  Deferred<void> add_lease(BytesView storage_index, BytesView renew_secret,
                           BytesView cancel_secret) override;
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
      BytesView storage_index) override;
  Deferred<ReadData> slot_readv(BytesView storage_index, const std::vector<ShareNumber>& shares,
                                const ReadVector& readv) override;
  Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(
      BytesView storage_index, const SlotSecrets& secrets,
      const TestAndWriteVectorsForShares& tw_vectors, const ReadVector& r_vector) override;
  Deferred<void> advise_corrupt_share(BytesView share_type, BytesView storage_index,
                                      ShareNumber shnum, BytesView reason) override;

 private:
  // The current reference; DeadReferenceError when there is none.
  std::shared_ptr<rpc::RemoteReference> rref() const;
  GetRref get_rref_;
};

// Read data of an answer: share number -> list of byte strings.
ReadData read_data_from_value(const Value& value);

}  // namespace merva::client
