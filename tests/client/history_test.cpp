// Tests of the operation history: recent records are kept, running ones are
// listed however many newer ones arrived, and each kind has its own lists.
#include "node/client/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace merva::client {
namespace {

// Stands for an upload that History only has to store and list. The counter tells records apart;
// the other answers are fixed.
class FakeUploadStatus : public IUploadStatus {
 public:
  explicit FakeUploadStatus(std::uint64_t counter) : counter_(counter) {}
  double get_started() const override { return 0; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  bool using_helper() const override { return false; }
  std::string get_status() const override { return "Not started"; }
  std::array<double, 3> get_progress() const override { return {0, 0, 0}; }
  // True for every record, yet the first test expects record 0 to be dropped: being active does
  // not by itself keep a record listed.
  bool get_active() const override { return true; }
  std::shared_ptr<IUploadResults> get_results() const override { return nullptr; }
  std::uint64_t get_counter() const override { return counter_; }

 private:
  std::uint64_t counter_;
};

class FakeDownloadStatus : public IDownloadStatus {
 public:
  explicit FakeDownloadStatus(std::uint64_t counter) : counter_(counter) {}
  double get_started() const override { return 0; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  bool using_helper() const override { return false; }
  std::string get_status() const override { return "idle"; }
  double get_progress() const override { return 0; }
  bool get_active() const override { return true; }
  std::uint64_t get_counter() const override { return counter_; }

 private:
  std::uint64_t counter_;
};

// Sorts the counters so that tests compare which records are listed, without depending on the
// order in which History returns them.
template <class Status>
std::vector<std::uint64_t> counters(const std::vector<std::shared_ptr<Status>>& statuses) {
  std::vector<std::uint64_t> out;
  for (const auto& s : statuses) out.push_back(s->get_counter());
  std::sort(out.begin(), out.end());
  return out;
}

// Half-open: range(1, 11) is 1 to 10, ten values. It is empty when from is not below to.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The test keeps no pointer to the uploads, so only History can keep them alive. Of the records 0
// to 10, the oldest gives way and 1 to 10 remain.
TEST(History, KeepsTheTenMostRecentUploadsThatNobodyElseHolds) {
  History history;
  for (std::uint64_t i = 0; i < 11; ++i) {
    history.add_upload(std::make_shared<FakeUploadStatus>(i));
  }
  EXPECT_EQ(counters(history.list_all_upload_statuses()), range(1, 11));
}

TEST(History, ListsARunningDownloadAfterTenNewerOnes) {
  History history;
  // This pointer is what "running" means here: the record stays listed for as long as someone
  // outside History holds it.
  auto running = std::make_shared<FakeDownloadStatus>(100);
  history.add_download(running);
  for (std::uint64_t i = 0; i < 12; ++i) {
    history.add_download(std::make_shared<FakeDownloadStatus>(i));
  }
  // Of the downloads 0 to 11, the last ten are 2 to 11. Appending 100 keeps the list sorted, as
  // the comparison with counters() needs.
  auto expected = range(2, 12);
  expected.push_back(100);
  EXPECT_EQ(counters(history.list_all_download_statuses()), expected);

  // Gives up the last outside reference. Record 100 left the ten most recent long ago, so it must
  // vanish from the list at once, with no further add_download to trigger that.
  running.reset();
  EXPECT_EQ(counters(history.list_all_download_statuses()), range(2, 12));
}

TEST(History, KindsHaveListsOfTheirOwnAndARecordIsListedOnce) {
  History history;
  // Both records stay held to the end, so each is at once recent and running; even so, and though
  // the upload is added twice, it must be listed once.
  auto upload = std::make_shared<FakeUploadStatus>(1);
  auto helper = std::make_shared<FakeUploadStatus>(2);
  history.add_upload(upload);
  history.add_upload(upload);
  history.notify_helper_upload(helper);
  EXPECT_EQ(counters(history.list_all_upload_statuses()), std::vector<std::uint64_t>{1});
  EXPECT_EQ(counters(history.list_all_helper_statuses()), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(history.list_all_download_statuses().empty());
}

// A History made without a provider reports null, so callers of stats_provider() must expect that.
TEST(History, HandsOnItsStatsProvider) {
  auto stats = std::make_shared<StatsProvider>();
  EXPECT_EQ(History(stats).stats_provider(), stats);
  EXPECT_EQ(History().stats_provider(), nullptr);
}

}  // namespace
}  // namespace merva::client

namespace merva::client {
namespace {

// These carry no counter, so the test below can compare only list sizes. Each call makes a new
// object, since the same record added again would not lengthen a list.
struct FakeMapupdate : IServermapUpdaterStatus {};
struct FakePublish : IPublishStatus {};
struct FakeRetrieve : IRetrieveStatus {};

// Each mutable kind keeps its own number of the most recent records.
TEST(History, MutableKindsKeepTheirMaximaAndCountTraffic) {
  auto stats = std::make_shared<StatsProvider>();
  History history(stats);
  // 50 rounds must overfill every list, so this number has to stay above the three maxima for the
  // size checks to mean anything. The second argument is the byte count that goes into the traffic
  // counters.
  for (int i = 0; i < 50; ++i) {
    history.notify_mapupdate(std::make_shared<FakeMapupdate>());
    history.notify_publish(std::make_shared<FakePublish>(), 100);
    history.notify_retrieve(std::make_shared<FakeRetrieve>(), 7);
  }
  EXPECT_EQ(history.list_all_mapupdate_statuses().size(), MAX_MAPUPDATE_STATUSES);
  EXPECT_EQ(history.list_all_publish_statuses().size(), MAX_PUBLISH_STATUSES);
  EXPECT_EQ(history.list_all_retrieve_statuses().size(), MAX_RETRIEVE_STATUSES);
  const auto running = std::make_shared<FakeRetrieve>();
  history.notify_retrieve(running, 0);
  for (int i = 0; i < 50; ++i) history.notify_retrieve(std::make_shared<FakeRetrieve>(), 0);
  // The 50 newer records push the held one out of the most recent, but it is still listed, hence
  // one more than the maximum.
  EXPECT_EQ(history.list_all_retrieve_statuses().size(), MAX_RETRIEVE_STATUSES + 1);
  EXPECT_EQ(*stats->counters().find(Value("mutable.files_published")), Value(std::int64_t{50}));
  EXPECT_EQ(*stats->counters().find(Value("mutable.bytes_published")), Value(std::int64_t{5000}));
  // Retrieves count when notified, whether or not their record is still kept: 50 in the first
  // loop, the held one, and 50 more make 101. Only the first loop passes bytes, so the total is 50
  // * 7 = 350.
  EXPECT_EQ(*stats->counters().find(Value("mutable.files_retrieved")), Value(std::int64_t{101}));
  EXPECT_EQ(*stats->counters().find(Value("mutable.bytes_retrieved")), Value(std::int64_t{350}));
}

}  // namespace
}  // namespace merva::client
