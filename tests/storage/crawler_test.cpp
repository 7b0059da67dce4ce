// The share crawler and the bucket counter: prefix order, slices and their
// sleeps, state files and resuming after a restart, and the conversion of
// older-format state files.
#include "node/storage/crawler.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "node/storage/pickle.hpp"
#include "node/storage/server.hpp"
#include "node/util/base32.hpp"
#include "node/util/jsonbytes.hpp"
#include "tests/storage/test_util.hpp"

namespace merva::storage {
namespace {

using namespace merva::literals;
namespace fs = std::filesystem;

Value json_file(const std::string& path) {
  return util::jsonbytes::loads(testing::read_file(path));
}

void write_json(const std::string& path, const Value& value) {
  testing::write_file(path, util::jsonbytes::dumps_bytes(value));
}

// A bucket name that sorts into `prefix`, distinct per `n`.
std::string bucket_name(const std::string& prefix, int n) {
  // Five bytes are 40 bits, so the tail is 8 characters. With 16 "a" as filling and the
  // 2-character prefix, the name has the 26 characters of a real storage index. `n` must fit in
  // one byte to stay distinct.
  std::string tail = to_text(util::b2a(Bytes{static_cast<std::uint8_t>(n), 0, 0, 0, 0}));
  return prefix + std::string(24 - tail.size(), 'a') + tail;
}

// A crawler whose clock moves `step` seconds with every bucket it processes,
// so that slices end by time as they do on a busy server.
class SteppingCrawler final : public ShareCrawler {
 public:
  SteppingCrawler(const std::string& sharedir, const std::string& statefile, util::EventLoop& loop,
                  double step)
      : ShareCrawler(sharedir, statefile, loop, Timing{}), step_(step) {
    // Loading here lets a new crawler over an existing state file take up the saved position,
    // which the restart and progress tests depend on.
    load_state();
  }
  std::vector<std::string> processed;
  // Each sleep the crawler announces between slices, in seconds, in order.
  std::vector<double> sleeps;
  double step_;

 protected:
  // The loop's time plus all the time charged to buckets so far. `ticks_` is never reset, so this
  // clock runs ahead of the loop, whose own timers are not moved by it.
  double now() const override { return loop().seconds() + ticks_; }
  // The bucket is recorded first and its time charged afterwards, so a slice that ends by time
  // still includes the bucket that used it up.
  void process_bucket(std::int64_t, const std::string&, const std::string&,
                      const std::string& bucket) override {
    processed.push_back(bucket);
    ticks_ += step_;
  }
  void yielding(double sleep) override { sleeps.push_back(sleep); }

 private:
  double ticks_ = 0;
};

// Fixture for the crawler tests. Its loop moves only when a test calls advance(), so waits of an
// hour cost nothing. The loop and the directory are members, so they outlive the crawlers that a
// test body holds.
class CrawlerTest : public ::testing::Test {
 protected:
  CrawlerTest() { loop_.advance(1700000000); }
  std::string sharedir() const { return dir_ / "shares"; }
  // The path without its ending. Crawlers save to this name plus ".json", while a file at the bare
  // name counts as one in the older format.
  std::string state() const { return dir_ / "bucket_counter.state"; }
  // Makes only the directories, in the same two-level layout as storage_index_to_dir. No share
  // file is needed for a bucket to be crawled or counted.
  void make_bucket(const std::string& name) {
    fs::create_directories(sharedir() + "/" + name.substr(0, 2) + "/" + name);
  }

