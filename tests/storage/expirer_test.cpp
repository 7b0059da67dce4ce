// The lease checker: the three rules by age and by cutoff date over
// back-dated shares, what it removes, corrupt shares, the history and the
// statistics of a cycle across a restart.
#include "node/storage/expirer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/storage/common.hpp"
#include "node/storage/immutable.hpp"
#include "node/storage/mutable.hpp"
#include "node/util/jsonbytes.hpp"
#include "tests/storage/test_util.hpp"

namespace merva::storage {
namespace {

using namespace merva::literals;
using testing::nodeid;
using testing::secret;
namespace fs = std::filesystem;

constexpr double NOW = 1700000000;
constexpr double DAY = 86400;
// 31 days in seconds (31 * 86400). The share helpers add it to a grant time to get the expiry they
// store, so a lease granted 32 days before NOW is one day past its expiry and one granted 30 days
// before still has a day left.
constexpr double DURATION = 2678400;

// A storage index of 16 equal bytes, so each different n names a bucket of its own.
Bytes si(std::uint8_t n) { return Bytes(16, n); }

// The crawler's expiration settings, with defaults that only observe: age mode, both share types,
// removal off. Tests name just the fields they change, and designated initializers must follow the
// order of declaration here.
struct Expiry {
  bool enabled = false;
  std::string mode = "age";
  std::optional<std::int64_t> override_duration = std::nullopt;
  std::optional<std::int64_t> cutoff = std::nullopt;
  std::vector<std::string> sharetypes = {"mutable", "immutable"};
};

class ExpirerTest : public ::testing::Test {
 protected:
  // The test clock moves only by advance(), so it is set to NOW before any share or crawler
  // exists. All the back-dated grant times are relative to that moment.
  ExpirerTest() { loop_.advance(NOW); }

  std::string sharedir() const { return dir_ / "shares"; }
  std::string share_path(BytesView storage_index, unsigned shnum) const {
    return sharedir() + "/" + storage_index_to_dir(storage_index) + "/" + std::to_string(shnum);
  }
  // An immutable share whose leases were granted (or last renewed) at the
  // given times.
  void immutable_share(BytesView storage_index, unsigned shnum, std::vector<double> granted) {
    ShareFile share = ShareFile::create(share_path(storage_index, shnum), 100);
    // Numbers the leases from 1 in the order of `granted`, giving each its own pair of secrets. A
    // test can then tell which lease survived: the second one answers to secret(2).
    std::uint8_t n = 1;
    for (double t : granted) {
      // The lease is given its expiry, not its grant time. Whoever needs the time of the grant has
      // to work back from the expiry by the same 31 days.
      share.add_lease(LeaseInfo(1, secret(n), secret(n + 100), t + DURATION));
      ++n;
    }
  }
  void mutable_share(BytesView storage_index, unsigned shnum, std::vector<double> granted) {
    fs::create_directories(fs::path(share_path(storage_index, shnum)).parent_path());
    MutableShareFile share =
        create_mutable_sharefile(share_path(storage_index, shnum), nodeid(1), secret(9));
    share.writev({{0, Bytes(50, 5)}}, std::nullopt);
    std::uint8_t n = 1;
    for (double t : granted) {
      share.add_lease(std::nullopt,
                      LeaseInfo(1, secret(n), secret(n + 100), t + DURATION, nodeid(1)));
      ++n;
    }
  }
  std::shared_ptr<LeaseCheckingCrawler> make(const Expiry& setup) {
    // State and history are passed without a suffix, while the files read and written by the tests
    // carry ".json". CreationChecksModeAndFiles depends on the difference.
    return std::make_shared<LeaseCheckingCrawler>(
        sharedir(), dir_ / "lease_checker.state", dir_ / "lease_checker.history", loop_,
        setup.enabled, setup.mode, setup.override_duration, setup.cutoff, setup.sharetypes);
  }
  // Runs one whole cycle and answers its history entry.
  Value run_cycle(const Expiry& setup) {
    // Needs a directory without saved state, as it reads the entry of cycle 0. The 360 seconds of
    // test time are enough for that cycle to finish and reach the history file, where cycle
    // numbers are text keys.
    auto crawler = make(setup);
    crawler->start_service();
    loop_.advance(360);
    (void)crawler->stop_service();
    Value history = util::jsonbytes::loads(testing::read_file(dir_ / "lease_checker.history.json"));
    return history.at(Value("0"));
  }
  // Reads the counters under "space-recovered" only; the histograms and the settings of the cycle
  // sit beside that map, not in it.
  static std::int64_t counter(const Value& entry, const std::string& name) {
    return entry.at(Value("space-recovered")).at(Value(name)).as_int64();
  }

