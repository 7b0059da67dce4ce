// End-to-end tests of the uploader service over an in-process grid: a large
// file spread one share per server with nothing left in incoming/, the same
// bytes giving the same cap with nothing pushed, and the literal threshold.
#include "node/immutable/uploader.hpp"

#include <gtest/gtest.h>

#include "node/core/errors.hpp"
#include "node/core/uri.hpp"
#include "node/util/base32.hpp"
#include "tests/immutable/local_grid.hpp"

namespace merva::immutable {
namespace {

using testing::LocalGrid;

class FakeClient : public util::MultiService, public IUploaderClient {
 public:
  FakeClient(std::shared_ptr<IStorageBroker> broker) : broker_(std::move(broker)) {}
  DefaultEncodingParameters get_encoding_parameters() const override { return params; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker_; }
  std::shared_ptr<client::SecretHolder> get_secret_holder() const override { return secrets_; }
  DefaultEncodingParameters params;

 private:
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::SecretHolder> secrets_ =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
};

Bytes pattern_bytes(std::uint64_t size) {
  Bytes out(size);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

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

}  // namespace
}  // namespace merva::immutable
