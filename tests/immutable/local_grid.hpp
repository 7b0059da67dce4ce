// A grid in one process for upload tests: storage servers (node/storage) in
// temporary directories, each behind an IStorageServer adapter that calls it
// directly, server objects with the facts selection needs, and a broker that
// orders them by the permuted hash of the storage index. A server can be made
// to hang (its calls never complete) or to fail.
//
// Loop thread only; the test owns the loop (test clock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/immutable/server_selection.hpp"
#include "node/storage/immutable.hpp"
#include "node/storage/server.hpp"
#include "node/util/hashutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable::testing {

// Makes a storage bucket writer callable like a remote one. Each call runs at once and returns a
// Deferred that has already fired. Whatever is thrown on the way, be it by the bucket, a missing
// argument or an unknown operation, is caught and handed back as a failed Deferred, so callers
// meet errors where a remote call would report them.
class LocalBucketWriter final : public IRemoteReference {
 public:
  explicit LocalBucketWriter(std::shared_ptr<storage::BucketWriter> bw) : bw_(std::move(bw)) {}
  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    try {
      if (operation == "write") {
        // As a server in this process takes the data a writer sends.
        const Value& data = args.at(1);
        bw_->write(args.at(0).as_uint64(),
                   data.is_sourced() ? data.as_sourced().read() : data.as_bytes());
      } else if (operation == "close") {
        bw_->close();
      } else if (operation == "abort") {
        bw_->abort();
      } else {
        throw std::logic_error("no operation " + std::string(operation));
      }
      return succeed(Value());
    } catch (...) {
      return fail<Value>(std::current_exception());
    }
  }

 private:
  std::shared_ptr<storage::BucketWriter> bw_;
};

// The reading side: args are offset and length, and the answer is ready when the call returns.
// Operations other than "read" give a failed Deferred.
class LocalBucketReader final : public IRemoteReference {
 public:
  explicit LocalBucketReader(std::shared_ptr<storage::BucketReader> br) : br_(std::move(br)) {}
  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    if (operation != "read") return fail<Value>(std::logic_error("no such operation"));
    return succeed(Value(br_->read(args.at(0).as_uint64(), args.at(1).as_uint64())));
  }

 private:
  std::shared_ptr<storage::BucketReader> br_;
};

// hold: allocations are made at once but answered only by release_held().
enum class Mode { normal, hang, fail, hold };

// The immutable operations of a storage server, called in process.
class LocalStorageServer final : public IStorageServer {
 public:
  explicit LocalStorageServer(std::shared_ptr<storage::StorageServer> ss) : ss_(std::move(ss)) {}
  // Looked at anew on each call, so a test may switch it at any point. Only allocate_buckets and
  // get_buckets heed it; version, lease and corruption calls answer as usual in every mode.
  Mode mode = Mode::normal;
  // Counts the calls that hang or fail too, as it is raised before the mode is looked at.
  std::uint64_t allocate_calls = 0;

  Deferred<VersionMessage> get_version() override { return succeed(ss_->get_version()); }
  Deferred<AllocateBucketsResult> allocate_buckets(BytesView si, BytesView renew, BytesView cancel,
                                                   const std::set<ShareNumber>& sharenums,
                                                   std::uint64_t allocated_size,
                                                   std::shared_ptr<Interface>) override {
    ++allocate_calls;
    // Must come before the storage server is touched: a server that hangs or fails then holds no
    // bucket and leaves nothing under incoming/.
    if (auto d = misbehave<AllocateBucketsResult>()) return *d;
    std::set<std::int64_t> wanted(sharenums.begin(), sharenums.end());
    auto answer = ss_->allocate_buckets(si, renew, cancel, wanted, allocated_size);
    AllocateBucketsResult out;
    out.alreadygot.insert(answer.alreadygot.begin(), answer.alreadygot.end());
    // Only shares that got a new bucket are given a writer; those the server already had travel in
    // alreadygot.
    for (auto& [shnum, bw] : answer.allocated) {
      out.allocated[shnum] = std::make_shared<LocalBucketWriter>(bw);
    }
    // The buckets exist in the storage server by now and only the answer is kept back. The
    // Deferred is both stored and returned, so release_held() fires the one the caller is waiting
    // on.
    if (mode == Mode::hold) {
      Deferred<AllocateBucketsResult> later;
      held_.emplace_back(later, std::move(out));
      return later;
    }
    return succeed(std::move(out));
  }
  // Delivers the allocation answers kept back in hold mode.
  void release_held() {
    // The list is taken out first, since a callback may lead to another held allocation, which
    // would otherwise grow the vector while it is being walked. Such a new entry waits for the
    // next release.
    auto held = std::move(held_);
    held_.clear();
    for (auto& [d, answer] : held) d.callback(std::move(answer));
  }
  Deferred<void> add_lease(BytesView si, BytesView renew, BytesView cancel) override {
    ss_->add_lease(si, renew, cancel);
    return succeed();
  }
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
      BytesView si) override {
    using Readers = std::map<ShareNumber, std::shared_ptr<IRemoteReference>>;
    // Hold mode passes through here, so existence queries are answered even while allocations are
    // kept back.
    if (auto d = misbehave<Readers>()) return *d;
    Readers out;
    for (auto& [shnum, br] : ss_->get_buckets(si)) {
      out[shnum] = std::make_shared<LocalBucketReader>(br);
    }
    return succeed(std::move(out));
  }
  Deferred<ReadData> slot_readv(BytesView, const std::vector<ShareNumber>&,
                                const ReadVector&) override {
    return fail<ReadData>(std::logic_error("not used by immutable uploads"));
  }
  Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(BytesView, const SlotSecrets&,
                                                               const TestAndWriteVectorsForShares&,
                                                               const ReadVector&) override {
    return fail<TestAndWriteResult>(std::logic_error("not used by immutable uploads"));
  }
  Deferred<void> advise_corrupt_share(BytesView, BytesView, ShareNumber, BytesView) override {
    return succeed();
  }

 private:
  // Gives the Deferred to return in place of an answer, or nullopt when the call should go ahead,
  // which covers both normal and hold. In hang mode nobody keeps the other end, so the caller gets
  // on only by its own time-out.
  template <class T>
  std::optional<Deferred<T>> misbehave() {
    if (mode == Mode::hang) return Deferred<T>();  // never fires
    if (mode == Mode::fail) return fail<T>(std::runtime_error("server broke"));
    return std::nullopt;
  }
  std::shared_ptr<storage::StorageServer> ss_;
  // Unfired Deferreds with their answers. The answers own the bucket writers until they are
  // released.
  std::vector<std::pair<Deferred<AllocateBucketsResult>, AllocateBucketsResult>> held_;
};

