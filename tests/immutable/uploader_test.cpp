// End-to-end tests of the uploader service over an in-process grid: a large
// file spread one share per server with nothing left in incoming/, the same
// bytes giving the same cap with nothing pushed, and the literal threshold.
// The helper connection runs over real tubs on 127.0.0.1: a small helper
// object whose version record the test chooses.
#include "node/immutable/uploader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/base32.hpp"
#include "tests/immutable/pattern_bytes.hpp"
#include "tests/immutable/local_grid.hpp"
#include "tests/introducer/fixture.hpp"
#include "tests/util/capture.hpp"

namespace merva::immutable {
namespace {

using testing::LocalGrid;

class FakeClient : public util::MultiService, public IUploaderClient {
 public:
  FakeClient(std::shared_ptr<IStorageBroker> broker) : broker_(std::move(broker)) {}
  DefaultEncodingParameters get_encoding_parameters() const override { return params; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker_; }
  std::shared_ptr<client::SecretHolder> get_secret_holder() const override { return secrets_; }
  rpc::Tub* get_tub() const override { return tub; }
  DefaultEncodingParameters params;
  rpc::Tub* tub = nullptr;

 private:
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::SecretHolder> secrets_ =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
};

using testing::pattern_bytes;

class UploaderTest : public ::testing::Test {
 protected:
  explicit UploaderTest(std::size_t servers = 10) : grid(servers) {}
  void SetUp() override {
    client = std::make_shared<FakeClient>(grid.broker);
    uploader = std::make_shared<Uploader>(std::nullopt, stats, history);
    client->add_service(uploader);
    client->start_service();
  }
  void TearDown() override { (void)client->stop_service(); }

  std::shared_ptr<UploadResults> upload(const Bytes& data) {
    auto d = uploader->upload(std::make_shared<Data>(data, Bytes(32, 2)), &loop);
    loop.run_until(d);
    return d.value();
  }

