// A small grid of real processes on 127.0.0.1: an introducer (`merva run`)
// and two stand-in storage nodes (they can publish twice on request) as
// child processes (node 0 also serves HTTPS on its port and
// announces NURLs, node 1 speaks RPC only), and a client (this process)
// with its introducer client and storage broker. The broker learns both
// servers through the introducer, reaches node 0 over HTTPS and node 1 over
// RPC, orders them as an independent SHA-1 computation says, and calls each
// through its adapter; a replayed announcement is dropped; a restart with
// the introducer down replays the cache; grid managers exclude uncertified
// servers from uploads.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <fstream>

#include "node/client/storage_client.hpp"
#include "node/core/grid_manager.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/introducer/client.hpp"
#include "node/util/version.hpp"
#include "tests/introducer/fixture.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::client {
namespace {
using namespace merva::literals;
using tests::ChildProcess;

class GridTest : public ::testing::Test {
 protected:
  static constexpr int HTTPS_NODE = 0;

  void SetUp() override {
    std::string introducer_dir = dir / "introducer";
    std::vector<std::string> create{"create-introducer"};
    for (auto& option : tests::loopback_listener(tests::free_loopback_port())) {
      create.push_back(option);
    }
    create.push_back(introducer_dir);
    tests::merva_command(MERVA_PROGRAM, create);
    introducer = tests::run_node(MERVA_PROGRAM, introducer_dir);
    furl = tests::wait_for_node_file(*introducer, introducer_dir + "/private/introducer.furl");
    for (int i = 0; i < 2; ++i) start_storage(i);
  }
  void TearDown() override { stop_client(); }

  void start_storage(int i, bool publish_twice = false) {
    std::vector<std::string> argv{STORAGE_PROGRAM, dir / ("storage" + std::to_string(i)), furl};
    if (publish_twice) argv.push_back("--publish-twice");
    if (i == HTTPS_NODE) argv.push_back("--https");
    storage[i] = std::make_unique<ChildProcess>(argv);
    server_ids[i] = to_bytes(storage[i]->wait_for_line("SERVERID "));
  }

  void start_client(StorageClientConfig config = {}) {
    tub = rpc::Tub::create(loop, std::nullopt);
    ic = std::make_shared<introducer::IntroducerClient>(
        *tub, furl, "client", std::string(full_app_version), "1.0.0",
        [n = std::make_shared<std::int64_t>(0)] {
          return std::pair<std::int64_t, std::string>(++*n, "nonce");
        },
        dir / "client_cache.yaml");
    broker = std::make_shared<StorageFarmBroker>(
        true, [this](const auto&) { return rpc::Tub::create(loop, std::nullopt); }, nullptr,
        std::move(config));
    broker->use_introducer(*ic);
    ic->subscribe_to("storage", [this](const Bytes& id, const Value& ann) {
      delivered.emplace_back(id, ann.at("seqnum").as_int64());
    });
    broker->start_service();
    ic->start_service();
  }
  void stop_client() {
    if (broker) loop.run_until(broker->stop_service(), 20);
    if (tub) tub->stop();
    // Let the closed connections' last completions run while their tubs exist.
    for (int i = 0; i < 20; ++i) {
      loop.poll();
      loop.io().restart();
      loop.io().run_one_for(std::chrono::milliseconds(5));
    }
    // Kept, not destroyed, until the test ends: a tub must outlive every
    // connection it made, and the RPC layer may still finish closing one.
    retired.push_back(broker);
    retired.push_back(ic);
    retired.push_back(std::shared_ptr<rpc::Tub>(tub.release()));
    broker.reset();
    ic.reset();
  }
  void wait_for(const std::function<bool()>& done) { introducer::testing::wait_until(loop, done); }
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 20);
    return d.value();
  }
  std::vector<std::int64_t> seqnums_of(const Bytes& id) const {
    std::vector<std::int64_t> out;
    for (const auto& [who, seqnum] : delivered) {
      if (who == id) out.push_back(seqnum);
    }
    return out;
  }

  tests::TempDir dir;
  util::EventLoop loop;
  std::unique_ptr<ChildProcess> introducer;
  std::unique_ptr<ChildProcess> storage[2];
  Bytes server_ids[2];
  std::string furl;
  std::unique_ptr<rpc::Tub> tub;
  std::shared_ptr<introducer::IntroducerClient> ic;
  std::shared_ptr<StorageFarmBroker> broker;
  std::vector<std::pair<Bytes, std::int64_t>> delivered;
  std::vector<std::shared_ptr<void>> retired;
};