  util::EventLoop loop_{util::ClockKind::test};
  testing::TempDir dir_;
};

TEST(Prefixes, AreTheFirstTwoBase32CharactersInByteOrder) {
  const auto& prefixes = crawler_prefixes();
  // Two characters from an alphabet of 32 give 32 x 32 = 1024 prefixes.
  ASSERT_EQ(prefixes.size(), 1024u);
  EXPECT_EQ(std::set<std::string>(prefixes.begin(), prefixes.end()).size(), 1024u);
  EXPECT_TRUE(std::is_sorted(prefixes.begin(), prefixes.end()));
  EXPECT_EQ(prefixes.front(), "22");
  EXPECT_EQ(prefixes[191], "7z");  // 6 x 32 begin with a digit
  EXPECT_EQ(prefixes[192], "a2");
  EXPECT_EQ(prefixes.back(), "zz");
  // Zero is written as "a", but digits sort before letters in byte order, so the crawl starts at
  // "22" and not at "aa".
  Bytes zero_si(16, 0);
  EXPECT_EQ(to_text(util::b2a(zero_si)).substr(0, 2), "aa");
}

TEST_F(CrawlerTest, BucketCounterRunsAfterSlowStartAndSavesJson) {
  make_bucket(bucket_name("22", 1));
  make_bucket(bucket_name("22", 2));
  make_bucket(bucket_name("mq", 3));
  auto counter = std::make_shared<BucketCountingCrawler>(sharedir(), state(), loop_);
  counter->start_service();
  // The first slice waits for a slow start of 300 s: after 299 s there is no count yet and 1 s
  // remains.
  loop_.advance(299);
  EXPECT_FALSE(counter->last_complete_bucket_count());
  EXPECT_EQ(counter->get_progress().at(Value("remaining-wait-time")), Value(1.0));
  // The whole cycle over all prefixes finishes within this one advance.
  loop_.advance(1);
  EXPECT_EQ(counter->last_complete_bucket_count(), 3);

  Value saved = json_file(state() + ".json");
  // Only the ".json" file remains after a save: nothing is written at the bare name, and the
  // temporary file is gone.
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(state() + ".json.tmp"));
  EXPECT_EQ(saved.at(Value("version")), Value(1));
  // Cycles are numbered from 0, so a finished cycle of 0 is a real result. A null current cycle
  // means that the crawler is between cycles.
  EXPECT_EQ(saved.at(Value("last-cycle-finished")), Value(0));
  EXPECT_TRUE(saved.at(Value("current-cycle")).is_none());
  const Value& counts = saved.at(Value("bucket-counts")).at(Value("0"));
  // Every prefix gets an entry, even though only two of them hold buckets here.
  EXPECT_EQ(counts.size(), 1024u);
  EXPECT_EQ(counts.at(Value("22")), Value(2));
  // A sample is a pair: the number of the cycle that took it, then the bucket names found under
  // that prefix.
  EXPECT_EQ(saved.at(Value("storage-index-samples")).at(Value("22")),
            Value::list({Value(0),
                         Value::list({Value(bucket_name("22", 1)), Value(bucket_name("22", 2))})}));
  // A finished cycle is followed by at least the minimum cycle time.
  Value progress = counter->get_progress();
  EXPECT_EQ(progress.at(Value("cycle-in-progress")), Value(false));
  EXPECT_EQ(progress.at(Value("remaining-wait-time")), Value(3600.0));
  // Waiting out the 3600 s is enough for cycle 1 to start and finish.
  loop_.advance(3600);
  EXPECT_EQ(json_file(state() + ".json").at(Value("last-cycle-finished")), Value(1));
  (void)counter->stop_service();
}

TEST_F(CrawlerTest, SlicesSleepNineTimesTheirLengthUpTo299Seconds) {
  // Six buckets are more than one slice handles, so the slice must end by time and not for want of
  // work.
  for (int i = 0; i < 6; ++i) make_bucket(bucket_name("22", i));
  auto crawler = std::make_shared<SteppingCrawler>(sharedir(), state(), loop_, 0.25);
  // The slow start is cleared before the service starts, so advance(0) is enough to run the first
  // slice.
  crawler->timing().slow_start = 0;
  crawler->start_service();
  loop_.advance(0);
  // Four buckets make a slice of 1 s, followed by 9 s of sleep.
  EXPECT_EQ(crawler->processed.size(), 4u);
  ASSERT_EQ(crawler->sleeps.size(), 1u);
  // Compared with a tolerance because the slice length is a difference between floating-point
  // times.
  EXPECT_NEAR(crawler->sleeps[0], 9.0, 1e-9);
  (void)crawler->stop_service();

  // A separate state file makes this crawler start from the first bucket instead of resuming where
  // the previous one stopped.
  auto slow = std::make_shared<SteppingCrawler>(sharedir(), dir_ / "slow.state", loop_, 40);
  slow->timing().slow_start = 0;
  slow->start_service();
  loop_.advance(0);
  ASSERT_EQ(slow->sleeps.size(), 1u);
  // One bucket takes 40 s, and nine times that would be 360 s, so the cap of 299 s applies.
  EXPECT_EQ(slow->sleeps[0], 299);
  (void)slow->stop_service();
}

TEST_F(CrawlerTest, RestartResumesAfterTheLastBucketDone) {
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    all.push_back(bucket_name("aa", i));
    make_bucket(all.back());
  }
  // The buckets were made in the order of `i`, but the crawler goes by name. Digits sort before
  // letters although they stand for higher base32 values, so the two orders can differ.
  std::sort(all.begin(), all.end());
  std::vector<std::string> seen;
  {
    // At 0.3 s a bucket, three take 0.9 s and the fourth brings the slice to 1.2 s, past its 1 s,
    // so the slice ends after four.
    auto first = std::make_shared<SteppingCrawler>(sharedir(), state(), loop_, 0.3);
    first->start_service();
    while (first->processed.size() < 4) loop_.advance(1);
    // Some buckets must be left over, or the second crawler would have nothing to resume.
    ASSERT_LT(first->processed.size(), all.size());
    (void)first->stop_service();
    seen = first->processed;
  }
  Value saved = json_file(state() + ".json");
  EXPECT_EQ(saved.at(Value("current-cycle")), Value(0));
  // The saved position names the last bucket processed, so a restart neither repeats it nor skips
  // the next one.
  EXPECT_EQ(saved.at(Value("last-complete-bucket")), Value(seen.back()));

