// The server map updater's pacing, in process on the test clock: ten
// servers whose answers the test releases one at a time. In MODE_READ the
// first round asks 2k servers, later at most five queries are outstanding,
// and the update ends once 2k queries completed with a recoverable version,
// the answers still out arriving late.
#include "node/mutable/servermap_updater.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "node/core/uri.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "tests/mutable/local_slots.hpp"
#include "tests/mutable/share_fixture.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

// A server whose reads wait until the test releases them.
class HeldServer final : public IServer {
 public:
  // The test gives one queue to all its servers, so answers line up in the order the reads were
  // asked, whichever server they went to.
  HeldServer(std::string name, std::shared_ptr<std::deque<std::function<void()>>> held)
      : name_(std::move(name)), storage_(std::make_shared<Held>(held)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }
  Bytes get_serverid() const override { return to_bytes(name_); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  // The same storage object comes back each time, so the updater reads the slots that the test's
  // writers filled.
  std::shared_ptr<IStorageServer> get_storage_server() const override { return storage_; }
  Bytes get_lease_seed() const override { return Bytes(20, 's'); }
  std::optional<Value> get_version() const override { return std::nullopt; }

 private:
  // Every call but slot_readv goes straight to the slots.
  struct Held final : IStorageServer {
    explicit Held(std::shared_ptr<std::deque<std::function<void()>>> held)
        : held_(std::move(held)) {}
    Deferred<VersionMessage> get_version() override { return slots.get_version(); }
    Deferred<AllocateBucketsResult> allocate_buckets(BytesView si, BytesView r, BytesView c,
                                                     const std::set<ShareNumber>& n,
                                                     std::uint64_t size,
                                                     std::shared_ptr<Interface> canary) override {
      return slots.allocate_buckets(si, r, c, n, size, std::move(canary));
    }
    Deferred<void> add_lease(BytesView si, BytesView r, BytesView c) override {
      return slots.add_lease(si, r, c);
    }
    Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> get_buckets(
        BytesView si) override {
      return slots.get_buckets(si);
    }
    // The read runs at once and only its answer is held back: the data is that of the moment of
    // asking, while the caller gets a Deferred that stays open until the queued function runs.
    Deferred<ReadData> slot_readv(BytesView si, const std::vector<ShareNumber>& shares,
                                  const ReadVector& readv) override {
      Deferred<ReadData> answer = slots.slot_readv(si, shares, readv);
      Deferred<ReadData> later;
      // Copies of a Deferred share one result, so chaining into the captured later completes the
      // one returned to the caller. Without mutable the captured copies would be const.
      held_->push_back([answer, later]() mutable { answer.chain(later); });
      return later;
    }
    // Writes skip the queue, which lets the set-up publish its shares without releasing anything.
    Deferred<TestAndWriteResult> slot_testv_and_readv_and_writev(
        BytesView si, const SlotSecrets& secrets, const TestAndWriteVectorsForShares& tw,
        const ReadVector& readv) override {
      return slots.slot_testv_and_readv_and_writev(si, secrets, tw, readv);
    }
    Deferred<void> advise_corrupt_share(BytesView t, BytesView si, ShareNumber n,
                                        BytesView why) override {
      return slots.advise_corrupt_share(t, si, n, why);
    }
    LocalSlots slots;
    std::shared_ptr<std::deque<std::function<void()>>> held_;
  };
  std::string name_;
  std::shared_ptr<Held> storage_;
};

// Offers its servers in the order they were pushed, whatever the storage index. The sets are built
// from the vector on each call, so servers may be added after the broker is made.
class FixedBroker final : public IStorageBroker {
 public:
  std::vector<std::shared_ptr<IServer>> servers;
  std::vector<std::shared_ptr<IServer>> get_servers_for_psi(BytesView) const override {
    return servers;
  }
  ServerSet get_connected_servers() const override { return {servers.begin(), servers.end()}; }
  ServerSet get_known_servers() const override { return get_connected_servers(); }
  std::set<Bytes> get_all_serverids() const override { return {}; }
  std::optional<std::string> get_nickname_for_serverid(BytesView) const override {
    return std::nullopt;
  }
};

TEST(ServermapUpdaterTest, ReadModeAsksTwoKThenKeepsAtMostFiveOutstanding) {
  util::EventLoop loop(util::ClockKind::test);
  auto held = std::make_shared<std::deque<std::function<void()>>>();
  auto broker = std::make_shared<FixedBroker>();
  const Bytes writekey = pattern(16, 5);
  // The fingerprint must be that of the key which SharePieces stores and fill signs with, or the
  // cap would not belong to these shares.
  const Bytes fingerprint = util::ssk_pubkey_fingerprint_hash(
      crypto::rsa::der_string_from_verifying_key(test_keypair().second));
  auto cap = std::make_shared<WriteableMDMFFileURI>(writekey, fingerprint);
  // Share i of one version on server i.
  for (std::uint32_t i = 0; i < 10; ++i) {
    auto server = std::make_shared<HeldServer>("server-" + std::to_string(i), held);
    // The specs differ in shnum alone, so the ten shares form one version: 14 bytes in segments of
    // 6, 6 and 2.
    ShareSpec spec{.sdmf = false, .shnum = i, .segsize = 6, .datalen = 14};
    SharePieces pieces(spec);
    auto writer = make_writer(spec, server->get_storage_server(), cap->storage_index());
    fill(*writer, pieces);
    auto written = writer->finish_publishing();
    ASSERT_TRUE(written.value().written);
    broker->servers.push_back(server);
  }
  // A read left over from the set-up would be counted below as one of the updater's queries.
  held->clear();

  // k is 3 here, so the 2k of the checks below is 6.
  auto node = std::make_shared<MutableFileNode>(
      broker, std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2)),
      DefaultEncoding{3, 10});
  node->init_from_cap(cap);
  auto updater = std::make_shared<ServermapUpdater>(node, broker, nullptr,
                                                    std::make_shared<ServerMap>(), MODE_READ);
  auto done = updater->update();
  // The loop has to turn before the queue is inspected, here and after each release, so that the
  // updater has acted on what is pending.
  loop.poll();
  EXPECT_EQ(held->size(), 6u);  // 2k at first
  // Each answer that leaves fewer than five outstanding asks one more.
  for (std::size_t answered = 1; answered <= 5; ++answered) {
    // Taken off the queue before it runs, so that the size counts just the queries still out, with
    // any that this answer sets off.
    auto release = std::move(held->front());
    held->pop_front();
    release();
    loop.poll();
    // The sum is the number of queries sent so far. The first answer leaves five out and the total
    // stays 6; the second leaves four, one more is asked and the total becomes 7; after the fifth
    // it is 10, so all the servers have been asked.
    EXPECT_EQ(answered + held->size(), std::max<std::size_t>(6, answered + 5)) << answered;
    EXPECT_LE(held->size(), 5u);
    // The third answer already brings a third distinct share, enough for k, yet the update must go
    // on until 2k queries have completed.
    EXPECT_FALSE(done.called());
  }
  // The sixth completed query with a recoverable version ends the update.
  auto release = std::move(held->front());
  held->pop_front();
  release();
  loop.poll();
  ASSERT_TRUE(done.called());
  auto map = done.value();
  EXPECT_EQ(map->shares_available().begin()->second.shares, 6u);
  // Ten queries sent less six answered; the end of the update does not take back those still out.
  EXPECT_EQ(held->size(), 4u);
  // The rest arrive late: timed as such, the map unchanged.
  while (!held->empty()) {
    auto late = std::move(held->front());
    held->pop_front();
    late();
    loop.poll();
  }
  // The map is the one the caller received with the result, so a late share entered into it would
  // raise this count above 6.
  EXPECT_EQ(map->shares_available().begin()->second.shares, 6u);
  std::size_t late_answers = 0;
  for (const auto& [server, times] : updater->get_status()->timings.per_server) {
    // The comparison adds 1 for a timing recorded as late and 0 for others, so the sum must match
    // the four answers released after the end.
    for (const auto& t : times) late_answers += t.op == "late";
  }
  EXPECT_EQ(late_answers, 4u);
}

}  // namespace
}  // namespace merva::mutable_
