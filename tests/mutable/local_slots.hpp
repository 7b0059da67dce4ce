// One storage server of node/storage in a temporary directory, called in
// process through the mutable half of IStorageServer, with a record of the
// reads it was sent. For the unit tests of the share writers and the reader;
// the grid tests use real processes.
//
// Loop thread only; the test owns the loop.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/storage/server.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_::testing {

class LocalSlots final : public IStorageServer {
 public:
  LocalSlots() : server_(std::make_shared<storage::StorageServer>(dir_.path(), Bytes(20, 'n'))) {}

  // Every read vector sent, in order.
  std::vector<ReadVector> reads;

  Deferred<VersionMessage> get_version() override { return succeed(server_->get_version()); }
  Deferred<AllocateBucketsResult> allocate_buckets(BytesView, BytesView, BytesView,
                                                   const std::set<ShareNumber>&, std::uint64_t,
                                                   std::shared_ptr<Interface>) override {
    return fail<AllocateBucketsResult>(std::logic_error("mutable tests use slots only"));
  }
  Deferred<void> add_lease(BytesView si, BytesView renew, BytesView cancel) override {
    server_->add_lease(si, renew, cancel);
    return succeed();
  }
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
      BytesView) override {
    return fail<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>>(
        std::logic_error("mutable tests use slots only"));
  }
  Deferred<ReadData> slot_readv(BytesView si, const std::vector<ShareNumber>& shares,
                                const ReadVector& readv) override {
    reads.push_back(readv);
    try {
      std::vector<std::int64_t> wanted(shares.begin(), shares.end());
      ReadData out;
      for (auto& [shnum, data] : server_->slot_readv(si, wanted, readv)) out[shnum] = data;
      return succeed(std::move(out));
    } catch (...) {
      return fail<ReadData>(std::current_exception());
    }
  }
  Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(
      BytesView si, const SlotSecrets& secrets, const TestAndWriteVectorsForShares& tw,
      const ReadVector& readv) override {
    try {
      std::map<std::int64_t, storage::SlotTestAndWriteVectors> vectors;
      for (const auto& [shnum, v] : tw) {
        storage::SlotTestAndWriteVectors out{{}, {}, v.new_length};
        for (const auto& [offset, data] : v.write) out.write.emplace_back(offset, data.read());
        for (const auto& t : v.test)
          out.test.push_back({t.offset, t.length, to_bytes("eq"), t.specimen});
        vectors[shnum] = std::move(out);
      }
      auto [written, read] = server_->slot_testv_and_readv_and_writev(si, secrets, vectors, readv);
      TestAndWriteResult result{written, {}};
      for (auto& [shnum, data] : read) result.read_data[shnum] = data;
      return succeed(std::move(result));
    } catch (...) {
      return fail<TestAndWriteResult>(std::current_exception());
    }
  }
  Deferred<void> advise_corrupt_share(BytesView, BytesView, ShareNumber, BytesView) override {
    return succeed();
  }

 private:
  tests::TempDir dir_;
  std::shared_ptr<storage::StorageServer> server_;
};

}  // namespace merva::mutable_::testing