  auto second = std::make_shared<SteppingCrawler>(sharedir(), state(), loop_, 0.3);
  second->start_service();
  // The last finished cycle is not an integer until the first cycle ends. Each step of 300 s
  // covers the slow start as well as the longest sleep of 299 s, so the loop makes progress every
  // time round.
  while (!json_file(state() + ".json").at(Value("last-cycle-finished")).is_integer()) {
    loop_.advance(300);
  }
  seen.insert(seen.end(), second->processed.begin(), second->processed.end());
  EXPECT_EQ(seen, all);  // each bucket once, in order
  (void)second->stop_service();
}

TEST_F(CrawlerTest, ProgressDuringACycle) {
  const auto& prefixes = crawler_prefixes();
  // The file holds only three keys, so loading must cope with the others being absent.
  write_json(state() + ".json",
             Value::map({{Value("version"), Value(1)},
                         {Value("current-cycle"), Value(0)},
                         {Value("last-complete-prefix"), Value(prefixes[511])}}));
  SteppingCrawler crawler(sharedir(), state(), loop_, 0);
  Value progress = crawler.get_progress();
  EXPECT_EQ(progress.at(Value("cycle-in-progress")), Value(true));
  // Index 511 is the 512th prefix, so 512 of 1024 are done, which is 50 percent.
  EXPECT_EQ(progress.at(Value("cycle-complete-percentage")), Value(50.0));
  // This crawler was never started and has timed no prefix, so there is nothing to base an
  // estimate on.
  EXPECT_TRUE(progress.at(Value("estimated-cycle-complete-time-left")).is_none());
  EXPECT_TRUE(progress.at(Value("estimated-time-per-cycle")).is_none());
}

TEST_F(CrawlerTest, AnInterruptedCountIsCompletedAfterRestart) {
  const auto& prefixes = crawler_prefixes();
  ValueMap first_half;
  // The saved half stands for 512 buckets, one in each of the first 512 prefixes, none of which
  // exist on disk.
  for (std::size_t i = 0; i < 512; ++i) first_half.insert_or_assign(Value(prefixes[i]), Value(1));
  write_json(state() + ".json",
             Value::map({{Value("version"), Value(1)},
                         {Value("last-cycle-finished"), Value()},
                         {Value("current-cycle"), Value(0)},
                         {Value("last-complete-prefix"), Value(prefixes[511])},
                         {Value("last-complete-bucket"), Value()},
                         {Value("current-cycle-start-time"), Value(5)},
                         {Value("bucket-counts"),
                          Value::map({{Value("0"), Value(std::move(first_half))}})}}));
  make_bucket(bucket_name("zy", 1));
  make_bucket(bucket_name("22", 1));  // in a prefix already counted: not seen again
  auto counter = std::make_shared<BucketCountingCrawler>(sharedir(), state(), loop_);
  counter->start_service();
  loop_.advance(300);
  // 512 saved counts plus the new bucket under "zy". Only two buckets are on disk, so 513 shows
  // that the saved counts were kept.
  EXPECT_EQ(counter->last_complete_bucket_count(), 513);
  (void)counter->stop_service();
}

