// The storage broker and its RPC server objects against small in-process
// storage servers on 127.0.0.1: one object per server id, replacement and
// static servers, the permuted order checked against an independent SHA-1,
// preferred servers, the grid-manager filter, and announcement parsing.
#include "node/client/storage_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>

#include "node/core/grid_manager.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/util/base32.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "tests/introducer/fixture.hpp"

namespace merva::client {
namespace {
using namespace merva::literals;
namespace ed = crypto::ed25519;

// A storage server that answers get_version only.
class VersionOnlyStorage final : public rpc::Referenceable {
 public:
  // The answer is built afresh for each call from the captured space, so a test can compare what
  // the broker reports with the number it gave to add_server.
  explicit VersionOnlyStorage(std::uint64_t space) : Referenceable(&RIStorageServer()) {
    serve("get_version", [space](rpc::Payload&) {
      return succeed(rpc::Payload(Value(ValueMap{
          {Value(storage_protocol_v1()), Value(ValueMap{{Value("available-space"), Value(space)}})},
          {Value("application-version"_b), Value("test"_b)}})));
    });
  }
};

struct FakeServer {
  ed::SigningKeypair key = ed::create_signing_keypair();
  std::unique_ptr<rpc::Tub> tub;
  std::string furl;
  // Drops the first four bytes of the key's text form, which leaves the v0- id that the tests
  // announce. The same key pair signs nothing here; its public half is what a grid manager
  // certifies.
  Bytes server_id() const {
    Bytes s = ed::string_from_verifying_key(key.second);
    return Bytes(s.begin() + 4, s.end());
  }
};

class BrokerTest : public ::testing::Test {
 protected:
  // Brokers go before the servers they connect to, and both go before loop, which their tubs run
  // on and which lives until the fixture is destroyed.
  void TearDown() override {
    brokers.clear();
    servers.clear();
  }
  FakeServer& add_server(std::uint64_t space = 1000) {
    // Servers are held by pointer, so a reference returned here stays valid when a later
    // add_server makes the vector grow.
    auto& s = servers.emplace_back(std::make_unique<FakeServer>());
    s->tub = rpc::Tub::create(loop, std::nullopt);
    auto port = s->tub->listen_on("tcp:0:interface=127.0.0.1");
    // Port 0 lets the system pick a free port, known only once listen_on returns. The location has
    // to be set before register_reference, since the FURL made there carries it.
    s->tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    s->furl = s->tub->register_reference(std::make_shared<VersionOnlyStorage>(space));
    loop.poll();
    return *s;
  }
  Value announcement(const FakeServer& s, Value extra = Value(ValueMap{})) {
    Value ann(ValueMap{{Value("service-name"), Value("storage")},
                       {Value("nickname"), Value("nick")},
                       {Value("anonymous-storage-FURL"), Value(s.furl)}});
    // Entries of extra replace the defaults of the same key, so a test can change the nickname or
    // spoil the FURL while the rest stays equal.
    for (const auto& [k, v] : extra.as_map()) ann.as_map().insert_or_assign(k, v);
    return ann;
  }
  StorageFarmBroker& make_broker(StorageClientConfig config = {}) {
    // The broker gets no node config and makes its tubs through the lambda on the fixture's loop,
    // so turning that one loop drives both ends of a connection.
    auto broker = std::make_shared<StorageFarmBroker>(
        true, [this](const auto&) { return rpc::Tub::create(loop, std::nullopt); }, nullptr,
        std::move(config));
    broker->start_service();
    brokers.push_back(broker);
    return *broker;
  }
  void wait_for(const std::function<bool()>& done) { introducer::testing::wait_until(loop, done); }
  static Bytes sha1_of(BytesView a, BytesView b) {
    Bytes joined = concat({a, b});
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(joined.data(), joined.size(), out.data());
    return out;
  }

