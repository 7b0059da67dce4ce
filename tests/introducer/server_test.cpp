// The introducer's hub over real connections: forwarding to subscribers,
// the replay rule on publication, refused signatures, repeated
// subscriptions and the status-page records. Then the introducer node made
// from a node directory: its FURL file, a stable FURL, the old FURL file's
// move, and the configurations it refuses.
#include "node/introducer/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/core/remote_interfaces.hpp"
#include "node/introducer/interfaces.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "tests/introducer/fixture.hpp"

namespace merva::introducer {
namespace {
using namespace merva::literals;
namespace ed = crypto::ed25519;
using testing::IntroducerFixture;

// A subscriber that records each announce_v2 call.
class RecordingSubscriber final : public rpc::Referenceable {
 public:
  // The handler keeps the first argument of the call, which is the list of announcements, and
  // answers at once with an empty payload. It captures `this`, so it is tied to the address of
  // this object.
  RecordingSubscriber() : Referenceable(&RIIntroducerSubscriberClient_v2()) {
    serve("announce_v2", [this](rpc::Payload& args) {
      calls.push_back(args.value.items().at(0));
      return succeed(rpc::Payload());
    });
  }
  // One entry per remote call, not per announcement: two announcements delivered together give
  // calls.size() == 1 and calls[0].size() == 2.
  std::vector<Value> calls;
};

// Drives the hub from a client tub of its own, so that each publish and subscribe crosses a real
// connection. The tests look at both ends: what the subscriber received, and what `hub` has
// stored.
class IntroducerServiceTest : public IntroducerFixture {
 protected:
  // The base goes first because `furl`, which the connection needs, comes from it.
  void SetUp() override {
    IntroducerFixture::SetUp();
    tub = rpc::Tub::create(loop, std::nullopt);
    auto d = tub->get_reference(furl);
    loop.run_until(d, 20);
    service = d.value();
  }
  // Undoes SetUp() in reverse: the reference goes before the tub it came from, and both before the
  // base takes down its side. Left to the destructor, they would outlive the base's TearDown().
  void TearDown() override {
    service.reset();
    tub.reset();
    IntroducerFixture::TearDown();
  }
  // Runs the loop until the call is answered. value() rethrows a failure, so a refused call ends
  // the test here; tests that expect a refusal keep the Deferred and call value() themselves.
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 20);
    return d.value();
  }
  Deferred<Value> publish(const Value& triple) {
    rpc::Payload args;
    // add() registers the object with the payload and returns the value that stands for it in the
    // argument list. The canary has no methods of its own; it fills the second place of the call.
    Value canary = args.add(std::make_shared<rpc::Referenceable>());
    args.value = Value::list({triple, canary});
    return service->call("publish_v2", std::move(args)).then([](rpc::Payload p) {
      return p.value;
    });
  }
  // The default service name equals the "service-name" that triple() signs, so published
  // announcements match this subscription. "sub" and "v/1" are the nickname and version later read
  // back from the hub's record.
  Deferred<Value> subscribe(const std::shared_ptr<RecordingSubscriber>& subscriber,
                            std::string service_name = "storage") {
    rpc::Payload args;
    Value ref = args.add(std::static_pointer_cast<rpc::Referenceable>(subscriber));
    args.value = Value::list(
        {ref, Value(to_bytes(service_name)), subscriber_information("sub", "v/1", "1.0.0")});
    return service->call("subscribe_v2", std::move(args)).then([](rpc::Payload p) {
      return p.value;
    });
  }
  // Announcements made here differ only in key and sequence number, which are what the replay
  // tests vary. The FURL carries two connection hints so that splitting them can be checked.
  Value triple(const ed::PrivateKey& key, std::int64_t seqnum) {
    Value ann(ValueMap{{Value("service-name"), Value("storage")},
                       {Value("nickname"), Value("n")},
                       {Value("anonymous-storage-FURL"), Value("pb://abc@tcp:h:1,tcp:g:2/s")},
                       {Value("seqnum"), Value(seqnum)}});
    return sign_to_rpc(ann, key).to_value();
  }

  std::unique_ptr<rpc::Tub> tub;
  std::shared_ptr<rpc::RemoteReference> service;
  ed::SigningKeypair key1 = ed::create_signing_keypair();
  ed::SigningKeypair key2 = ed::create_signing_keypair();
};

