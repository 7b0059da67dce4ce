// Test support for the checker and the repairer: uploading a file through
// the real CHK uploader, reading and damaging stored share data, servers
// that hold shares in memory, and a wrapper that makes any server misbehave
// (hang a query or every read, fail add_lease in a chosen way, report share
// numbers it does not hold).
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/client/secret_holder.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/chk_uploader.hpp"
#include "node/immutable/layout.hpp"
#include "node/immutable/upload.hpp"
#include "node/rpc/remote.hpp"
#include "node/storage/http_client.hpp"
#include "node/storage/immutable.hpp"
#include "node/util/eventloop.hpp"

namespace merva::immutable::checker_testing {

inline Bytes pattern(std::uint64_t size, std::uint32_t seed = 7) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

inline std::shared_ptr<client::SecretHolder> secrets() {
  return std::make_shared<client::SecretHolder>(Bytes(32, 0x11), Bytes(32, 0x22));
}

struct UploadedFile {
  Bytes plaintext;
  std::shared_ptr<const CHKFileURI> readcap;
  std::shared_ptr<const CHKFileVerifierURI> verifycap;
  std::shared_ptr<UploadResults> results;
};

// Uploads `plaintext` (3-of-10 unless told otherwise) with the CHK uploader.
inline UploadedFile upload_file(util::EventLoop& loop, std::shared_ptr<IStorageBroker> broker,
                                std::shared_ptr<client::SecretHolder> secret_holder,
                                Bytes plaintext, std::uint64_t max_segment_size = 4096,
                                DefaultEncodingParameters params = {3, 7, 10, 0},
                                double max_seconds = 60) {
  params.max_segment_size = max_segment_size;
  auto data = std::make_shared<Data>(plaintext, Bytes(32, 0x33));
  data->set_default_encoding_parameters(params);
  auto key_d = data->get_encryption_key();
  loop.run_until(key_d, max_seconds);
  const Bytes key = key_d.value();
  CHKUploader uploader(std::move(broker), std::move(secret_holder), &loop);
  auto d = uploader.start(std::make_shared<EncryptAnUploadable>(data));
  loop.run_until(d, max_seconds);
  UploadedFile file;
  file.plaintext = std::move(plaintext);
  file.results = d.value();
  file.readcap = std::make_shared<CHKFileURI>(key, *file.results->fields().uri_extension_hash,
                                              params.k, params.n, file.plaintext.size());
  file.verifycap = file.readcap->verify_cap();
  return file;
}

// The share data of a stored share file (its container stripped).
inline Bytes share_data(const std::filesystem::path& path) {
  storage::ShareFile share(path.string());
  return share.read_share_data(0, share.get_length());
}

inline void write_share_data(const std::filesystem::path& path, std::uint64_t offset,
                             BytesView data) {
  storage::ShareFile share(path.string());
  share.write_share_data(offset, data);
}

// Where the regions of share data lie.
inline ShareOffsets offsets_of(BytesView share) {
  ReadBucketProxy parser(nullptr, nullptr, Bytes(16));
  return parser._parse_offsets(share);
}

// A bucket reader over share data held in memory.
class MemoryBucket final : public IRemoteReference {
 public:
  explicit MemoryBucket(Bytes data) : data_(std::move(data)) {}
  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    if (operation != "read") return fail<Value>(std::logic_error("no such operation"));
    const std::uint64_t offset = args.at(0).as_uint64();
    const std::uint64_t length = args.at(1).as_uint64();
    if (offset >= data_.size()) return succeed(Value(Bytes{}));
    const std::uint64_t n = std::min<std::uint64_t>(length, data_.size() - offset);
    return succeed(Value(Bytes(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                               data_.begin() + static_cast<std::ptrdiff_t>(offset + n))));
  }

 private:
  Bytes data_;
};

// How a misbehaving server answers add_lease.
enum class LeaseFault {
  none,          // as the real server does
  hang,          // never answers
  lost,          // the connection is lost
  remote_index,  // the server raises an index error (it holds nothing)
  remote_other,  // the server raises anything else
  http_404,      // HTTPS: not found
  http_500,      // HTTPS: server error
  local,         // a failure on our side of the call
};

struct Faults {
  bool hang_get_buckets = false;
  bool hang_reads = false;
  LeaseFault lease = LeaseFault::none;
  // Buckets reported on top of the real ones.
  std::map<ShareNumber, std::shared_ptr<IRemoteReference>> extra_buckets;
  int add_lease_calls = 0;
};

