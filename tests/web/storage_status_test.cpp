// The storage page's texts: crawler progress, space-recovered lines with
// unknown estimates, and the page of a node without a storage server. With
// a real storage server: the summary of the lease checker's latest cycle,
// and a cycle in progress just after its start.
#include "node/web/storage_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/storage/expirer.hpp"
#include "node/storage/server.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/fileutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::web {
namespace {

// The callback writes to a local through a reference, so this helper only suits a resource that
// answers before render() returns. A later answer would write to a variable that is gone, and the
// caller would already hold a default Response. parse_target() runs first so that a query such as
// "?t=json" is split from the path before the resource sees the request.
Response render(Resource& resource, const std::string& target) {
  Request req;
  req.uri = target;
  req.parse_target();
  Response response;
  resource.render(req).add_callback([&](const Response& r) { response = r; });
  return response;
}

// The entries are taken by value so that each Value can be moved into the map; callers that pass a
// named vector, as RecoveredLines does, keep their own copy.
Value mapping(std::vector<std::pair<std::string, Value>> entries) {
  ValueMap map;
  for (auto& [key, value] : entries) map.insert(key, std::move(value));
  return Value(std::move(map));
}

TEST(StorageStatusTexts, CrawlerProgress) {
  // The wait comes from remaining-wait-time (90.0 gives "90 seconds"); next-crawl-time is present
  // but its 1000 does not appear. The null cycle estimate adds no text.
  EXPECT_EQ(format_crawler_progress(mapping({{"cycle-in-progress", Value(false)},
                                             {"next-crawl-time", Value(1000.0)},
                                             {"remaining-wait-time", Value(90.0)},
                                             {"estimated-time-per-cycle", Value()}})),
            "Next crawl in 90 seconds");
  // Each number has its own format: 12.34 is cut to one decimal, 99.9 seconds becomes 99 and not
  // 100, 4.0 gets two decimals, and 7200 seconds are divided by 60 to give 120 minutes.
  EXPECT_EQ(format_crawler_progress(mapping({{"cycle-in-progress", Value(true)},
                                             {"cycle-complete-percentage", Value(12.34)},
                                             {"estimated-cycle-complete-time-left", Value(99.9)},
                                             {"remaining-sleep-time", Value(4.0)},
                                             {"estimated-time-per-cycle", Value(7200.0)}})),
            "Current crawl 12.3% complete (ETA 99s) (next work in 4.00s)"
            " (estimated cycle time 120 minutes)");
  // A null estimate drops its whole parenthesis, for the ETA as for the cycle time, while a
  // percentage of zero is a real value and is still printed.
  EXPECT_EQ(format_crawler_progress(mapping({{"cycle-in-progress", Value(true)},
                                             {"cycle-complete-percentage", Value(0.0)},
                                             {"estimated-cycle-complete-time-left", Value()},
                                             {"remaining-sleep-time", Value(4.0)},
                                             {"estimated-time-per-cycle", Value()}})),
            "Current crawl 0.0% complete (next work in 4.00s)");
}

TEST(StorageStatusTexts, RecoveredLines) {
  std::vector<std::pair<std::string, Value>> known, unknown;
  for (const char* measure : {"buckets", "shares", "sharebytes", "diskbytes"}) {
    for (const char* suffix : {"", "-mutable", "-immutable"}) {
      std::string key = std::string("actual-") + measure + suffix;
      known.emplace_back(key, Value(std::int64_t{2000}));
      unknown.emplace_back(key, Value());
    }
  }
  // Index 0 is "actual-buckets", the first measure with the empty suffix, so reordering either
  // list above would put 3.9 under another key. The copy in unknown is not touched.
  known[0].second = Value(3.9);  // buckets, an estimate: truncated
  // The pair after the bucket count is the -mutable and -immutable bucket counts. Sizes use steps
  // of 1000, so 2000 bytes read "2.00 kB".
  EXPECT_EQ(format_recovered(mapping(known), "actual"),
            "2000 shares, 3 buckets (2000 mutable / 2000 immutable), 2.00 kB (2.00 kB / 2.00 kB)");
  // Just after a cycle starts every estimate is unknown.
  EXPECT_EQ(format_recovered(mapping(unknown), "actual"),
            "? shares, ? buckets (? mutable / ? immutable), unknown (unknown / unknown)");
}

TEST(StorageStatusPage, WithoutAStorageServer) {
  // A null server stands for a node that runs no storage. The HTML page still answers 200 with a
  // heading in place of the usual content, while the JSON form answers 404 with a plain sentence,
  // so a program can tell from the status alone.
  StorageStatus page(nullptr, "nick");
  Response html = render(page, "/storage");
  EXPECT_EQ(html.status, 200u);
  EXPECT_NE(html.body.find("<h1>No Storage Server Running</h1>"), std::string::npos);
  EXPECT_EQ(html.body.find("Accepting new shares"), std::string::npos);
  Response json = render(page, "/storage?t=json");
  EXPECT_EQ(json.status, 404u);
  EXPECT_EQ(json.body, "No Storage Server Running");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Google Test builds a new fixture for each test, so each one starts with its own directory and
// clock. The servers are locals of the test bodies and drop their references before loop and dir
// are destroyed.
class StorageStatusServerTest : public ::testing::Test {
 protected:
  // The last test writes this same number as its current-cycle-start-time, so the two must be
  // changed together.
  StorageStatusServerTest() { loop.advance(1700000000); }
  std::string storedir() const { return (std::filesystem::path(dir.path()) / "storage").string(); }
  std::shared_ptr<storage::StorageServer> make_server() {
    storage::StorageServerOptions options;
    // A fixed 2^30 bytes of free space keeps the results independent of the disk of the machine
    // that runs the tests.
    options.free_space = [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 30); };
    return std::make_shared<storage::StorageServer>(storedir(), Bytes(20, 7), options, loop);
  }
  // A one-share immutable bucket of 1000 bytes.
  static void add_share(storage::StorageServer& server, std::uint8_t n) {
    // A different n gives a different bucket, and n + 100 must stay within a byte, so n may be at
    // most 155. Nothing is written before close(), yet the share is counted by later cycles. at(0)
    // throws if share 0 was not allocated.
    server.allocate_buckets(Bytes(16, n), Bytes(32, n), Bytes(32, n + 100), {0}, 1000)
        .allocated.at(0)
        ->close();
  }

  tests::TempDir dir;
  util::EventLoop loop{util::ClockKind::test};
};

// Eleven cycles leave cycles 1 to 10 in the history; cycle 10, the latest,
// is summarised, not cycle 9, whose key comes last as text.
TEST_F(StorageStatusServerTest, TheLatestFinishedLeaseCycleIsSummarised) {
  auto server = make_server();
  add_share(*server, 1);
  server->start_service();
  loop.advance(361);  // the first cycle
  for (int cycle = 1; cycle <= 10; ++cycle) {
    // The second share arrives just before the last cycle, so only cycle 10 sees two shares. That
    // count is what tells its summary from the one of cycle 9, which saw one.
    if (cycle == 10) add_share(*server, 2);
    loop.advance(43201);
  }
  Value state = server->lease_checker().get_state();
  // The first cycle is number 0, so ten more end at 10. Eleven have finished but ten are kept,
  // which means cycle 0 has been dropped. As text "10" sorts before "2", so the last key is not
  // the latest cycle.
  ASSERT_EQ(state.at(Value("last-cycle-finished")), Value(10));
  ASSERT_EQ(state.at(Value("history")).as_map().size(), 10u);

  StorageStatus page(server, "nick");
  std::string html = render(page, "/storage").body;
  EXPECT_TRUE(contains(html, "Last complete cycle (which took ")) << html;
  // The match starts after the elapsed time and stops before the sizes, so neither is fixed by
  // this test.
  EXPECT_TRUE(contains(html, " ago) recovered: 0 shares, 0 buckets (0 mutable / 0 immutable), "))
      << html;
  EXPECT_TRUE(
      contains(html, "<li>and saw a total of 2 shares, 2 buckets (0 mutable / 2 immutable), "))
      << html;
  EXPECT_TRUE(contains(html,
                       "<li>but expiration was not enabled. If it had been, it would have "
                       "recovered: 0 shares, 0 buckets (0 mutable / 0 immutable), "))
      << html;
  EXPECT_FALSE(contains(html, "Current cycle:")) << "between cycles";
  EXPECT_FALSE(contains(html, "Corrupt shares:"));
  EXPECT_TRUE(contains(html, "Total buckets: <span>2</span>")) << html;
  std::string json = render(page, "/storage?t=json").body;
  // The quote after the brace requires at least one entry; an empty history would not match.
  EXPECT_TRUE(contains(json, "\"history\": {\"")) << json;
  (void)server->stop_service();
}

// A lease-checker cycle that has just begun (0% of its prefixes done, as a
// node finds it after a restart): the figures so far, every estimate
// unknown, and the corrupt shares found so far.
TEST_F(StorageStatusServerTest, ACycleJustBegunShowsUnknownEstimatesAndItsCorruptShares) {
  // No server exists yet to create the directory, and the state file has to be in place before
  // make_server() so that the page can show it. The service is never started and the clock is not
  // moved, so no crawling changes these figures.
  std::filesystem::create_directories(storedir());
  std::string si(26, 'a');
  util::write_atomically(
      storedir() + "/" + std::string(storage::format::LEASE_CHECKER_STATE) +
          std::string(storage::format::JSON_SUFFIX),
      as_bytes_view("{\"version\": 1, \"last-cycle-finished\": 4, \"current-cycle\": 5, "
                    "\"last-complete-prefix\": null, \"last-complete-bucket\": null, "
                    "\"current-cycle-start-time\": 1700000000, \"cycle-to-date\": {"
                    "\"corrupt-shares\": [[\"" +
                    si +
                    "\", 2]], \"space-recovered\": {"
                    "\"examined-shares\": 3, \"examined-buckets\": 2, "
                    "\"examined-buckets-mutable\": 1, \"examined-buckets-immutable\": 1, "
                    "\"examined-diskbytes-mutable\": 1000, \"examined-diskbytes-immutable\": 3000, "
                    "\"actual-shares\": 0, \"configured-shares\": 1}}}"));
  auto server = make_server();
  StorageStatus page(server, "nick");
  std::string html = render(page, "/storage").body;
  const std::string unknown =
      "? shares, ? buckets (? mutable / ? immutable), unknown (unknown / unknown)";
  // The plain literals are wrapped in std::string because the elements of a braced list in a
  // range-for must share one type. Figures absent from the state, such as configured-buckets, are
  // expected as 0, while estimates show "?". 1000 bytes still read "1000 B", but 3000 read "3.00
  // kB".
  for (const std::string& part :
       {std::string("Current crawl 0.0% complete"), std::string("Current cycle:"),
        std::string("<li>So far, this cycle has examined 3 shares in 2 buckets (1 mutable / 1 "
                    "immutable) (1000 B / 3.00 kB)</li>"),
        std::string("<li>and has recovered: 0 shares, 0 buckets (0 mutable / 0 immutable), 0 B (0 "
                    "B / 0 B)</li>"),
        std::string("<li>If expiration were enabled, we would have recovered: 1 shares, 0 buckets "
                    "(0 mutable / 0 immutable), 0 B (0 B / 0 B) by now</li>"),
        "<li>and the remainder of this cycle would probably recover: " + unknown + "</li>",
        "<li>and the whole cycle would probably recover: " + unknown + "</li>",
        "this cycle would be expected to recover: " + unknown + "</li>",
        "Corrupt shares:<ul><li>SI " + si + " shnum 2</li></ul>"}) {
    EXPECT_TRUE(contains(html, part)) << part << "\n" << html;
  }
  // The state names cycle 4 as finished, but that number alone brings up no summary.
  EXPECT_FALSE(contains(html, "Last complete cycle")) << "the history is empty";
}

}  // namespace
}  // namespace merva::web