TEST_F(IntroducerServiceTest, VersionCarriesTheV2Identifier) {
  Value version = wait(service->call_remote("get_version", {}));
  EXPECT_TRUE(version.contains(Value(introducer_protocol_v2())));
  EXPECT_EQ(version.at(Value("application-version"_b)), Value("merva-nusk/1.20.0"_b));
}

TEST_F(IntroducerServiceTest, LateSubscriberGetsAllStoredAnnouncementsInOneCall) {
  wait(publish(triple(key1.first, 1)));
  wait(publish(triple(key2.first, 1)));
  auto subscriber = std::make_shared<RecordingSubscriber>();
  wait(subscribe(subscriber));
  ASSERT_EQ(subscriber->calls.size(), 1u);  // answered only after the delivery
  // Both were published at seqnum 1 for the same service; the keys differ, so neither replaces the
  // other.
  EXPECT_EQ(subscriber->calls[0].size(), 2u);
  // Subscribing again on the same connection changes nothing.
  wait(subscribe(subscriber));
  EXPECT_EQ(subscriber->calls.size(), 1u);
  ASSERT_EQ(hub->get_subscribers().size(), 1u);
  EXPECT_EQ(hub->get_subscribers()[0].nickname, "sub");
  EXPECT_EQ(hub->get_subscribers()[0].version, "v/1");
  // Nothing that subscribe() sends names the tub, so the hub has to take this id from the
  // connection.
  EXPECT_EQ(hub->get_subscribers()[0].tubid, tub->tub_id());
  // The subscriber's end of its connection to the hub, on loopback.
  EXPECT_THAT(hub->get_subscribers()[0].remote_address,
              ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
}

TEST_F(IntroducerServiceTest, ForwardsNewPublicationsOnceAndDropsOlderOnes) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  wait(subscribe(subscriber));
  EXPECT_TRUE(subscriber->calls.empty());
  wait(publish(triple(key1.first, 7)));
  wait(publish(triple(key1.first, 7)));  // the same again
  wait(publish(triple(key1.first, 5)));  // older: the call still succeeds
  // The answer to publish() does not show that the forwarded call has arrived, so the test waits
  // for it separately.
  wait_for([&] { return subscriber->calls.size() >= 1; });
  // Leaves room for a wrongly forwarded second call to turn up; without this the count of 1 could
  // be read too early.
  settle();
  EXPECT_EQ(subscriber->calls.size(), 1u);
  ASSERT_EQ(hub->get_announcements().size(), 1u);
  EXPECT_EQ(hub->get_announcements()[0].announcement.at("seqnum").as_int64(), 7);
  // 8 is above the stored 7, so it is forwarded and takes the place of the old record at index 0.
  wait(publish(triple(key1.first, 8)));
  wait_for([&] { return subscriber->calls.size() == 2; });
  EXPECT_EQ(hub->get_announcements()[0].announcement.at("seqnum").as_int64(), 8);
  EXPECT_EQ(hub->get_announcements()[0].connection_hints,
            (std::vector<std::string>{"tcp:h:1", "tcp:g:2"}));
}

TEST_F(IntroducerServiceTest, BadlySignedPublicationFailsTheCall) {
  SignedAnnouncement s = SignedAnnouncement::from_value(triple(key1.first, 1));
  // Changed after signing, so the signature no longer matches the message.
  s.message.back() = ' ';
  auto d = publish(s.to_value());
  loop.run_until(d, 20);
  EXPECT_THROW(d.value(), rpc::RemoteException);
  SignedAnnouncement unsigned_ann = SignedAnnouncement::from_value(triple(key1.first, 1));
  unsigned_ann.signature.clear();
  auto d2 = publish(unsigned_ann.to_value());
  loop.run_until(d2, 20);
  EXPECT_THROW(d2.value(), rpc::RemoteException);
  // A refused publication must leave nothing behind, or later subscribers would be sent it.
  EXPECT_TRUE(hub->get_announcements().empty());
}

TEST_F(IntroducerServiceTest, DisconnectedSubscriberIsRemoved) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  wait(subscribe(subscriber));
  EXPECT_EQ(hub->get_subscribers().size(), 1u);
  // Only the client's end is closed here; the hub notices through its own side of the connection,
  // hence the wait rather than a direct check.
  tub->stop();
  wait_for([&] { return hub->get_subscribers().empty(); });
}

