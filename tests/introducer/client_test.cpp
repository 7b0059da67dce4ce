// The introducer client against a real hub on 127.0.0.1: publication with
// sequence numbers, subscriptions, the replay filter, batches with bad
// announcements and the YAML cache.
#include "node/introducer/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/util/yamlutil.hpp"
#include "tests/introducer/fixture.hpp"

namespace merva::introducer {
namespace {
using namespace merva::literals;
namespace ed = crypto::ed25519;
using testing::IntroducerFixture;

// Copies of what one callback invocation received, so that earlier deliveries can still be
// compared after later ones.
struct Received {
  Bytes server_id;
  Value announcement;
};

class IntroducerClientTest : public IntroducerFixture {
 protected:
  // The callback holds a reference to `into`, so that vector must still exist whenever the client
  // delivers. The fixture keeps its clients until TearDown, longer than a test's local vectors.
  IntroducerClient::Subscriber recorder(std::vector<Received>& into) {
    return [&into](const Bytes& id, const Value& ann) { into.push_back({id, ann}); };
  }
  // A triple signed by `key` for service "storage".
  Value triple(const ed::PrivateKey& key, std::optional<std::int64_t> seqnum,
               std::string furl = "pb://abcdefgh@tcp:127.0.0.1:1/swiss") {
    // Built without publish(), so the test picks the sequence number itself; there is no nickname
    // or nonce in it.
    Value ann(ValueMap{{Value("service-name"), Value("storage")},
                       {Value("anonymous-storage-FURL"), Value(furl)}});
    // With nullopt the key is absent altogether, which is a different case from a seqnum of 0.
    if (seqnum) ann.as_map().insert_or_assign(Value("seqnum"), Value(*seqnum));
    return sign_to_rpc(ann, key).to_value();
  }
  ed::SigningKeypair server_key = ed::create_signing_keypair();
};

TEST_F(IntroducerClientTest, PublishedAnnouncementReachesASubscriber) {
  auto publisher = make_client("storage1");
  auto subscriber = make_client("client");
  std::vector<Received> got;
  subscriber->subscribe_to("storage", recorder(got));
  subscriber->start_service();
  publisher->start_service();
  // Called before the test runs the loop, so publishing must not depend on the connection already
  // being up.
  publisher->publish(
      "storage",
      Value(ValueMap{{Value("anonymous-storage-FURL"), Value("pb://abcdefgh@tcp:127.0.0.1:1/s")}}),
      server_key.first);
  wait_for([&] { return got.size() == 1; });
  Bytes key = ed::string_from_verifying_key(server_key.second);
  // The server id is the public key string without its first four characters, "pub-"; what remains
  // begins with "v0-".
  EXPECT_EQ(to_text(got[0].server_id), to_text(key).substr(4));
  const Value& ann = got[0].announcement;
  EXPECT_EQ(ann.at("nickname").as_text(), "storage1");
  // The fixture passes full_app_version to the client, so this literal has to change together with
  // that constant.
  EXPECT_EQ(ann.at("my-version").as_text(), "merva-nusk/1.20.0");
  EXPECT_EQ(ann.at("oldest-supported").as_text(), "1.0.0");
  // The fixture's counter is incremented before use: the first publication gets 1 and "nonce1",
  // the second gets 2 and "nonce2".
  EXPECT_EQ(ann.at("seqnum").as_int64(), 1);
  EXPECT_TRUE(publisher->connected_to_introducer());
  EXPECT_TRUE(subscriber->connected_to_introducer());

  // A second publication: a higher seqnum and a new nonce, delivered as a change.
  publisher->publish("storage", Value(ValueMap{}), server_key.first);
  wait_for([&] { return got.size() == 2; });
  EXPECT_EQ(got[1].announcement.at("seqnum").as_int64(), 2);
  EXPECT_NE(got[1].announcement.at("nonce"), got[0].announcement.at("nonce"));
}

// Announcements are handed straight to a client that was not started, and the sizes are checked
// without running the loop, so delivery has to be synchronous. Once 7 is held, another 7 and a 5
// are dropped, while 8 is delivered.
TEST_F(IntroducerClientTest, ReplayFilterKeepsOnlyNewerSequenceNumbers) {
  auto client = make_client("client");
  std::vector<Received> got;
  client->subscribe_to("storage", recorder(got));
  client->got_announcements(Value::set({triple(server_key.first, 7)}));
  client->got_announcements(Value::set({triple(server_key.first, 7)}));  // the same again
  EXPECT_EQ(got.size(), 1u);
  client->got_announcements(Value::set({triple(server_key.first, 5)}));
  EXPECT_EQ(got.size(), 1u);
  // An announcement without a number cannot be shown to be newer than 7, so it must not replace
  // the numbered one.
  client->got_announcements(Value::set({triple(server_key.first, std::nullopt)}));
  EXPECT_EQ(got.size(), 1u);
  client->got_announcements(Value::set({triple(server_key.first, 8)}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].announcement.at("seqnum").as_int64(), 8);
}

TEST_F(IntroducerClientTest, OneBadAnnouncementNeverHidesTheOthersOfItsBatch) {
  auto client = make_client("client");
  std::vector<Received> got;
  client->subscribe_to("storage", recorder(got));
  auto other = ed::create_signing_keypair();
  SignedAnnouncement forged = SignedAnnouncement::from_value(triple(other.first, 1));
  // Message and signature come from `other` but the key names server_key. The triple is well
  // formed, so it takes the signature check to refuse it.
  forged.key = SignedAnnouncement::from_value(triple(server_key.first, 1)).key;
  client->got_announcements(Value::set({
      forged.to_value(),                                   // bad signature
      triple(other.first, 1, "http://not-a-furl"),         // valid signature, bad FURL
      Value::list({Value("not"_b), Value("a triple"_b)}),  // not a triple
      triple(server_key.first, 1),                         // good
  }));
  // The forged triple claims the same server and seqnum 1 as the good one. If it were recorded
  // before its signature was checked, the good one could be dropped as a repeat.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(to_text(got[0].server_id),
            to_text(ed::string_from_verifying_key(server_key.second)).substr(4));
}

// Subscribing replays the known announcements to the service's existing subscribers too. The first
// therefore counts one live delivery plus one replay, the second just the replay, and callbacks
// must tolerate repeats.
TEST_F(IntroducerClientTest, SecondLocalSubscriberRedeliversToTheFirst) {
  auto client = make_client("client");
  std::vector<Received> first, second;
  client->subscribe_to("storage", recorder(first));
  client->got_announcements(Value::set({triple(server_key.first, 1)}));
  client->subscribe_to("storage", recorder(second));
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(IntroducerClientTest, CacheIsReplayedWhenTheIntroducerIsDown) {
  {
    auto client = make_client("client");
    std::vector<Received> got;
    client->subscribe_to("storage", recorder(got));
    // The cache must be on disk when this returns, since the test reads the file next without
    // running the loop.
    client->got_announcements(Value::set({triple(server_key.first, 3)}));
  }
  Value cache = util::yamlutil::safe_load(std::string(
      std::istreambuf_iterator<char>(std::ifstream(dir / "client_cache.yaml").rdbuf()), {}));
  ASSERT_TRUE(cache.is_list());
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.items()[0].at("ann").at("seqnum").as_int64(), 3);

  // The same node restarted, its introducer at a port where nothing listens.
  stop_hub();
  // The name "client" is reused on purpose: the fixture derives the cache path from it, so another
  // name would start with no cache.
  auto restarted = make_client("client", furl);
  std::vector<Received> replayed;
  restarted->subscribe_to("storage", recorder(replayed));
  restarted->start_service();
  wait_for([&] { return replayed.size() == 1; });
  EXPECT_EQ(replayed[0].announcement.at("seqnum").as_int64(), 3);
  // With no connection made, the announcement can only have come from the cache.
  EXPECT_FALSE(restarted->connected_to_introducer());
}

TEST_F(IntroducerClientTest, CorruptCacheIsIgnored) {
  // The first text parses to a plain string instead of a list; the second is a list holding a
  // number and a map without "ann".
  for (std::string text : {"just text", "- 1\n- {key_s: v0-x}\n"}) {
    { std::ofstream(dir / "client_cache.yaml") << text; }
    stop_hub();
    auto client = make_client("client", furl);
    std::vector<Received> got;
    client->subscribe_to("storage", recorder(got));
    client->start_service();
    // Nothing should arrive, so there is no condition to wait for; this gives a wrong delivery
    // time to show up.
    settle();
    EXPECT_TRUE(got.empty()) << text;
    clients.clear();
    // stop_hub dereferences hub_tub and leaves it null, so each pass must end with a running hub
    // for the next pass to stop.
    start_hub();
  }
}

TEST_F(IntroducerClientTest, ReconnectionResendsTheLastTriples) {
  auto publisher = make_client("storage1");
  publisher->start_service();
  publisher->publish("storage", Value(ValueMap{}), server_key.first);
  wait_for([&] { return hub->get_announcements().size() == 1; });
  // The bytes as first signed, kept to tell a resend from a new signing.
  Bytes message = publisher->published_announcements().at("storage").message;
  // A restarted hub knows nothing until the publisher reconnects.
  stop_hub();
  wait_for([&] { return !publisher->connected_to_introducer(); });
  start_hub();
  EXPECT_TRUE(hub->get_announcements().empty());
  // Reconnection attempts wait on the test clock, which plain wait_for does not move, so the clock
  // is advanced a second per round.
  wait_for_advancing([&] { return hub->get_announcements().size() == 1; });
  ASSERT_EQ(hub->get_announcements().size(), 1u);
  EXPECT_EQ(announcement_message(hub->get_announcements()[0].announcement), message);
  // A new publication would have drawn 2 from the counter; 1 with unchanged bytes means the stored
  // triple was sent again.
  EXPECT_EQ(hub->get_announcements()[0].announcement.at("seqnum").as_int64(), 1);
}

}  // namespace
}  // namespace merva::introducer