TEST_F(CrawlerTest, BadStateFiles) {
  // Text that does not parse is no error: the crawler starts with a fresh state, and the next save
  // replaces the file.
  testing::write_file(state() + ".json", "{not json"_b);
  auto counter = std::make_shared<BucketCountingCrawler>(sharedir(), state(), loop_);
  counter->save_state();
  EXPECT_EQ(json_file(state() + ".json").at(Value("version")), Value(1));

  // This file parses, but "a1" is not a crawler prefix, as the base32 digits run from 2 to 7. A
  // position that cannot be found is an error, unlike unreadable text.
  write_json(state() + ".json", Value::map({{Value("version"), Value(1)},
                                            {Value("last-complete-prefix"), Value("a1")}}));
  EXPECT_THROW(BucketCountingCrawler(sharedir(), state(), loop_), std::invalid_argument);

  // The presence of a file at the bare name is enough, whatever it holds. The bad ".json" file is
  // still there too, so the error type shows that the older file is noticed first.
  testing::write_file(state(), "old"_b);
  EXPECT_THROW(BucketCountingCrawler(sharedir(), state(), loop_), MigratePickleFileError);
}

TEST_F(CrawlerTest, ServerStatisticsPublishOnlyANonZeroBucketCount) {
  auto server = std::make_shared<StorageServer>(dir_ / "storage", testing::nodeid(3),
                                                StorageServerOptions{}, loop_);
  server->start_service();
  loop_.advance(300);
  // The first cycle has finished with a count of 0, which differs from having no count. The
  // statistics leave the entry out all the same.
  EXPECT_EQ(server->bucket_counter().last_complete_bucket_count(), 0);
  EXPECT_FALSE(server->get_stats().contains(Value("storage_server.total_bucket_count")));
  server->allocate_buckets(Bytes(16, 0), testing::secret(1), testing::secret(2), {0}, 1)
      .allocated.at(0)
      ->close();
  // The share is closed before the next cycle begins, 3600 s after the first, so that cycle counts
  // its bucket.
  loop_.advance(3600);
  EXPECT_EQ(server->get_stats().at(Value("storage_server.total_bucket_count")), Value(1));
  (void)server->stop_service();
}

// Older-format files, written by the crawlers of an earlier release.
const char* BUCKET_COUNTER_PROTOCOL_0 =
    "286470300a5676657273696f6e0a70310a49310a73566c6173742d6379636c652d66696e69736865640a70320a"
    "49300a735663757272656e742d6379636c650a70330a4e73566c6173742d636f6d706c6574652d707265666978"
    "0a70340a4e73566c6173742d636f6d706c6574652d6275636b65740a70350a4e735663757272656e742d637963"
    "6c652d73746172742d74696d650a70360a49350a73566275636b65742d636f756e74730a70370a286470380a49"
    "300a286470390a5661610a7031300a49320a737373566c6173742d636f6d706c6574652d6275636b65742d636f"
    "756e740a7031310a49370a735673746f726167652d696e6465782d73616d706c65730a7031320a28647031330a"
    "5632320a7031340a2849300a286c7031350a5632326161616161616161616161616161616161616161616161"
    "610a7031360a61747031370a73732e";
// Input for the lease state conversion below. The values expected there come from these bytes, so
// the two must change together.
const char* LEASE_STATE_PROTOCOL_4 =
    "800495d0010000000000007d94288c0776657273696f6e944b018c136c6173742d6379636c652d66696e697368"
    "6564944e8c0d63757272656e742d6379636c65944b038c146c6173742d636f6d706c6574652d70726566697894"
    "8c026162948c146c6173742d636f6d706c6574652d6275636b6574948c1a6162636465666768696a6b6c6d6e6f"
    "707172737475767778797a948c1863757272656e742d6379636c652d73746172742d74696d65944741d954fc40"
    "2000008c0d6379636c652d746f2d64617465947d94288c0e636f72727570742d736861726573945d948c1a6161"
    "616161616161616161616161616161616161616161616161944b028694618c0f73706163652d7265636f766572"
    "6564947d94288c106578616d696e65642d6275636b657473944b058c0d61637475616c2d736861726573944b01"
    "758c136c656173652d6167652d686973746f6772616d947d94284b004a8051010086944b034a805101004a00a3"
    "020086944b01758c1a6c65617365732d7065722d73686172652d686973746f6772616d947d94284b014b044b02"
    "4b01758c1a636f6e666967757265642d65787069726174696f6e2d6d6f646594288c03616765944e4e8c076d75"
    "7461626c65948c09696d6d757461626c65948694749475752e";
// Input for the history conversion, which goes through a converter of its own.
const char* HISTORY_PROTOCOL_2 =
    "80027d71004b007d71012858180000006379636c652d73746172742d66696e6973682d74696d65737102473ff0"
    "000000000000474000000000000000867103581200000065787069726174696f6e2d656e61626c656471048958"
    "1a000000636f6e666967757265642d65787069726174696f6e2d6d6f6465710528580b0000006375746f66662d"
    "6461746571064e4a00105e5f5809000000696d6d757461626c65710785710874710958130000006c656173652d"
    "6167652d686973746f6772616d710a5d710b4b004a805101004b0287710c61581a0000006c65617365732d7065"
    "722d73686172652d686973746f6772616d710d7d710e4b014b0273580e000000636f72727570742d7368617265"
    "73710f5d7110580f00000073706163652d7265636f766572656471117d7112580f0000006578616d696e65642d"
    "73686172657371134b027375732e";