// Each test writes merva.cfg into a fresh directory and makes nodes from it. Calling create()
// again on the same directory plays the part of a restart, since only the files carry over.
class IntroducerNodeTest : public ::testing::Test {
 protected:
  void write_config(const std::string& text) { util::write(dir / "merva.cfg", text, "wt"); }
  // The same port goes into both settings, so the advertised location is where the tub listens.
  // `more` follows the [node] section and needs its own header to leave it.
  void write_loopback_config(const std::string& more = "") {
    std::string p = std::to_string(util::allocate_tcp_port());
    write_config("[node]\ntub.port = tcp:" + p +
                 ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + p + "\n" + more);
  }
  // The node, or the failure of its creation rethrown.
  std::shared_ptr<IntroducerNode> create() {
    // Creation has to finish without the loop being run. The check is an EXPECT because ASSERT
    // macros cannot be used in a function that returns a value.
    auto created = create_introducer(dir.path());
    EXPECT_TRUE(created.called());
    return created.value();
  }
  void stop(IntroducerNode& node) { loop.run_until(node.stop_service(), 20); }
  std::string read_text(const std::string& path) { return to_text(util::read(path)); }

  util::EventLoop loop{util::ClockKind::test};
  tests::TempDir dir;
};

TEST_F(IntroducerNodeTest, ServesTheHubAtAFurlThatLastsAcrossStarts) {
  write_loopback_config();
  auto node = create();
  EXPECT_EQ(node->nodetype(), "introducer");
  EXPECT_EQ(node->get_service_named("introducer").get(), &node->introducer());
  EXPECT_EQ(read_text(dir / "private/introducer.furl"), node->introducer_url() + "\n");
  node->start_service();

  // A client reaches the hub at that FURL.
  auto tub = rpc::Tub::create(loop, std::nullopt);
  auto ref = tub->get_reference(node->introducer_url());
  loop.run_until(ref, 20);
  auto version = ref.value()->call_remote("get_version", {});
  loop.run_until(version, 20);
  EXPECT_TRUE(version.value().contains(Value(introducer_protocol_v2())));
  tub->stop();
  std::string furl = node->introducer_url();
  // The first node has to be stopped and released before another is made from the same directory
  // and port.
  stop(*node);
  node.reset();

  // This node is never started, so the equal FURL comes from what the first one left on disk.
  EXPECT_EQ(create()->introducer_url(), furl);
}

TEST_F(IntroducerNodeTest, AnOldTopLevelFurlFileMovesIntoPrivate) {
  write_loopback_config();
  std::string furl = create()->introducer_url();
  // Puts the file where the old layout had it, so the next create() has to move it back and keep
  // its FURL.
  util::rename(dir / "private/introducer.furl", dir / "introducer.furl");
  EXPECT_EQ(create()->introducer_url(), furl);
  EXPECT_FALSE(util::get_pathinfo(dir / "introducer.furl").exists);
  EXPECT_EQ(read_text(dir / "private/introducer.furl"), furl + "\n");

  // Both files: the node cannot tell which one the grid knows.
  util::write(dir / "introducer.furl", furl + "\n", "wt");
  try {
    create();
    ADD_FAILURE() << "no FurlFileConflictError";
  } catch (const FurlFileConflictError& e) {
    std::string text = e.what();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("This directory (" + dir.path() + ") contains both an old public\n", 0),
              0u)
        << text;
    EXPECT_NE(text.find("all grid members so they can update their merva.cfg."), std::string::npos);
  }
}

TEST_F(IntroducerNodeTest, RefusesConfigurationsItCannotRunWith) {
  write_config("[node]\ntub.port = disabled\ntub.location = disabled\n");
  try {
    create();
    ADD_FAILURE() << "an introducer without a listening tub started";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "config error: we are Introducer, but tub is not listening ('tub.port=' is empty)");
  }
  // The tub settings are usable this time, which leaves the [client] section as the cause of the
  // refusal.
  write_loopback_config("[client]\nshares.needed = 2\n");
  EXPECT_THROW(create(), UnknownConfigError);
}

}  // namespace
}  // namespace merva::introducer