TEST_F(GridTest, BrokerLearnsOrdersAndCallsBothServers) {
  start_client();
  wait_for([&] { return broker->get_connected_servers().size() == 2; });
  for (std::string index : {"0123456789abcdef", "fedcba9876543210",
                            "\x01\x02"
                            "abcdefghijklmn"}) {
    Bytes si = to_bytes(index);
    // A new storage node's seed is the 52 key characters of its server id.
    std::vector<std::pair<Bytes, Bytes>> expected;
    for (const Bytes& id : server_ids) {
      Bytes input = concat({si, BytesView(id).subspan(3)});
      Bytes digest(SHA_DIGEST_LENGTH);
      SHA1(input.data(), input.size(), digest.data());
      expected.emplace_back(digest, id);
    }
    std::sort(expected.begin(), expected.end());
    auto order = broker->get_servers_for_psi(si);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0]->get_serverid(), expected[0].second) << index;
    EXPECT_EQ(order[1]->get_serverid(), expected[1].second) << index;
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<HTTPNativeStorageServer>(broker->server(server_ids[0])));
  EXPECT_TRUE(std::dynamic_pointer_cast<NativeStorageServer>(broker->server(server_ids[1])));
  for (const Bytes& id : server_ids) {
    auto server = broker->server(id);
    auto ss = server->get_storage_server();
    ASSERT_TRUE(ss);
    Value version = wait(ss->get_version());
    EXPECT_TRUE(version.contains(Value(storage_protocol_v1())));
    Bytes si = "si-of-sixteen-by"_b, renew(32, 1), cancel(32, 2);
    AllocateBucketsResult allocated =
        wait(ss->allocate_buckets(si, renew, cancel, {0, 1}, 5, nullptr));
    ASSERT_EQ(allocated.allocated.size(), 2u);
    wait(allocated.allocated.at(0)->call_remote("write", {Value(0), Value("hello"_b)}));
    wait(allocated.allocated.at(0)->call_remote("close", {}));
    auto buckets = wait(ss->get_buckets(si));
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(wait(buckets.at(0)->call_remote("read", {Value(0), Value(5)})), Value("hello"_b));
    wait(ss->add_lease("no-such-index-00"_b, renew, cancel));
    EXPECT_TRUE(wait(ss->slot_readv("no-such-index-00"_b, {}, {{0, 10}})).empty());
    // A mutable share, then a read that also names a share the server lacks.
    SlotSecrets secrets{Bytes(32, 3), renew, cancel};
    TestAndWriteVectorsForShares tw{{2, {{}, {{0, "mutable"_b}}, std::nullopt}}};
    Bytes mutable_si = "mutable-index-16"_b;
    EXPECT_TRUE(wait(ss->slot_testv_and_readv_and_writev(mutable_si, secrets, tw, {})).written);
    EXPECT_EQ(wait(ss->slot_readv(mutable_si, {2, 7}, {{0, 3}})), (ReadData{{2, {"mut"_b}}}));
  }
}

TEST_F(GridTest, ReplayedAnnouncementWithALowerSequenceNumberIsDropped) {
  start_client();
  wait_for([&] { return seqnums_of(server_ids[0]).size() == 1; });
  // The node restarts with its sequence numbers reset: its first
  // publication repeats number 1 and must be dropped; the next one (2) wins.
  storage[0].reset();
  { std::ofstream(dir / "storage0/announcement-seqnum") << "0\n"; }
  start_storage(0, true);
  storage[0]->wait_for_line("REPUBLISHED");
  wait_for([&] { return seqnums_of(server_ids[0]).size() >= 2; });
  EXPECT_EQ(seqnums_of(server_ids[0]), (std::vector<std::int64_t>{1, 2}));
  wait_for([&] { return broker->server(server_ids[0])->is_connected(); });
}

TEST_F(GridTest, RestartWithTheIntroducerDownReplaysTheCache) {
  start_client();
  wait_for([&] { return broker->get_connected_servers().size() == 2; });
  stop_client();
  introducer.reset();  // killed
  _GridManager gm = create_grid_manager();
  StorageClientConfig config;
  config.grid_manager_keys = {gm.public_key()};
  start_client(config);
  wait_for([&] { return broker->get_connected_servers().size() == 2; });
  EXPECT_FALSE(ic->connected_to_introducer());
  // No server holds a certificate of the configured grid manager.
  EXPECT_TRUE(broker->get_servers_for_psi("0123456789abcdef"_b, true).empty());
  EXPECT_EQ(broker->get_servers_for_psi("0123456789abcdef"_b, false).size(), 2u);
}

}  // namespace
}  // namespace merva::client
