// Tests of server selection for upload over an in-process grid: spreading,
// small grids, the unhappy failure text with every bucket released, a server
// that never answers (test clock), existing shares, repair, and the texts.
#include "node/immutable/server_selection.hpp"

#include <gtest/gtest.h>

#include "node/core/errors.hpp"
#include "node/util/base32.hpp"
#include "tests/immutable/local_grid.hpp"

namespace merva::immutable {
namespace {

using testing::LocalGrid;
using testing::Mode;

// Sizes of a 10 MiB file at k = 3 in segments of 1 MiB.
constexpr std::uint64_t SHARE_SIZE = 3495254, BLOCK_SIZE = 349526, SEGMENTS = 10;
constexpr std::uint64_t UEB_SIZE = 400;

// The selector and the status are members so that tests can read the statistics and the final text
// after the selection has ended.
class SelectionTest : public ::testing::Test {
 protected:
  // Makes a new selector for each call and keeps it in the member, replacing the one before. The
  // first five characters of the base32 storage index name the upload in error texts. The Deferred
  // may already have fired on return.
  Deferred<Shareholders> select(LocalGrid& grid, std::uint32_t n, std::uint32_t k,
                                std::uint32_t happy) {
    selector = std::make_shared<Merva2ServerSelector>(to_text(util::b2a(si)).substr(0, 5),
                                                      std::nullopt, status, &loop);
    return selector->get_shareholders(grid.broker, secrets, si, SHARE_SIZE, BLOCK_SIZE, SEGMENTS, n,
                                      k, happy, UEB_SIZE);
  }
  // Polls without moving the clock, so it suits only selections whose servers all answer at once.
  // A failed selection throws from value().
  Shareholders select_now(LocalGrid& grid, std::uint32_t n, std::uint32_t k, std::uint32_t happy) {
    auto d = select(grid, n, k, happy);
    loop.poll();
    EXPECT_TRUE(d.called());
    return d.value();
  }
  // share number -> the server names holding a bucket; each share at one tracker.
  static std::map<ShareNumber, std::string> bucket_homes(const Shareholders& result) {
    std::map<ShareNumber, std::string> out;
    for (const auto& t : result.trackers) {
      for (ShareNumber s : t->bucket_shares()) {
        // emplace does not overwrite: its second is false when the share was already seen at
        // another tracker.
        EXPECT_TRUE(out.emplace(s, t->get_name()).second) << "share " << s << " placed twice";
      }
    }
    return out;
  }
  // Gives back the buckets a successful selection holds open; until then their files stay under
  // incoming/.
  static void abort_all(const Shareholders& result) {
    for (const auto& t : result.trackers) t->abort();
  }