  util::EventLoop loop{util::ClockKind::test};
  std::vector<std::unique_ptr<FakeServer>> servers;
  std::vector<std::shared_ptr<StorageFarmBroker>> brokers;
};

TEST_F(BrokerTest, OrderFollowsSha1OfIndexAndSeedWithPreferredFirst) {
  for (int i = 0; i < 4; ++i) add_server();
  StorageClientConfig config;
  // The third server is the preferred one, so a list in order of arrival would not pass. The
  // expected order below starts with it and hashes only servers 0, 1 and 3.
  config.preferred_peers = {to_text(servers[2]->server_id())};
  auto& broker = make_broker(config);
  for (auto& s : servers) broker.got_announcement(s->server_id(), announcement(*s));
  // The expected list names four servers, so the order is compared only once all of them are
  // connected.
  wait_for([&] { return broker.get_connected_servers().size() == 4; });
  for (std::string index : {"0123456789abcdef", "fedcba9876543210", "aaaaaaaaaaaaaaaa"}) {
    Bytes si = to_bytes(index);
    // Independently: the preferred server, then the others by SHA-1 of
    // (index + the public key, the seed of a v0- id without a seed key).
    std::vector<std::pair<Bytes, Bytes>> expected;  // (digest, server id)
    for (int i : {0, 1, 3}) {
      Bytes seed = util::a2b(BytesView(servers[i]->server_id()).subspan(3));
      expected.emplace_back(sha1_of(si, seed), servers[i]->server_id());
    }
    // Pairs compare by digest first, byte by byte, and the server id would matter only if two
    // digests were equal.
    std::sort(expected.begin(), expected.end());
    std::vector<Bytes> want{servers[2]->server_id()};
    for (auto& [digest, id] : expected) want.push_back(id);
    std::vector<Bytes> got;
    for (auto& server : broker.get_servers_for_psi(si)) got.push_back(server->get_serverid());
    EXPECT_EQ(got, want) << index;
  }
}

TEST_F(BrokerTest, OneObjectPerServerIdReplacedOnlyWhenTheAnnouncementChanges) {
  auto& s = add_server();
  auto& broker = make_broker();
  broker.got_announcement(s.server_id(), announcement(s));
  // Holding the old object here keeps it alive after the broker replaces it, so running() can
  // still be asked below. It also rules out a new object at the same address passing for the old
  // one.
  auto first = broker.server(s.server_id());
  broker.got_announcement(s.server_id(), announcement(s));
  EXPECT_EQ(broker.server(s.server_id()), first);
  broker.got_announcement(s.server_id(),
                          announcement(s, Value(ValueMap{{Value("nickname"), Value("new")}})));
  // A changed nickname is enough for a new object. The old one is stopped, and the count of known
  // servers stays at one because the id is the same.
  auto second = broker.server(s.server_id());
  EXPECT_NE(second, first);
  EXPECT_EQ(second->get_nickname(), "new");
  EXPECT_FALSE(first->running());
  EXPECT_EQ(broker.get_known_servers().size(), 1u);
  // A bad announcement leaves the standing object alone.
  EXPECT_THROW(
      broker.got_announcement(
          s.server_id(),
          announcement(s, Value(ValueMap{{Value("anonymous-storage-FURL"), Value("http://x")}}))),
      AnnouncementError);
  EXPECT_EQ(broker.server(s.server_id()), second);
}

TEST_F(BrokerTest, StaticServersAreSortedAndWinOverAnnouncements) {
  auto& a = add_server();
  auto& b = add_server();
  auto& broker = make_broker();
  Value statics(
      ValueMap{{Value(to_text(a.server_id())), Value(ValueMap{{Value("ann"), announcement(a)}})},
               {Value("v0-broken"), Value(ValueMap{{Value("ann"), Value("not a map")}})},
               {Value(to_text(b.server_id())), Value(ValueMap{{Value("ann"), announcement(b)}})}});
  // The entry whose announcement is not a map is skipped without an exception, and the entries
  // beside it still become servers.
  broker.set_static_servers(statics);
  EXPECT_EQ(broker.get_all_serverids(), (std::set<Bytes>{a.server_id(), b.server_id()}));
  auto standing = broker.server(a.server_id());
  // For a static id even a changed announcement is ignored: the same object stands, where an
  // announced server would have been replaced.
  broker.got_announcement(a.server_id(),
                          announcement(a, Value(ValueMap{{Value("nickname"), Value("other")}})));
  EXPECT_EQ(broker.server(a.server_id()), standing);
  wait_for([&] { return broker.get_connected_servers().size() == 2; });
  // The 1000 is add_server's default, which travelled through the get_version answer, so it can be
  // read only after the connection is up.
  EXPECT_EQ(standing->get_available_space(), 1000u);
  // A call through the RPC adapter.
  auto d = standing->get_storage_server()->get_version();
  loop.run_until(d, 20);
  EXPECT_EQ(d.value().at(Value("application-version"_b)), Value("test"_b));
}

TEST_F(BrokerTest, UploadsSkipServersWithoutACurrentCertificate) {
  auto& certified = add_server();
  auto& uncertified = add_server();
  _GridManager gm = create_grid_manager();
  // The certificate is bound to the same public key that server_id() is derived from, which is how
  // the broker can match it to the announcing server.
  gm.add_storage_server("certified", certified.key.second);
  SignedCertificate cert = gm.sign("certified", 86400);
  StorageClientConfig config;
  config.grid_manager_keys = {gm.public_key()};
  auto& broker = make_broker(config);
  broker.got_announcement(
      certified.server_id(),
      announcement(certified, Value(ValueMap{{Value("grid-manager-certificates"),
                                              Value::list({cert.marshal()})}})));
  broker.got_announcement(uncertified.server_id(), announcement(uncertified));
  // With both servers connected, the one left out of the upload list below is missing for want of
  // a certificate and not for want of a connection.
  wait_for([&] { return broker.get_connected_servers().size() == 2; });
  auto for_upload = broker.get_servers_for_psi("0123456789abcdef"_b, true);
  ASSERT_EQ(for_upload.size(), 1u);
  EXPECT_EQ(for_upload[0]->get_serverid(), certified.server_id());
  // Without the upload flag the filter does not apply, so shares on an uncertified server can
  // still be found.
  EXPECT_EQ(broker.get_servers_for_psi("0123456789abcdef"_b, false).size(), 2u);
}

TEST_F(BrokerTest, ThresholdListenersFireOnALaterTurn) {
  auto& broker = make_broker();
  // A threshold of 0 is met from the start, yet the result is not ready on return; it takes a turn
  // of the loop to fire.
  auto zero = broker.when_connected_enough(0);
  EXPECT_FALSE(zero.called());
  loop.poll();
  EXPECT_TRUE(zero.called());
  auto& s = add_server();
  // The listener is registered while the broker knows no server, since add_server does not
  // announce. It is therefore the connection made after the announcement that fires it.
  auto one = broker.when_connected_enough(1);
  broker.got_announcement(s.server_id(), announcement(s));
  loop.run_until(one, 20);
  EXPECT_TRUE(one.succeeded());
}

TEST_F(BrokerTest, StubsForUnknownIds) {
  auto& broker = make_broker();
  // An unknown id has no nickname to look up, but get_stub_server still returns an object, with
  // "?" as its nickname, so a caller can show an id the broker has never met.
  EXPECT_EQ(broker.get_nickname_for_serverid("v0-nobody"_b), std::nullopt);
  auto stub = broker.get_stub_server("\x01\x02\x03\x04\x05"_b);
  EXPECT_EQ(stub->get_nickname(), "?");
  EXPECT_EQ(stub->get_name().size(), 8u);
}

TEST(ParseAnnouncement, SeedsNamesAndTypedErrors) {
  const std::string key52(52, 'a');
  // The tub id is 32 base32 characters, 160 bits or 20 bytes. The bad case below with 26
  // characters gives only 16 bytes and is refused.
  const std::string furl = "pb://" + std::string(32, 'b') + "@tcp:h:1/s";
  auto none = Value(ValueMap{});
  ParsedAnnouncement p = parse_announcement(to_bytes("v0-" + key52), furl, none);
  EXPECT_EQ(p.permutation_seed, util::a2b(to_bytes(key52)));
  EXPECT_EQ(p.tubid, util::a2b(to_bytes(std::string(32, 'b'))));
  EXPECT_EQ(p.short_description, "aaaaaaaa");
  // An explicit seed wins over the key in the id: "mfrgg" is 25 bits, of which 24 make the three
  // bytes "abc".
  Value with_seed(ValueMap{{Value("permutation-seed-base32"), Value("mfrgg")}});
  EXPECT_EQ(parse_announcement(to_bytes("v0-" + key52), furl, with_seed).permutation_seed, "abc"_b);
  // An id that is not a v0- key is hashed whole for its seed, and its short description is its own
  // first eight characters. For a v0- id the description starts after the prefix.
  ParsedAnnouncement odd = parse_announcement("some-server-id"_b, furl, none);
  EXPECT_EQ(odd.permutation_seed, util::sha256("some-server-id"_b));
  EXPECT_EQ(odd.short_description, "some-ser");

  struct Case {
    std::string server_id, furl;
    Value ann;
  };
  // The two bad seeds differ in kind: "abc" is 15 bits, a length no whole number of bytes encodes
  // to, while the empty one shows that a seed which is present but empty is not treated as absent.
  // The id ending in 1 is refused rather than hashed like "some-server-id", so a mistyped key
  // cannot quietly get another place in the order.
  std::vector<Case> bad = {
      {"v0-" + key52, "http://x@h/s", none},
      {"v0-" + key52, "pb://" + std::string(26, 'b') + "@h:1/s", none},  // 16-byte tub id
      {"v0-" + key52, furl, Value(ValueMap{{Value("permutation-seed-base32"), Value("abc")}})},
      {"v0-" + key52, furl, Value(ValueMap{{Value("permutation-seed-base32"), Value("")}})},
      {"v0-" + std::string(51, 'a') + "1", furl, none},  // letters and digits, not base32
      {"", furl, none},
  };
  for (const auto& c : bad) {
    EXPECT_THROW(parse_announcement(to_bytes(c.server_id), c.furl, c.ann), AnnouncementError)
        << c.server_id << " " << c.furl;
  }
}

TEST(NativeStorageServer, UnusablePluginsGiveANullStorage) {
  util::EventLoop loop{util::ClockKind::test};
  Value ann(ValueMap{
      {Value("storage-options"), Value::list({Value(ValueMap{{Value("name"), Value("zeta")}}),
                                              Value(ValueMap{{Value("name"), Value("alpha")}})})}});
  // No plugin is available and the announcement has no FURL, yet construction does not throw. The
  // server stays listed, and its long name gives the missing plugins sorted, alpha before zeta,
  // whatever their order in the announcement.
  NativeStorageServer server("v0-x"_b, ann, nullptr, {});
  EXPECT_EQ(server.get_name(), "<unsupported>");
  EXPECT_EQ(server.get_longname(), "v0-x: missing plugin \"alpha, zeta\"");
  EXPECT_EQ(server.get_permutation_seed(), util::sha256(BytesView()));
  // Connecting is accepted without a tub and changes nothing: the checks after it still find no
  // connection, no storage server and the status "unstarted".
  server.start_connecting(nullptr);
  EXPECT_FALSE(server.is_connected());
  EXPECT_EQ(server.get_storage_server(), nullptr);
  EXPECT_EQ(server.get_connection_status().summary, "unstarted");
}

}  // namespace
}  // namespace merva::client