  util::EventLoop loop{util::ClockKind::test};
  LocalGrid grid;
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>();
  std::shared_ptr<client::History> history = std::make_shared<client::History>(stats);
  std::shared_ptr<FakeClient> client;
  std::shared_ptr<Uploader> uploader;
};

TEST_F(UploaderTest, TenMebibytesGoOneSharePerServerAndAgainGiveTheSameCap) {
  const Bytes data = pattern_bytes(10 * 1024 * 1024);
  auto results = upload(data);
  const std::string cap = to_text(results->get_uri());
  ASSERT_EQ(cap.substr(0, 8), "URI:CHK:");
  auto verifycap = CHKFileVerifierURI::init_from_string(results->get_verifycapstr());
  const Bytes si = verifycap->storage_index();
  std::set<ShareNumber> all;
  for (std::size_t i = 0; i < 10; ++i) {
    auto shares = grid.shares_on(i, si);
    EXPECT_EQ(shares.size(), 1u) << "server " << i;
    all.insert(shares.begin(), shares.end());
    EXPECT_EQ(grid.incoming_entries(i), 0u) << "server " << i;
    // shares/<prefix>/<storage index>/<shnum>
    const std::string b32 = to_text(util::b2a(si));
    for (ShareNumber s : shares) {
      EXPECT_TRUE(std::filesystem::exists(grid.server(i).storage().sharedir() + "/" +
                                          b32.substr(0, 2) + "/" + b32 + "/" + std::to_string(s)));
    }
  }
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(results->get_pushed_shares(), 10u);
  EXPECT_EQ(results->get_preexisting_shares(), 0u);
  EXPECT_EQ(results->get_ciphertext_fetched(), 0u);
  EXPECT_EQ(results->get_timings().count("contacting_helper"), 0u);
  ASSERT_EQ(history->list_all_upload_statuses().size(), 1u);
  auto status = history->list_all_upload_statuses().front();
  EXPECT_FALSE(status->get_active());
  EXPECT_EQ(status->get_progress(), (std::array<double, 3>{1.0, 1.0, 1.0}));

  auto again = upload(data);
  EXPECT_EQ(to_text(again->get_uri()), cap);
  EXPECT_EQ(again->get_pushed_shares(), 0u);
  EXPECT_EQ(again->get_preexisting_shares(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
  EXPECT_EQ(stats->counters().at(Value("uploader.files_uploaded")), Value(2));
}

// The servers refuse a share another upload is still writing; a second upload
// of the same bytes started meanwhile waits for the first and finds its shares.
TEST_F(UploaderTest, TwoUploadsOfOneFileAtOnceBothSucceed) {
  const Bytes data = pattern_bytes(300 * 1024);
  auto first = uploader->upload(std::make_shared<Data>(data, Bytes(32, 2)), &loop);
  auto second = uploader->upload(std::make_shared<Data>(data, Bytes(32, 2)), &loop);
  loop.run_until(first);
  loop.run_until(second);
  ASSERT_FALSE(first.failed());
  ASSERT_FALSE(second.failed());
  EXPECT_EQ(second.value()->get_uri(), first.value()->get_uri());
  // Either key pass may end first: one pushes every share, the other finds them.
  EXPECT_EQ(first.value()->get_pushed_shares() + second.value()->get_pushed_shares(), 10u);
  EXPECT_EQ(first.value()->get_preexisting_shares() + second.value()->get_preexisting_shares(),
            10u);
}

// An upload given up during server selection (its web client went away)
// leaves no bucket open on any server: neither those already answered nor
// those whose answers come after it gave up.
TEST_F(UploaderTest, AnUploadCancelledDuringSelectionLeavesNoBucket) {
  for (std::size_t answered_first : {std::size_t{0}, std::size_t{5}}) {
    const Bytes data = pattern_bytes(200 * 1024 + answered_first);
    for (std::size_t i = 0; i < 10; ++i) grid.server(i).adapter().mode = testing::Mode::hold;
    auto d = uploader->upload(std::make_shared<Data>(data, Bytes(32, 2)), &loop);
    // The key pass runs on other threads; then every server is asked.
    auto asked_all = [&] {
      for (std::size_t i = 0; i < 10; ++i) {
        if (grid.server(i).adapter().allocate_calls == 0) return false;
      }
      return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!asked_all() && std::chrono::steady_clock::now() < until) {
      loop.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(asked_all());
    for (std::size_t i = 0; i < answered_first; ++i) grid.server(i).adapter().release_held();
    d.cancel();
    EXPECT_THROW(d.value(), CancelledError);
    for (std::size_t i = 0; i < 10; ++i) {
      grid.server(i).adapter().mode = testing::Mode::normal;
      grid.server(i).adapter().release_held();
    }
    loop.poll();
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(grid.incoming_entries(i), 0u) << "server " << i << ", " << answered_first;
    }
    // The file can be uploaded at once.
    EXPECT_EQ(upload(data)->get_pushed_shares(), 10u) << answered_first;
  }
}

TEST_F(UploaderTest, FilesUpTo55BytesAreLiteral) {
  struct Case {
    std::uint64_t size;
    bool literal;
  };
  for (Case c : {Case{0, true}, Case{55, true}, Case{56, false}}) {
    const Bytes data = pattern_bytes(c.size);
    auto results = upload(data);
    const std::string cap = to_text(results->get_uri());
    EXPECT_EQ(cap.substr(0, 8), c.literal ? "URI:LIT:" : "URI:CHK:") << c.size;
    if (c.literal) {
      EXPECT_EQ(LiteralFileURI::init_from_string(results->get_uri())->data(), data);
      EXPECT_EQ(results->get_pushed_shares(), 0u);
    } else {
      EXPECT_EQ(results->get_pushed_shares(), 10u);
    }
    EXPECT_EQ(results->get_file_size(), c.size);
  }
  // Only the 56-byte upload reached the servers and the history.
  EXPECT_EQ(history->list_all_upload_statuses().size(), 1u);
}

class SmallGridUploaderTest : public UploaderTest {
 protected:
  SmallGridUploaderTest() : UploaderTest(5) {}
};

TEST_F(SmallGridUploaderTest, UnhappyUploadFailsAndLeavesNoBucket) {
  auto d = uploader->upload(std::make_shared<Data>(pattern_bytes(5000), Bytes(32, 2)), &loop);
  loop.run_until(d);
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(d.value(), UploadUnhappinessError);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
}

// An upload helper that answers get_version with `version`, or, without
// one, does not serve get_version at all.
class FakeHelper final : public rpc::Referenceable {
 public:
  explicit FakeHelper(std::optional<Value> version) : rpc::Referenceable(&RIHelper()) {
    if (version) {
      serve("get_version", [v = *version](rpc::Payload&) { return succeed(rpc::Payload(v)); });
    }
  }
};

Value helper_version(bool with_helper_key) {
  ValueMap record{{Value(to_bytes("application-version")), Value(to_bytes("helper 1"))}};
  if (with_helper_key) record.insert(Value(helper_protocol_v1()), Value(ValueMap{}));
  return Value(std::move(record));
}

class UploaderHelperTest : public UploaderTest {
 protected:
  void SetUp() override {}  // each test starts the uploader with its helper FURL
  void TearDown() override {
    if (client) (void)client->stop_service();
    settle();
  }

  // A helper tub on 127.0.0.1 serving `helper`; answers its FURL.
  std::string serve_helper(std::shared_ptr<FakeHelper> helper) {
    helper_tub = rpc::Tub::create(loop, std::nullopt);
    rpc::listenOnUnused(*helper_tub);
    return helper_tub->register_reference(std::move(helper));
  }
  void start_uploader(std::optional<std::string> furl) {
    client_tub = rpc::Tub::create(loop, std::nullopt);
    client = std::make_shared<FakeClient>(grid.broker);
    client->tub = client_tub.get();
    uploader = std::make_shared<Uploader>(furl, stats, history);
    client->add_service(uploader);
    client->start_service();
  }
  bool helper_held() const { return uploader->get_helper_info().second; }
  void wait_for(const std::function<bool()>& done) { introducer::testing::wait_until(loop, done); }
  // Lets the loop run what is already in flight (answers, disconnects).
  void settle() {
    for (int i = 0; i < 20; ++i) {
      loop.poll();
      loop.io().restart();
      loop.io().run_one_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<rpc::Tub> helper_tub;
  std::unique_ptr<rpc::Tub> client_tub;
};

TEST_F(UploaderHelperTest, AVersionedHelperIsHeldUntilItsConnectionDrops) {
  const std::string furl = serve_helper(std::make_shared<FakeHelper>(helper_version(true)));
  start_uploader(furl);
  EXPECT_EQ(uploader->get_helper_info(), std::make_pair(std::optional<std::string>(furl), false));
  wait_for([&] { return helper_held(); });
  EXPECT_EQ(uploader->get_helper_info().first, furl);

  // The held helper takes the upload; this one serves no upload_chk, and
  // its failure is the upload's: there is no fall-back to the direct road.
  auto d = uploader->upload(std::make_shared<Data>(pattern_bytes(5000), Bytes(32, 2)), &loop);
  wait_for([&] { return d.called(); });
  ASSERT_TRUE(d.failed());
  try {
    d.value();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("upload_chk"), std::string::npos) << e.what();
  }
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
  ASSERT_EQ(history->list_all_upload_statuses().size(), 1u);
  EXPECT_TRUE(history->list_all_upload_statuses().front()->using_helper());

  helper_tub->stop();
  wait_for([&] { return !helper_held(); });
}

TEST_F(UploaderHelperTest, AHelperWithoutGetVersionCountsAsTheFirstProtocol) {
  start_uploader(serve_helper(std::make_shared<FakeHelper>(std::nullopt)));
  wait_for([&] { return helper_held(); });
}

TEST_F(UploaderHelperTest, AHelperWhoseRecordLacksTheProtocolIsNotAdopted) {
  util::testing::Captured captured;
  start_uploader(serve_helper(std::make_shared<FakeHelper>(helper_version(false))));
  wait_for([&] {
    for (const auto& text : captured.logged()) {
      if (text.find("InsufficientVersionError") != std::string::npos) return true;
    }
    return false;
  });
  settle();
  EXPECT_FALSE(helper_held());
}

TEST_F(UploaderHelperTest, AnOfflineHelperLeavesUploadsOnTheDirectRoad) {
  // A FURL of a tub that no longer listens.
  std::string furl = serve_helper(std::make_shared<FakeHelper>(helper_version(true)));
  helper_tub->stop();
  start_uploader(furl);
  settle();
  EXPECT_EQ(uploader->get_helper_info(), std::make_pair(std::optional<std::string>(furl), false));
  EXPECT_EQ(upload(pattern_bytes(5000))->get_pushed_shares(), 10u);
}

TEST_F(UploaderHelperTest, AHelperThatComesLaterIsFoundByTheReconnector) {
  // The helper's tub keeps its id, port and swissnum across the restart.
  auto helper = std::make_shared<FakeHelper>(helper_version(true));
  const std::string pem = grid.root / "helper.pem", furl_file = grid.root / "helper.furl";
  helper_tub = rpc::Tub::create(loop, pem);
  const std::uint16_t port = rpc::listenOnUnused(*helper_tub);
  const std::string furl = helper_tub->register_reference(helper, furl_file);
  helper_tub.reset();
  start_uploader(furl);
  settle();
  EXPECT_FALSE(helper_held());

  helper_tub = rpc::Tub::create(loop, pem);
  rpc::listenOnUnused(*helper_tub, port);
  ASSERT_EQ(helper_tub->register_reference(helper, furl_file), furl);
  loop.advance(rpc::Reconnector::INITIAL_DELAY);
  wait_for([&] { return helper_held(); });
}

}  // namespace
}  // namespace merva::immutable