// Server object over one storage server. The adapter and ss_ share that server, so a test can
// plant or inspect shares through storage() while the selection works through the adapter, and
// each sees what the other did. The id doubles as the lease seed.
class LocalServer final : public IServer {
 public:
  LocalServer(std::string name, Bytes id, std::shared_ptr<storage::StorageServer> ss)
      : name_(std::move(name)),
        id_(std::move(id)),
        ss_(ss),
        adapter_(std::make_shared<LocalStorageServer>(ss)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }
  Bytes get_serverid() const override { return id_; }
  // There is no connection to wait for; the callback is dropped without being called.
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return adapter_; }
  Bytes get_lease_seed() const override { return id_; }
  std::optional<Value> get_version() const override { return ss_->get_version(); }

  LocalStorageServer& adapter() { return *adapter_; }
  storage::StorageServer& storage() { return *ss_; }

 private:
  std::string name_;
  Bytes id_;
  std::shared_ptr<storage::StorageServer> ss_;
  std::shared_ptr<LocalStorageServer> adapter_;
};

// Answers from the servers vector at the time of each call, so a server added later takes part in
// the next query.
class LocalBroker final : public IStorageBroker {
 public:
  std::vector<std::shared_ptr<LocalServer>> servers;

  std::vector<std::shared_ptr<IServer>> get_servers_for_psi(BytesView psi) const override {
    // Sorts a copy: the vector itself must keep the order of adding, because LocalGrid finds
    // servers by their index in it.
    std::vector<std::shared_ptr<IServer>> out(servers.begin(), servers.end());
    // The order depends only on the storage index and the server ids, so a test sees the same
    // order in every run. Servers with equal hashes stay in the order of adding.
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      return util::permute_server_hash(psi, a->get_serverid()) <
             util::permute_server_hash(psi, b->get_serverid());
    });
    return out;
  }
  // A hanging or failing server still counts as connected; a selection finds out only by asking
  // it.
  ServerSet get_connected_servers() const override { return {servers.begin(), servers.end()}; }
  ServerSet get_known_servers() const override { return {servers.begin(), servers.end()}; }
  std::set<Bytes> get_all_serverids() const override {
    std::set<Bytes> out;
    for (const auto& s : servers) out.insert(s->get_serverid());
    return out;
  }
  std::optional<std::string> get_nickname_for_serverid(BytesView) const override {
    return std::nullopt;
  }
};

// `count` storage servers in subdirectories of one temporary directory.
class LocalGrid {
 public:
  explicit LocalGrid(std::size_t count, storage::StorageServerOptions options = {})
      : broker(std::make_shared<LocalBroker>()) {
    for (std::size_t i = 0; i < count; ++i) add_server(options);
  }
  // Runs before the members are destroyed, so every service is stopped while its directory is
  // still there.
  ~LocalGrid() {
    for (auto& s : broker->servers) (void)s->storage().stop_service();
  }

  // Takes its own options, so that a test can add, say, a full server to a grid of roomy ones.
  std::shared_ptr<LocalServer> add_server(storage::StorageServerOptions options = {}) {
    // The index makes both name and id: server 0 is "server0" with twenty bytes of 0x10, server 9
    // has twenty of 0x19. The cast wraps, so ids are distinct for the first 256 servers only.
    const std::size_t i = broker->servers.size();
    Bytes id(20, static_cast<std::uint8_t>(0x10 + i));
    std::string dir = root / ("server" + std::to_string(i));
    auto ss = std::make_shared<storage::StorageServer>(dir, id, options);
    auto server = std::make_shared<LocalServer>("server" + std::to_string(i), id, ss);
    broker->servers.push_back(server);
    return server;
  }
  // An index past the end throws instead of reading beyond the vector.
  LocalServer& server(std::size_t i) { return *broker->servers.at(i); }

  // Share files of `si` on server i, and everything left under its incoming/.
  std::set<ShareNumber> shares_on(std::size_t i, BytesView si) {
    std::set<ShareNumber> out;
    for (const auto& [shnum, path] : server(i).storage().get_shares(si)) out.insert(shnum);
    return out;
  }
  std::size_t incoming_entries(std::size_t i) {
    std::size_t n = 0;
    const std::string dir = server(i).storage().incomingdir();
    // The recursive iterator would throw on a missing directory, and a server without one has
    // nothing incoming.
    if (!std::filesystem::exists(dir)) return 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      // Directories left empty are not counted, only files of unfinished shares.
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  // Declared before broker and so destroyed after it: the grid lets go of its servers before their
  // directory goes.
  tests::TempDir root;
  std::shared_ptr<LocalBroker> broker;
};

}  // namespace merva::immutable::testing