  // Time moves only when a test calls advance(), so time-outs happen exactly where a test wants
  // them.
  util::EventLoop loop{util::ClockKind::test};
  Bytes si = Bytes(16, 0x5a);
  std::shared_ptr<client::SecretHolder> secrets =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
  std::shared_ptr<UploadStatus> status = std::make_shared<UploadStatus>();
  std::shared_ptr<Merva2ServerSelector> selector;
};

TEST_F(SelectionTest, TenServersTakeOneShareEach) {
  LocalGrid grid(10);
  Shareholders result = select_now(grid, 10, 3, 7);
  auto homes = bucket_homes(result);
  EXPECT_EQ(homes.size(), 10u);
  // Ten shares with ten different holders means one share each.
  std::set<std::string> servers;
  for (const auto& [s, name] : homes) servers.insert(name);
  EXPECT_EQ(servers.size(), 10u);
  EXPECT_TRUE(result.preexisting.empty());
  EXPECT_EQ(status->get_status(), "Placed all shares");
  EXPECT_EQ(selector->query_stats().repr(),
            "QueryStatistics(total=10 good=10 bad=0 full=0 error=0 contacted=10)");

  abort_all(result);
  // After the abort no unfinished share file may be left on any server.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
}

// Fewer servers than shares is no obstacle: three servers reach happiness three, and the ten
// shares are spread over them, several to a server.
TEST_F(SelectionTest, ThreeServersWithHappinessThree) {
  LocalGrid grid(3);
  Shareholders result = select_now(grid, 10, 3, 3);
  auto homes = bucket_homes(result);
  EXPECT_EQ(homes.size(), 10u);
  EXPECT_EQ(result.trackers.size(), 3u);
  abort_all(result);
}

// Five servers can give a happiness of five at most, so 7 is out of reach although all ten shares
// find a place. The buckets opened on the way must be released before the failure is reported.
TEST_F(SelectionTest, UnhappyGridFailsWithTheFullTextAndKeepsNoBucket) {
  LocalGrid grid(5);
  auto d = select(grid, 10, 3, 7);
  loop.poll();
  ASSERT_TRUE(d.failed());
  try {
    d.value();
  } catch (const UploadUnhappinessError& e) {
    const std::string text = e.what();
    const std::string head = "server selection failed for <Merva2ServerSelector for upload b'" +
                             to_text(util::b2a(si)).substr(0, 5) +
                             "'>: " + failure_message(5, 3, 7, 5) +
                             " (placed all 10 shares, want to place shares on at least 7 servers "
                             "such that any 3 of them have enough shares to recover the file, "
                             "sent 5 queries to 5 servers, 5 queries placed some shares, 0 placed "
                             "none (of which 0 placed none due to the server being full and 0 "
                             "placed none due to an error)), merged=sh0: ";
    // Only the head is compared, as the list that follows names servers in an arrangement that
    // depends on the permuted order.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.find("last failure"), std::string::npos);
  }
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
    // Looks at finished shares as well as incoming files, so a bucket closed instead of aborted
    // would show up.
    EXPECT_TRUE(grid.shares_on(i, si).empty()) << i;
  }
}

TEST_F(SelectionTest, AServerThatNeverAnswersIsPassedOverAfterTheTimeOut) {
  LocalGrid grid(10);
  grid.server(4).adapter().mode = Mode::hang;
  auto d = select(grid, 10, 3, 7);
  loop.poll();
  EXPECT_FALSE(d.called());
  // Its existence query times out, then (read-only now) its empty allocation
  // query of the pass.
  loop.advance(SERVER_QUERY_TIMEOUT);
  EXPECT_FALSE(d.called());
  // The second time-out ends the allocation query; only then can the selection finish with the
  // nine other servers.
  loop.advance(SERVER_QUERY_TIMEOUT);
  ASSERT_TRUE(d.called());
  Shareholders result = d.value();
  auto homes = bucket_homes(result);
  EXPECT_EQ(homes.size(), 10u);
  for (const auto& [s, name] : homes) EXPECT_NE(name, "server4");
  abort_all(result);
}

// Unlike a hanging server, this one does open a bucket but its answer comes too late. That bucket
// has to be aborted by whoever receives the answer, or it would stay open.
TEST_F(SelectionTest, AnAllocationAnsweredAfterTheTimeOutIsDroppedAndItsBucketsAborted) {
  LocalGrid grid(10);
  // Hold mode still answers existence queries, so only the allocation runs into the time-out and
  // one advance is enough.
  grid.server(4).adapter().mode = Mode::hold;
  auto d = select(grid, 10, 3, 7);
  loop.poll();
  EXPECT_FALSE(d.called());
  loop.advance(SERVER_QUERY_TIMEOUT);
  ASSERT_TRUE(d.called());
  {
    // The block ends the life of the result and its trackers before the late answer is delivered.
    Shareholders result = d.value();
    for (const auto& [s, name] : bucket_homes(result)) EXPECT_NE(name, "server4");
    abort_all(result);
  }
  // The selection and its trackers are gone when the answer comes.
  d = Deferred<Shareholders>();
  // Drops the test's last hold on the selection, so the clean-up below cannot lean on the selector
  // being alive.
  selector.reset();
  // The server made the bucket when it was asked, so its file exists although nobody has seen the
  // answer.
  EXPECT_EQ(grid.incoming_entries(4), 1u);
  grid.server(4).adapter().release_held();
  loop.poll();
  EXPECT_EQ(grid.incoming_entries(4), 0u);
}

TEST_F(SelectionTest, ShareNumbersOfNOrMoreCountForNothing) {
  // Server 0 is writable and answers them from allocate_buckets; the two
  // full servers are read-only and answer them from get_buckets.
  storage::StorageServerOptions tiny;
  // 1000 bytes free is far less than SHARE_SIZE, so these servers cannot take a share of the
  // upload, yet the 10-byte shares planted below fit.
  tiny.free_space = [] { return std::optional<std::uint64_t>(1000); };
  LocalGrid grid(1);
  grid.add_server(tiny);
  grid.add_server(tiny);
  for (std::size_t i = 0; i < 3; ++i) {
    // Server i gets share 10 + i, that is 10, 11 and 12, while an upload with n = 10 uses only 0
    // to 9.
    auto answer = grid.server(i).storage().allocate_buckets(
        si, Bytes(32, 3), Bytes(32, 4), {static_cast<std::int64_t>(10 + i)}, 10);
    for (auto& [s, bw] : answer.allocated) {
      bw->write(0, Bytes(10, 1));
      // Closing turns the bucket into a finished share, which the server then reports as one it
      // already has.
      bw->close();
    }
  }
  auto d = select(grid, 10, 3, 2);
  loop.poll();
  ASSERT_TRUE(d.failed());
  try {
    d.value();
  } catch (const UploadUnhappinessError& e) {
    // Only server 0 can take new shares, so happiness is 1 of the 2 wanted. If shares 11 and 12
    // counted, the two full servers would lift it to 3 and the selection would succeed.
    EXPECT_NE(std::string(e.what()).find(failure_message(1, 3, 2, 1)), std::string::npos)
        << e.what();
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
}

// With one of four servers failing at most three can hold shares, so a happiness of 4 is out of
// reach and the text has to carry the last error.
TEST_F(SelectionTest, AFailingServerIsNamedInTheFailureText) {
  LocalGrid grid(4);
  grid.server(0).adapter().mode = Mode::fail;
  auto d = select(grid, 10, 3, 4);
  loop.poll();
  ASSERT_TRUE(d.failed());
  try {
    d.value();
  } catch (const UploadUnhappinessError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(" (last failure (from <ServerTracker for server b'server0' and SI b'" +
                        to_text(util::b2a(si)).substr(0, 5) + "'>) was: "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), ')');
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
}

TEST_F(SelectionTest, SharesAlreadyInTheGridArePreexistingAndNotPushedAgain) {
  LocalGrid grid(10);
  Shareholders first = select_now(grid, 10, 3, 7);
  // The first selection must leave no open buckets, so that the shares stored next are the only
  // ones in the grid.
  abort_all(first);
  // Store one share per server directly.
  for (std::size_t i = 0; i < 10; ++i) {
    // Share i goes to server i, which already gives ten shares on ten different servers.
    auto answer = grid.server(i).storage().allocate_buckets(si, Bytes(32, 3), Bytes(32, 4),
                                                            {static_cast<std::int64_t>(i)}, 10);
    for (auto& [s, bw] : answer.allocated) {
      bw->write(0, Bytes(10, 1));
      bw->close();
    }
  }
  Shareholders again = select_now(grid, 10, 3, 7);
  // With every share in place no tracker is needed, and so no bucket is opened.
  EXPECT_TRUE(again.trackers.empty());
  EXPECT_EQ(again.preexisting.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(grid.incoming_entries(i), 0u) << i;
}

// A happiness of 0 sets no goal that could be missed. Two queries for two servers show that each
// was asked once and no second pass followed.
TEST_F(SelectionTest, ARepairRunsOnePass) {
  LocalGrid grid(2);
  Shareholders result = select_now(grid, 10, 3, 0);
  EXPECT_EQ(bucket_homes(result).size(), 10u);
  EXPECT_EQ(selector->query_stats().total, 2u);
  abort_all(result);
}

// The failure is there without polling the loop, since there is no server to wait for.
TEST_F(SelectionTest, NoServersAtAll) {
  LocalGrid grid(0);
  auto d = select(grid, 10, 3, 7);
  ASSERT_TRUE(d.failed());
  try {
    d.value();
  } catch (const NoServersError& e) {
    EXPECT_STREQ(e.what(), "client gave us zero servers");
  }
}

TEST_F(SelectionTest, AFullServerIsAskedOnlyWhatItHolds) {
  storage::StorageServerOptions tiny;
  tiny.free_space = [] { return std::optional<std::uint64_t>(1000); };
  LocalGrid grid(8);
  // Added after the eight roomy servers, so the full ones are named server8 and server9. The eight
  // are enough for a happiness of 7, with some of them taking more than one share.
  grid.add_server(tiny);
  grid.add_server(tiny);
  Shareholders result = select_now(grid, 10, 3, 7);
  auto homes = bucket_homes(result);
  EXPECT_EQ(homes.size(), 10u);
  for (const auto& [s, name] : homes) {
    EXPECT_NE(name, "server8");
    EXPECT_NE(name, "server9");
  }
  abort_all(result);
}

TEST(SelectionTexts, TrackerAndShareMapForms) {
  // Servers appear as the first eight base32 characters of their id. Each character stands for
  // five bits, so zero bytes print as a and 0xff bytes as 7; several holders of one share are
  // joined by a plus sign.
  ShareMap m{{0, {Bytes(20, 0)}}, {3, {Bytes(20, 0), Bytes(20, 0xff)}}};
  EXPECT_EQ(pretty_print_shnum_to_servers(m), "sh0: aaaaaaaa, sh3: aaaaaaaa+77777777");
  EXPECT_EQ(QueryStatistics{}.repr(),
            "QueryStatistics(total=0 good=0 bad=0 full=0 error=0 contacted=0)");
}

}  // namespace
}  // namespace merva::immutable