TEST_F(CrawlerTest, OlderFormatFilesConvertOnce) {
  testing::write_file(state(), from_hex(BUCKET_COUNTER_PROTOCOL_0));
  // The call returns the path of the new file, and the older file is removed once it is converted.
  EXPECT_EQ(upgrade_pickle_to_json(state(), convert_pickle_state_to_json), state() + ".json");
  EXPECT_FALSE(fs::exists(state()));
  Value counter = json_file(state() + ".json");
  EXPECT_EQ(counter.at(Value("bucket-counts")).at(Value("0")).at(Value("aa")), Value(2));
  EXPECT_EQ(counter.at(Value("storage-index-samples")).at(Value("22")).items()[1].size(), 1u);
  // The constructor throws while an older file is present, so building the crawler here also shows
  // that the conversion cleared the way.
  auto crawler = BucketCountingCrawler(sharedir(), state(), loop_);
  // The 7 is the stored total of the last complete cycle, not a sum over the counts, where "aa"
  // has 2.
  EXPECT_EQ(crawler.last_complete_bucket_count(), 7);
  // Nothing to do the second time.
  EXPECT_EQ(upgrade_pickle_to_json(state(), convert_pickle_state_to_json), state() + ".json");

  std::string lease_state = dir_ / "lease_checker.state";
  testing::write_file(lease_state, from_hex(LEASE_STATE_PROTOCOL_4));
  upgrade_pickle_to_json(lease_state, convert_pickle_state_to_json);
  Value cycle = json_file(lease_state + ".json").at(Value("cycle-to-date"));
  // JSON keys must be strings, so an age range used as a key becomes its two numbers joined by a
  // comma. In the same way the integer key 1 becomes "1" below.
  EXPECT_EQ(cycle.at(Value("lease-age-histogram")),
            Value::map({{Value("0,86400"), Value(3)}, {Value("86400,172800"), Value(1)}}));
  EXPECT_EQ(cycle.at(Value("leases-per-share-histogram")).at(Value("1")), Value(4));
  EXPECT_EQ(cycle.at(Value("corrupt-shares")),
            Value::list({Value::list({Value(std::string(26, 'a')), Value(2)})}));
  EXPECT_EQ(cycle.at(Value("configured-expiration-mode")),
            Value::list({Value("age"), Value(), Value(),
                         Value::list({Value("mutable"), Value("immutable")})}));

  std::string history = dir_ / "lease_checker.history";
  testing::write_file(history, from_hex(HISTORY_PROTOCOL_2));
  upgrade_pickle_to_json(history, convert_pickle_history_to_json);
  // The history is keyed by cycle number, which also turns into text.
  Value entry = json_file(history + ".json").at(Value("0"));
  EXPECT_EQ(entry.at(Value("cycle-start-finish-times")), Value::list({Value(1.0), Value(2.0)}));
  // In the history the histogram is a list of low end, high end and count, so its numbers stay
  // numbers. Only the cycle state needs joined keys.
  EXPECT_EQ(entry.at(Value("lease-age-histogram")),
            Value::list({Value::list({Value(0), Value(86400), Value(2)})}));
}

TEST_F(CrawlerTest, OlderFormatFilesThatCannotConvertChangeNothing) {
  // A readable file whose version is not 1, so the failure comes from the converter and not from
  // the pickle reader.
  testing::write_file(state(), from_hex("80027d7100580700000076657273696f6e71014b02732e"));
  try {
    upgrade_pickle_to_json(state(), convert_pickle_state_to_json);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "Only known version is 1");
  }
  // The older file stays and no ".json" appears, so a failed conversion loses no data and leaves
  // no partial result.
  EXPECT_TRUE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(state() + ".json"));
  // A file that names a program function is refused, never run.
  EXPECT_THROW(load_pickle(from_hex("800263706f7369780a73797374656d0a71002e")), PickleError);
  // The first four bytes of the stream used above: input that stops early is an error, not a
  // partial value.
  EXPECT_THROW(load_pickle(from_hex("80027d71")), PickleError);
}

}  // namespace
}  // namespace merva::storage
