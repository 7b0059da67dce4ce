// Test stand-ins for the remote side of share uploads: in-memory bucket
// writers and readers called like remote objects, and a server with a name
// and an id. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/value.hpp"

namespace merva::immutable::testing {

// The failure of a remote call to a bucket that was told to fail.
class LostConnection : public std::runtime_error {
 public:
  LostConnection() : std::runtime_error("connection lost") {}
};

// An `RIBucketWriter` in memory: "write" must continue where the data ends.
class MemoryBucketWriter : public IRemoteReference {
 public:
  Bytes data;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;  // (offset, length)
  bool closed = false;
  bool aborted = false;
  std::size_t aborts = 0;
  // Every write from this one on fails (0: the first).
  std::optional<std::size_t> fail_from_write;
  // Keep nothing (benchmarks of big files).
  bool discard = false;

  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    if (operation == "write") {
      if (fail_from_write && writes.size() >= *fail_from_write) {
        writes.emplace_back(0, 0);
        return fail<Value>(LostConnection());
      }
      const std::uint64_t offset = args.at(0).as_uint64();
      const Value& value = args.at(1);
      writes.emplace_back(offset, value.size());
      if (discard) return succeed(Value());
      const Bytes bytes = value.is_sourced() ? value.as_sourced().read() : value.as_bytes();
      if (offset != data.size()) throw std::logic_error("write out of order");
      append(data, bytes);
      return succeed(Value());
    }
    if (operation == "close") {
      closed = true;
      return succeed(Value());
    }
    if (operation == "abort") {
      aborted = true;
      ++aborts;
      return succeed(Value());
    }
    throw std::logic_error("MemoryBucketWriter: no operation " + std::string(operation));
  }
};

// An `RIBucketReader` over share data held elsewhere.
class MemoryBucketReader : public IRemoteReference {
 public:
  explicit MemoryBucketReader(Bytes share) : data(std::move(share)) {}
  Bytes data;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    if (operation != "read")
      throw std::logic_error("MemoryBucketReader: " + std::string(operation));
    const std::uint64_t offset = args.at(0).as_uint64();
    const std::uint64_t length = args.at(1).as_uint64();
    reads.emplace_back(offset, length);
    if (offset >= data.size()) return succeed(Value(Bytes()));
    const std::uint64_t n = std::min<std::uint64_t>(length, data.size() - offset);
    return succeed(Value(Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                               data.begin() + static_cast<std::ptrdiff_t>(offset + n))));
  }
};

class NamedServer final : public IServer {
 public:
  NamedServer(std::string name, Bytes id) : name_(std::move(name)), id_(std::move(id)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }
  Bytes get_serverid() const override { return id_; }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return nullptr; }
  Bytes get_lease_seed() const override { return {}; }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }

 private:
  std::string name_;
  Bytes id_;
};

}  // namespace merva::immutable::testing