class HungBucket final : public IRemoteReference {
 public:
  Deferred<Value> call_remote(std::string_view, std::vector<Value>) override {
    return Deferred<Value>();
  }
};

// The storage server of `inner`, with `faults` applied (null: a server that
// holds nothing and answers every query with no buckets).
class FaultyStorage final : public IStorageServer {
 public:
  FaultyStorage(std::shared_ptr<IStorageServer> inner, std::shared_ptr<Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  Deferred<VersionMessage> get_version() override { return inner_->get_version(); }
  Deferred<AllocateBucketsResult> allocate_buckets(BytesView si, BytesView renew, BytesView cancel,
                                                   const std::set<ShareNumber>& sharenums,
                                                   std::uint64_t allocated_size,
                                                   std::shared_ptr<Interface> canary) override {
    return inner_->allocate_buckets(si, renew, cancel, sharenums, allocated_size,
                                    std::move(canary));
  }
  Deferred<void> add_lease(BytesView si, BytesView renew, BytesView cancel) override {
    ++faults_->add_lease_calls;
    switch (faults_->lease) {
      case LeaseFault::none:
        return inner_ ? inner_->add_lease(si, renew, cancel) : succeed();
      case LeaseFault::hang:
        return Deferred<void>();
      case LeaseFault::lost:
        return fail<void>(rpc::DeadReferenceError("connection lost"));
      case LeaseFault::remote_index:
        return fail<void>(rpc::RemoteException("IndexError", "no such storage index", Value()));
      case LeaseFault::remote_other:
        return fail<void>(rpc::RemoteException("ValueError", "lease table is full", Value()));
      case LeaseFault::http_404:
        return fail<void>(storage::ClientException(404));
      case LeaseFault::http_500:
        return fail<void>(storage::ClientException(500));
      case LeaseFault::local:
        return fail<void>(std::invalid_argument("bad lease secret"));
    }
    return succeed();
  }
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
      BytesView si) override {
    using Readers = std::map<ShareNumber, std::shared_ptr<IRemoteReference>>;
    if (faults_->hang_get_buckets) return Deferred<Readers>();
    auto faults = faults_;
    Deferred<Readers> real = inner_ ? inner_->get_buckets(si) : succeed(Readers{});
    return real.then([faults](Readers readers) {
      for (const auto& [shnum, bucket] : faults->extra_buckets) readers[shnum] = bucket;
      if (faults->hang_reads) {
        for (auto& [shnum, bucket] : readers) bucket = std::make_shared<HungBucket>();
      }
      return readers;
    });
  }
  Deferred<ReadData> slot_readv(BytesView si, const std::vector<ShareNumber>& shares,
                                const ReadVector& readv) override {
    return inner_->slot_readv(si, shares, readv);
  }
  Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(
      BytesView si, const SlotSecrets& secrets, const TestAndWriteVectorsForShares& tw,
      const ReadVector& r) override {
    return inner_->slot_testv_and_readv_and_writev(si, secrets, tw, r);
  }
  Deferred<void> advise_corrupt_share(BytesView type, BytesView si, ShareNumber shnum,
                                      BytesView reason) override {
    return inner_ ? inner_->advise_corrupt_share(type, si, shnum, reason) : succeed();
  }

 private:
  std::shared_ptr<IStorageServer> inner_;
  std::shared_ptr<Faults> faults_;
};

// A server object around `inner` (null: a server of its own that holds
// nothing) whose storage server misbehaves as `faults` say.
class FaultyServer final : public IServer {
 public:
  FaultyServer(std::string name, std::shared_ptr<IServer> inner,
               std::shared_ptr<Faults> faults = std::make_shared<Faults>())
      : faults(std::move(faults)),
        name_(std::move(name)),
        inner_(std::move(inner)),
        storage_(std::make_shared<FaultyStorage>(inner_ ? inner_->get_storage_server() : nullptr,
                                                 this->faults)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }
  Bytes get_serverid() const override { return inner_ ? inner_->get_serverid() : to_bytes(name_); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return storage_; }
  Bytes get_lease_seed() const override { return get_serverid(); }
  std::optional<VersionMessage> get_version() const override {
    return inner_ ? inner_->get_version() : std::nullopt;
  }

  std::shared_ptr<Faults> faults;

 private:
  std::string name_;
  std::shared_ptr<IServer> inner_;
  std::shared_ptr<FaultyStorage> storage_;
};

}  // namespace merva::immutable::checker_testing
