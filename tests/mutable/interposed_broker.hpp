// The grid's servers behind a broker that lets a test step in between a
// node and the real storage node processes: an action runs just before a
// read of named shares is sent (a retrieve reads so; a map update asks for
// every share with an empty list), which is how a test changes the stored
// shares between a map update and the retrieve that follows it. Reads only:
// the servers it hands out carry no write-enabler seed, so a node on this
// broker cannot publish.
//
// Loop thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"

namespace merva::mutable_::testing {

class InterposedBroker final : public IStorageBroker {
 public:
  InterposedBroker(std::shared_ptr<IStorageBroker> inner, std::function<void()> before_share_read)
      : inner_(std::move(inner)),
        before_share_read_(std::make_shared<Action>(std::move(before_share_read))) {}

  std::vector<std::shared_ptr<IServer>> get_servers_for_psi(BytesView index) const override {
    std::vector<std::shared_ptr<IServer>> out;
    for (const auto& server : inner_->get_servers_for_psi(index)) out.push_back(wrapped(server));
    return out;
  }
  ServerSet get_connected_servers() const override {
    return wrapped(inner_->get_connected_servers());
  }
  ServerSet get_known_servers() const override { return wrapped(inner_->get_known_servers()); }
  std::set<Bytes> get_all_serverids() const override { return inner_->get_all_serverids(); }
  std::optional<std::string> get_nickname_for_serverid(BytesView serverid) const override {
    return inner_->get_nickname_for_serverid(serverid);
  }

 private:
  // Shared with the servers handed out, which maps may keep longer.
  using Action = std::function<void()>;

  class Storage final : public IStorageServer {
   public:
    Storage(std::shared_ptr<IStorageServer> inner, std::shared_ptr<Action> before_share_read)
        : inner_(std::move(inner)), before_share_read_(std::move(before_share_read)) {}
    Deferred<VersionMessage> get_version() override { return inner_->get_version(); }
    Deferred<AllocateBucketsResult> allocate_buckets(BytesView si, BytesView renew,
                                                     BytesView cancel,
                                                     const std::set<ShareNumber>& shares,
                                                     std::uint64_t size,
                                                     std::shared_ptr<Interface> canary) override {
      return inner_->allocate_buckets(si, renew, cancel, shares, size, std::move(canary));
    }
    Deferred<void> add_lease(BytesView si, BytesView renew, BytesView cancel) override {
      return inner_->add_lease(si, renew, cancel);
    }
    Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
        BytesView si) override {
      return inner_->get_buckets(si);
    }
    Deferred<ReadData> slot_readv(BytesView si, const std::vector<ShareNumber>& shares,
                                  const ReadVector& readv) override {
      if (!shares.empty() && *before_share_read_) (*before_share_read_)();
      return inner_->slot_readv(si, shares, readv);
    }
    Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(
        BytesView si, const SlotSecrets& secrets, const TestAndWriteVectorsForShares& tw,
        const ReadVector& readv) override {
      return inner_->slot_testv_and_readv_and_writev(si, secrets, tw, readv);
    }
    Deferred<void> advise_corrupt_share(BytesView type, BytesView si, ShareNumber shnum,
                                        BytesView reason) override {
      return inner_->advise_corrupt_share(type, si, shnum, reason);
    }

   private:
    std::shared_ptr<IStorageServer> inner_;
    std::shared_ptr<Action> before_share_read_;
  };

  class Server final : public IServer {
   public:
    Server(std::shared_ptr<IServer> inner, std::shared_ptr<Action> before_share_read)
        : inner_(std::move(inner)), before_share_read_(std::move(before_share_read)) {}
    std::string get_nickname() const override { return inner_->get_nickname(); }
    std::string get_name() const override { return inner_->get_name(); }
    std::string get_longname() const override { return inner_->get_longname(); }
    Bytes get_serverid() const override { return inner_->get_serverid(); }
    void start_connecting(std::function<void()> trigger) override {
      inner_->start_connecting(std::move(trigger));
    }
    bool upload_permitted() const override { return inner_->upload_permitted(); }
    std::shared_ptr<IStorageServer> get_storage_server() const override {
      auto storage = inner_->get_storage_server();
      if (!storage) return nullptr;
      if (!storage_ || storage_inner_ != storage) {
        storage_inner_ = storage;
        storage_ = std::make_shared<Storage>(storage, before_share_read_);
      }
      return storage_;
    }
    Bytes get_lease_seed() const override { return inner_->get_lease_seed(); }
    std::optional<VersionMessage> get_version() const override { return inner_->get_version(); }

   private:
    std::shared_ptr<IServer> inner_;
    std::shared_ptr<Action> before_share_read_;
    mutable std::shared_ptr<IStorageServer> storage_inner_;
    mutable std::shared_ptr<Storage> storage_;
  };

  // One wrapper per server for the broker's life: maps compare servers by
  // identity.
  std::shared_ptr<IServer> wrapped(const std::shared_ptr<IServer>& server) const {
    auto& out = wrappers_[server];
    if (!out) out = std::make_shared<Server>(server, before_share_read_);
    return out;
  }
  ServerSet wrapped(const ServerSet& servers) const {
    ServerSet out;
    for (const auto& server : servers) out.insert(wrapped(server));
    return out;
  }

  std::shared_ptr<IStorageBroker> inner_;
  std::shared_ptr<Action> before_share_read_;
  mutable std::map<std::shared_ptr<IServer>, std::shared_ptr<Server>> wrappers_;
};

}  // namespace merva::mutable_::testing