  util::EventLoop loop_{util::ClockKind::test};
  testing::TempDir dir_;
};

TEST_F(ExpirerTest, ConfiguredRuleTable) {
  const double cutoff = NOW - 10 * DAY;
  // `configured_expired` is the verdict under the settings of the case, `original_expired` the one
  // by the lease's own 31 days. They part when the settings are stricter (8 days old against an
  // override of 7: expired, though 23 days were left) or leave a share type out (a mutable share
  // 40 days old, immutable only: not expired, though 9 days overdue). The two cutoff cases fix the
  // boundary: one second before the cutoff is expired, exactly at it is not.
  struct Case {
    const char* what;
    Expiry setup;
    bool mutable_share;
    double granted;
    bool configured_expired;
    bool original_expired;
  } cases[] = {
      {"age: renewed 32 days ago", {}, false, NOW - 32 * DAY, true, true},
      {"age: renewed 30 days ago", {}, false, NOW - 30 * DAY, false, false},
      {"override 7 days: renewed 8 days ago",
       {.override_duration = 7 * 86400},
       false,
       NOW - 8 * DAY,
       true,
       false},
      {"override 7 days: renewed 6 days ago",
       {.override_duration = 7 * 86400},
       true,
       NOW - 6 * DAY,
       false,
       false},
      {"cutoff: granted a second before",
       {.mode = "cutoff-date", .cutoff = std::int64_t(cutoff)},
       false,
       cutoff - 1,
       true,
       false},
      {"cutoff: granted at the cutoff",
       {.mode = "cutoff-date", .cutoff = std::int64_t(cutoff)},
       true,
       cutoff,
       false,
       false},
      {"immutable only: an old mutable share",
       {.sharetypes = {"immutable"}},
       true,
       NOW - 40 * DAY,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the state and history of the previous case too, or the next crawler would carry on
    // from them instead of starting at cycle 0. The clock is not set back: it gains 360 seconds
    // per case, 36 minutes before the seventh, which is far less than the day of margin in the age
    // cases. The cutoff cases compare two fixed times and don't depend on it.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    if (c.mutable_share) {
      mutable_share(si(1), 0, {c.granted});
    } else {
      immutable_share(si(1), 0, {c.granted});
    }
    Value entry = run_cycle(c.setup);
    // There is one share in one bucket, so each counter can only be 0 or 1, and the bucket follows
    // its share.
    EXPECT_EQ(counter(entry, "configured-shares"), c.configured_expired ? 1 : 0);
    EXPECT_EQ(counter(entry, "configured-buckets"), c.configured_expired ? 1 : 0);
    EXPECT_EQ(counter(entry, "original-shares"), c.original_expired ? 1 : 0);
    EXPECT_EQ(counter(entry, "examined-shares"), 1);
    EXPECT_EQ(counter(entry, std::string("examined-shares-") +
                                 (c.mutable_share ? "mutable" : "immutable")),
              1);
    // Disabled: nothing removed.
    EXPECT_EQ(counter(entry, "actual-shares"), 0);
    EXPECT_TRUE(fs::exists(share_path(si(1), 0)));
  }
}

TEST_F(ExpirerTest, EnabledExpirationRemovesExpiredLeasesAndShares) {
  immutable_share(si(1), 0, {NOW - 40 * DAY});               // its only lease expired
  // The expired lease gets secret(1) and the fresh one secret(2), which the check on the remaining
  // lease below relies on.
  mutable_share(si(2), 0, {NOW - 40 * DAY, NOW - 1 * DAY});  // one of two expired
  immutable_share(si(3), 0, {NOW - 1 * DAY});
  Value entry = run_cycle({.enabled = true});
  EXPECT_FALSE(fs::exists(share_path(si(1), 0)));
  // Only the share file goes. Its directory stays behind empty, even though the bucket counts as
  // recovered in "actual-buckets".
  EXPECT_TRUE(fs::is_directory(fs::path(share_path(si(1), 0)).parent_path()));
  // Just the share that lost its last lease counts. The mutable share gave up one of two leases
  // and stays, so it adds nothing here.
  EXPECT_EQ(counter(entry, "actual-shares"), 1);
  EXPECT_EQ(counter(entry, "actual-shares-immutable"), 1);
  EXPECT_EQ(counter(entry, "actual-buckets"), 1);
  EXPECT_GT(counter(entry, "actual-diskbytes"), 0);
  EXPECT_EQ(counter(entry, "examined-buckets"), 3);
  ASSERT_TRUE(fs::exists(share_path(si(2), 0)));
  // Opens the share again from disk, so the check sees what was really stored after the removal.
  auto leases = MutableShareFile(share_path(si(2), 0)).get_leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_TRUE(leases[0]->is_renew_secret(secret(2)));
  // Leases are counted as they were found, before removal: two shares with one lease and one with
  // two, although the latter ends the cycle with a single lease.
  EXPECT_EQ(entry.at(Value("leases-per-share-histogram")),
            Value::map({{Value("1"), Value(2)}, {Value("2"), Value(1)}}));
  EXPECT_EQ(entry.at(Value("expiration-enabled")), Value(true));
  // The two empty values are the override duration and the cutoff date, neither of which is set in
  // this run.
  EXPECT_EQ(entry.at(Value("configured-expiration-mode")),
            Value::list({Value("age"), Value(), Value(),
                         Value::list({Value("mutable"), Value("immutable")})}));
}

TEST_F(ExpirerTest, AgeHistogramBucketsAreOneDayWide) {
  // Ages of 1.5, 0.5 and 0.25 days: two fall in the bucket from 0 to 86400 seconds, one in that
  // from 86400 to 172800. The at most 360 seconds that pass during the cycle move none of them
  // over a boundary.
  immutable_share(si(1), 0, {NOW - 1.5 * DAY, NOW - 0.5 * DAY, NOW - 0.25 * DAY});
  Value entry = run_cycle({});
  EXPECT_EQ(entry.at(Value("lease-age-histogram")),
            Value::list({Value::list({Value(0), Value(86400), Value(2)}),
                         Value::list({Value(86400), Value(172800), Value(1)})}));
}

TEST_F(ExpirerTest, BadSharesAreListedKeptAndDoNotStopTheWalk) {
  immutable_share(si(1), 0, {NOW - 40 * DAY});
  testing::write_file(share_path(si(1), 1), from_hex("00000007"));  // unknown version
  fs::create_directories(share_path(si(2), 4));                     // not a file at all
  immutable_share(si(3), 0, {NOW - 40 * DAY});
  Value entry = run_cycle({.enabled = true});
  auto corrupt = entry.at(Value("corrupt-shares")).items();
  // Sorted so that the test doesn't depend on the order in which the walk meets the bad shares.
  std::sort(corrupt.begin(), corrupt.end());
  std::string si1 = si_to_human_readable(si(1)), si2 = si_to_human_readable(si(2));
  EXPECT_EQ(corrupt, (Value::List{Value::list({Value(si1), Value(1)}),
                                  Value::list({Value(si2), Value(4)})}));
  // The readable share of bucket 1 went, the bucket itself counts as kept.
  EXPECT_FALSE(fs::exists(share_path(si(1), 0)));
  // Share 0 of bucket 1 and share 0 of bucket 3. A corrupt share stops neither its neighbour in
  // the same bucket nor the buckets after it from being handled.
  EXPECT_EQ(counter(entry, "actual-shares"), 2);
  EXPECT_EQ(counter(entry, "actual-buckets"), 1);  // only bucket 3
  EXPECT_FALSE(fs::exists(share_path(si(3), 0)));
}

TEST_F(ExpirerTest, HistoryKeepsTheLastTenCycles) {
  auto crawler = make({});
  // Shortens the wait between cycles, and is set before the service starts so that it holds from
  // the first one.
  crawler->timing().minimum_cycle_time = 10;
  crawler->start_service();
  loop_.advance(360);
  // The long advance above completes cycle 0 and each of these steps one more, up to cycle 10.
  // That makes eleven cycles for ten places, so the entry of cycle 0 is dropped.
  for (int i = 0; i < 10; ++i) loop_.advance(10);
  (void)crawler->stop_service();
  Value history = util::jsonbytes::loads(testing::read_file(dir_ / "lease_checker.history.json"));
  ASSERT_EQ(history.size(), 10u);
  EXPECT_FALSE(history.contains(Value("0")));
  EXPECT_TRUE(history.contains(Value("1")));
  EXPECT_TRUE(history.contains(Value("10")));
  EXPECT_FALSE(fs::exists(dir_ / "lease_checker.history.json.tmp"));
  Value state = crawler->get_state();
  // Between two cycles there is no partial result to report, so the key is absent rather than
  // empty.
  EXPECT_FALSE(state.contains(Value("cycle-to-date")));
  EXPECT_EQ(state.at(Value("history")), history);
}

TEST_F(ExpirerTest, ARestartedCycleKeepsItsStatistics) {
  const auto& prefixes = crawler_prefixes();
  ValueMap recovered;
  // Five shares already examined before the restart. The state file below says that cycle 0 is
  // under way and its first prefix done, so a crawler loading it must go on from the second prefix
  // and add to these numbers.
  recovered.insert_or_assign(Value("examined-shares"), Value(5));
  Value cycle =
      Value::map({{Value("corrupt-shares"), Value::list()},
                  {Value("space-recovered"), Value(std::move(recovered))},
                  {Value("lease-age-histogram"), Value::map({{Value("0,86400"), Value(5)}})},
                  {Value("leases-per-share-histogram"), Value::map()}});
  testing::write_file(
      dir_ / "lease_checker.state.json",
      util::jsonbytes::dumps_bytes(Value::map({{Value("version"), Value(1)},
                                               {Value("current-cycle"), Value(0)},
                                               {Value("last-complete-prefix"), Value(prefixes[0])},
                                               {Value("cycle-to-date"), cycle}})));
  // The share has to lie behind the finished prefix: in the first one, the resumed cycle would
  // pass it by and the totals would stay at 5.
  immutable_share(si(0xff), 0, {NOW - 0.5 * DAY});  // prefix "77", after the first
  auto crawler = make({});
  Value progress_state = crawler->get_state();
  // Loading alone makes the saved statistics visible, before the service starts. The saved map
  // with the key "0,86400" comes out as a list of lower bound, upper bound and count.
  EXPECT_EQ(progress_state.at(Value("cycle-to-date")).at(Value("lease-age-histogram")),
            Value::list({Value::list({Value(0), Value(86400), Value(5)})}));
  EXPECT_TRUE(progress_state.at(Value("estimated-remaining-cycle"))
                  .at(Value("space-recovered"))
                  .at(Value("examined-shares"))
                  .is_float());
  crawler->start_service();
  loop_.advance(360);
  (void)crawler->stop_service();
  Value entry = util::jsonbytes::loads(testing::read_file(dir_ / "lease_checker.history.json"))
                    .at(Value("0"));
  // 5 from the saved state plus the 1 found after the restart. A cycle begun afresh would give 1.
  EXPECT_EQ(counter(entry, "examined-shares"), 6);
  EXPECT_EQ(entry.at(Value("lease-age-histogram")),
            Value::list({Value::list({Value(0), Value(86400), Value(6)})}));
}

TEST_F(ExpirerTest, EstimatesAreNoneBeforeTheFirstPrefix) {
  // A cycle under way with no finished prefix: nothing has been measured that an estimate could be
  // scaled up from, so the values are none instead of zero.
  testing::write_file(dir_ / "lease_checker.state.json",
                      "{\"version\": 1, \"current-cycle\": 0}"_b);
  Value state = make({})->get_state();
  const Value& remaining =
      state.at(Value("estimated-remaining-cycle")).at(Value("space-recovered"));
  EXPECT_EQ(remaining.size(), 48u);
  for (const auto& [name, value] : remaining.as_map()) EXPECT_TRUE(value.is_none()) << name.repr();
  EXPECT_TRUE(state.at(Value("estimated-current-cycle"))
                  .at(Value("space-recovered"))
                  .at(Value("actual-buckets"))
                  .is_none());
}

TEST_F(ExpirerTest, CreationChecksModeAndFiles) {
  try {
    make({.mode = "sometimes"});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "GC mode 'sometimes' must be 'age' or 'cutoff-date'");
  }
  // The mode is valid but lacks the cutoff it needs, which is refused at creation and not at the
  // first lease.
  EXPECT_THROW(make({.mode = "cutoff-date"}), std::invalid_argument);
  auto crawler = make({.mode = "cutoff-date", .override_duration = 5, .cutoff = 100});
  // An override duration belongs to age mode. Given together with a cutoff date it is dropped, not
  // kept and not an error.
  EXPECT_FALSE(crawler->override_lease_duration());
  EXPECT_EQ(crawler->cutoff_date(), 100);
  // Creating the crawler is enough to write an empty history; the service was never started.
  EXPECT_EQ(testing::read_file(dir_ / "lease_checker.history.json"), "{}"_b);
  // A file at the path without ".json" stops creation, even though the crawler above has already
  // written a valid JSON history next to it.
  testing::write_file(dir_ / "lease_checker.history", "old"_b);
  EXPECT_THROW(make({}), MigratePickleFileError);
}

}  // namespace
}  // namespace merva::storage
