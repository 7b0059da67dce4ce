// Downloads end to end: files encoded into shares on real StorageServers in
// a temporary directory, read back through ImmutableFileNode and the
// download node: whole files with most servers stopped, a table of ranged
// reads, corrupt blocks, a segment size the guess gets wrong, too few
// shares, servers that hang, and the download node's request queue.
#include "node/immutable/downloader/node.hpp"

#include <gtest/gtest.h>

#include "node/core/stats.hpp"
#include "node/immutable/downloader/share.hpp"
#include "node/immutable/filenode.hpp"
#include "tests/immutable/downloader/grid.hpp"

namespace merva::immutable::downloader {
namespace {

using testing::EncodedFile;
using testing::Grid;
using testing::Mode;

// Each call builds its own StatsProvider, so the counters a test reads start from nothing and
// count just the reads made through this history.
std::shared_ptr<client::History> make_history() {
  return std::make_shared<client::History>(std::make_shared<StatsProvider>());
}

// The base fixture: one test-clock loop, ten servers and one history for each test. upload()
// stores share i on server i, which is why the tests can pick a share by stopping, hanging or
// corrupting a server.
class DownloadTest : public ::testing::Test {
 protected:
  // HungServersDoNotStallTheDownload subtracts this same start time to measure how long a read
  // took, so the two numbers must change together.
  DownloadTest() { loop_.advance(1700000000); }

  // Runs the loop (and the CPU pool) until d fires, moving the test clock
  // on only when nothing else is left to do.
  template <class T>
  void drive(const Deferred<T>& d, double step = 1.0) {
    // A turn that throws moves the clock by step, so the catch adds at most 2000 * step: 2000 s by
    // default, 10000 s with a step of 5. The bound makes a read that never ends a test failure
    // instead of a hang.
    for (int i = 0; i < 2000 && !d.called(); ++i) {
      try {
        loop_.run_until(d, 60);
      } catch (const std::exception&) {
        loop_.advance(step);
      }
    }
    // A fatal assertion needs a function returning void and leaves only this one, so the calling
    // test carries on after it.
    ASSERT_TRUE(d.called());
  }
  EncodedFile upload(std::uint64_t size,
                     std::uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE) {
    // Any 3 of the 10 shares rebuild the file. The segment size is rounded up to a multiple of 3:
    // 131072 becomes 131073, which gives blocks of 131073 / 3 = 43691 bytes.
    auto file = testing::encode_file(loop_, testing::pattern(size), 3, 10, max_segment_size);
    grid_.upload(file);
    return file;
  }
  // Each call returns a fresh node that has to find its shares again, while all nodes made here
  // report to the same history_.
  std::shared_ptr<ImmutableFileNode> node(const EncodedFile& file) {
    return std::make_shared<ImmutableFileNode>(file.cap, grid_.broker(), nullptr, nullptr,
                                               history_);
  }
  Bytes download(ImmutableFileNode& n, std::uint64_t offset = 0,
                 std::optional<std::uint64_t> size = std::nullopt) {
    auto d = util::download_to_data(n, offset, size);
    drive(d);
    return d.value();
  }
  // The Deferred is passed by value, but copies share one state: a caller that keeps its own d can
  // still read the error from it afterwards.
  std::string failure_of(Deferred<Bytes> d) {
    drive(d);
    EXPECT_TRUE(d.failed());
    return testing::failure_text(d);
  }

  // grid_ is built from loop_, and members are initialised in the order they are declared, so
  // loop_ must stay first.
  util::EventLoop loop_{util::ClockKind::test};
  Grid grid_{loop_, 10};
  std::shared_ptr<client::History> history_ = make_history();
};

TEST_F(DownloadTest, TenMiBWithSevenOfTenServersStopped) {
  auto file = upload(10 * 1024 * 1024);
  // This leaves servers 2, 5 and 7, exactly the three shares that decoding needs, so the read has
  // no spare share to fall back on.
  for (unsigned i : {0, 1, 3, 4, 6, 8, 9}) grid_.server(i).set_mode(Mode::stopped);
  auto n = node(file);
  EXPECT_EQ(download(*n), file.plaintext);
  auto status = n->ciphertext_node().download_status();
  EXPECT_EQ(status->get_status(), "idle");
  ASSERT_EQ(history_->list_all_download_statuses().size(), 1u);
  EXPECT_FALSE(status->get_active());
}

TEST_F(DownloadTest, RangedReads) {
  // 3 segments of 131073 bytes (k = 3), the last one short.
  auto file = upload(300000, 131072);
  auto n = node(file);
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> size;
  };
  // The table covers the edges: 131000 + 200 takes 73 bytes from segment 0 and 127 from segment 1,
  // 299999 + 5 is cut to one byte, 300000 and 400000 yield nothing, and 262000 + 38000 ends
  // exactly at the end of the file.
  std::vector<Case> cases = {
      {21, 100},          {0, 10},         {131000, 200},          {299999, std::nullopt},
      {299999, 5},        {300000, 10},    {400000, std::nullopt}, {5000, 0},
      {21, std::nullopt}, {262000, 38000},
  };
  for (const auto& c : cases) {
    // Clamping the start first keeps both iterators inside the plaintext: offset 400000 becomes
    // 300000, and the expected range is empty.
    std::uint64_t begin = std::min<std::uint64_t>(c.offset, file.plaintext.size());
    std::uint64_t end = c.size ? std::min<std::uint64_t>(begin + *c.size, file.plaintext.size())
                               : file.plaintext.size();
    Bytes expected(file.plaintext.begin() + begin, file.plaintext.begin() + end);
    EXPECT_EQ(download(*n, c.offset, c.size), expected)
        << "offset " << c.offset << " size " << (c.size ? std::to_string(*c.size) : "none");
  }
  // Reads that return no bytes count as downloads too, so the counter must equal the number of
  // cases, including the three empty ones.
  const auto& counters = history_->stats_provider()->counters();
  EXPECT_EQ(counters.at(Value("downloader.files_downloaded")).as_int64(),
            static_cast<std::int64_t>(cases.size()));
}

TEST_F(DownloadTest, FlippedBitInABlockIsReportedAndRepairedFromOtherShares) {
  auto file = upload(300000, 131072);
  // Share 0 lives on server 0; its data region starts at 36: block 1 of it.
  grid_.flip_bit(file, 0, 36 + 43691 + 5);
  auto n = node(file);
  EXPECT_EQ(download(*n), file.plaintext);
  // Only the server that held the bad block gets an advisory, and only one, although other servers
  // supplied blocks as well.
  EXPECT_EQ(grid_.advisories(0), 1u);
  for (unsigned i = 1; i < 10; ++i) EXPECT_EQ(grid_.advisories(i), 0u);
}

TEST_F(DownloadTest, SegmentSizeSmallerThanTheGuess) {
  auto file = upload(1000000, 128 * 1024);
  auto n = node(file);
  // The guess is one segment of 1000002 bytes, which puts offset 700000 in segment 0. The real
  // segments are 131073 bytes, so the range lies in segment 5, from 655365 to 786438, and the read
  // has to correct itself.
  EXPECT_EQ(download(*n, 700000, 1000),
            Bytes(file.plaintext.begin() + 700000, file.plaintext.begin() + 701000));
  // The same node now knows the real size, so this read covers the path without a guess.
  EXPECT_EQ(download(*n), file.plaintext);
}

TEST_F(DownloadTest, EightServersStoppedIsNotEnoughShares) {
  auto file = upload(300000);
  // Servers 8 and 9 still answer, which gives two shares where three are needed.
  for (unsigned i = 0; i < 8; ++i) grid_.server(i).set_mode(Mode::stopped);
  auto n = node(file);
  auto d = util::download_to_data(*n);
  // The whole text is compared, so a change to its wording or to the order of the shares breaks
  // this test. The two reachable shares stay listed as pending because they were found but are too
  // few.
  EXPECT_EQ(failure_of(d),
            "ran out of shares: complete= pending=Share(sh8-on-server-8),Share(sh9-on-server-9) "
            "overdue= unused= need 3. Last failure: None");
  EXPECT_THROW(d.value(), NotEnoughSharesError);
}

TEST_F(DownloadTest, NoServersHoldAnything) {
  // The file is encoded but not put on the grid, so the servers answer and hold no share. The
  // message is then "no shares" instead of "ran out of shares".
  auto file = testing::encode_file(loop_, testing::pattern(1000), 3, 10);
  auto n = node(file);
  EXPECT_EQ(failure_of(util::download_to_data(*n)), "no shares (need 3). Last failure: None");
}

TEST_F(DownloadTest, HungServersDoNotStallTheDownload) {
  auto file = upload(300000, 131072);
  grid_.server(0).set_mode(Mode::hung);        // never answers the share query
  grid_.server(1).set_mode(Mode::hung_reads);  // answers it, then never a read
  auto n = node(file);
  EXPECT_EQ(download(*n), file.plaintext);
  // This is test time, not real time: the clock moves on only when the loop has nothing left to
  // do, so the limit bounds the waits spent on the two hung servers.
  EXPECT_LT(loop_.seconds() - 1700000000, 60.0);
}

TEST_F(DownloadTest, AllServersHungEndsInFailure) {
  auto file = upload(1000);
  for (unsigned i = 0; i < 10; ++i) grid_.server(i).set_mode(Mode::hung);
  auto n = node(file);
  auto d = util::download_to_data(*n);
  // No server ever answers, so only timers can end this read. The larger step lets the same number
  // of turns cover more test time.
  drive(d, 5.0);
  EXPECT_THROW(d.value(), NoSharesError);
}

TEST_F(DownloadTest, ServerWithoutOverrunReadsTheHeaderFirst) {
  auto file = upload(1000);
  for (unsigned i = 0; i < 10; ++i) grid_.server(i).set_overrun(false);
  auto n = node(file);
  EXPECT_EQ(download(*n), file.plaintext);
  const auto& reads = grid_.server(0).reads();
  ASSERT_GE(reads.size(), 2u);
  // The 4-byte version comes first because it decides the layout of the rest. In a version 1
  // header the six 4-byte offsets then fill bytes 12 to 36, and the two size fields at 4 to 12 are
  // skipped.
  EXPECT_EQ(reads[0], (std::pair<std::uint64_t, std::uint64_t>(0, 4)));
  EXPECT_EQ(reads[1], (std::pair<std::uint64_t, std::uint64_t>(12, 24)));
}

TEST_F(DownloadTest, OverrunServerAsksTheHeaderAndGuessesInOneRoundTrip) {
  auto file = upload(1000);
  auto n = node(file);
  EXPECT_EQ(download(*n), file.plaintext);
  const auto& reads = grid_.server(0).reads();
  // The header, the guessed regions and the block lie close together in so
  // small a share: they merge into one read, the only round trip.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].first, 0u);
  // The read starts at 0 and may ask for more than the share holds, so the length is checked as a
  // lower bound.
  EXPECT_GE(reads[0].second, file.shares.at(0).size());
}

TEST_F(DownloadTest, SecondReadNeedsNoNewShareQueries) {
  auto file = upload(300000, 131072);
  auto n = node(file);
  download(*n, 0, 10);
  int queries = 0;
  for (unsigned i = 0; i < 10; ++i) queries += grid_.server(i).dyhb_queries();
  // Offset 200000 lies in segment 1, while the first read needed only segment 0. New blocks must
  // be fetched, but from shares already found.
  download(*n, 200000, 10);
  int after = 0;
  for (unsigned i = 0; i < 10; ++i) after += grid_.server(i).dyhb_queries();
  EXPECT_EQ(after, queries);
}

TEST_F(DownloadTest, SegmentsReadAheadSpreadOverTheServers) {
  // 16 segments: ranked by round trip alone (all equal here), every fetch
  // of the read-ahead would ask shares 0-2 while seven servers idle.
  auto file = upload(16 * 131073, 131073);
  auto n = node(file);
  EXPECT_EQ(download(*n), file.plaintext);
  const std::uint64_t block = 131073 / 3;
  unsigned serving = 0;
  for (unsigned i = 0; i < 10; ++i) {
    std::uint64_t bytes = 0;
    for (const auto& [offset, length] : grid_.server(i).reads()) bytes += length;
    // A total of at least one block separates the servers that supplied block data from those
    // asked only for headers and hashes.
    if (bytes >= block) ++serving;
  }
  EXPECT_GE(serving, 6u);
}

// These tests work on the DownloadNode directly, below ImmutableFileNode, so what they read is
// ciphertext and can't be compared with file.plaintext.
class DownloadNodeTest : public DownloadTest {
 protected:
  std::shared_ptr<DownloadNode> make(const EncodedFile& file) {
    // The fifth argument is the history, null here; a test that reads the counters has to create
    // its node with one.
    return DownloadNode::create(file.cap->verify_cap(), grid_.broker(), nullptr, nullptr, nullptr,
                                nullptr);
  }
};

TEST_F(DownloadNodeTest, CorruptBlocksAcrossTheReadAheadCostTheBlocksNotTheShares) {
  // 16 segments of 131073 bytes: blocks of 43691 from byte 36 of the share
  // data. Shares 0 and 1, which the first fetch asks first, are corrupt in
  // each block of the first read-ahead, whose requests are all out at once.
  constexpr std::uint64_t DATA = 36, BLOCK = 43691, SEGMENTS = 16;
  auto file = upload(SEGMENTS * 131073, 131072);
  for (std::uint64_t segnum = 0; segnum < Segmentation::READ_AHEAD; ++segnum) {
    // The flip hits byte 7 of the block, so each of these segments has two bad shares and eight
    // good ones, still enough to decode.
    for (ShareNumber shnum : {0, 1}) grid_.flip_bit(file, shnum, DATA + segnum * BLOCK + 7);
  }
  auto n = make(file);
  auto consumer = std::make_shared<util::MemoryConsumer>();
  auto d = n->read(consumer);
  drive(d);
  // Every segment checked against the ciphertext hash tree: the whole file.
  ASSERT_TRUE(d.succeeded()) << testing::failure_text(d);
  EXPECT_EQ(consumer->joined().size(), file.plaintext.size());
  EXPECT_GE(grid_.advisories(0), 1u);
  EXPECT_GE(grid_.advisories(1), 1u);
  for (unsigned i = 2; i < 10; ++i) EXPECT_EQ(grid_.advisories(i), 0u) << "server " << i;
  // Both readers lived on.
  for (const auto& share : n->shares()) {
    if (share->get_shnum() < 2) {
      EXPECT_TRUE(share->is_alive()) << share->repr();
    }
  }
}

TEST_F(DownloadNodeTest, GuessedSizes) {
  auto big = testing::encode_file(loop_, Bytes(5000000, 1), 3, 10);
  auto n = make(big);
  // 1048576 is rounded up to a multiple of 3, giving 1048578, and 5000000 bytes then need 5
  // segments. The false in the pair marks the count as a guess, since nothing has been fetched
  // yet.
  EXPECT_EQ(n->guessed_segment_size(), 1048578u);
  EXPECT_EQ(n->get_num_segments(), (std::pair<std::uint64_t, bool>(5, false)));
  auto small = testing::encode_file(loop_, Bytes(1000, 1), 3, 10);
  auto m = make(small);
  // A file shorter than the default segment size is guessed as one segment of its own length,
  // rounded up: 1000 becomes 1002.
  EXPECT_EQ(m->guessed_segment_size(), 1002u);
  EXPECT_EQ(m->get_num_segments(), (std::pair<std::uint64_t, bool>(1, false)));
}

TEST_F(DownloadNodeTest, SameSegmentTwiceIsOneFetch) {
  auto file = upload(300000, 131072);
  auto n = make(file);
  // Both requests are made before the loop runs, so the second arrives while the first is still
  // unanswered.
  auto [a, ca] = n->get_segment(2);
  auto [b, cb] = n->get_segment(2);
  drive(b);
  drive(a);
  ASSERT_TRUE(a.succeeded());
  ASSERT_TRUE(b.succeeded());
  EXPECT_EQ(a.value().offset, 2u * 131073);
  std::size_t active = 0;
  for (const auto& ev : n->download_status()->segment_events()) active += ev.active_time ? 1 : 0;
  // Both requests are recorded as active, yet the single decode below shows that one fetch
  // answered them both.
  EXPECT_EQ(active, 2u);
  EXPECT_EQ(n->download_status()->misc_events().size() > 0, true);
  std::size_t decodes = 0;
  for (const auto& ev : n->download_status()->misc_events()) decodes += ev.what == "decode";
  EXPECT_EQ(decodes, 1u);
}

TEST_F(DownloadNodeTest, CancelledRequestNeverFiresAndTheNextSegmentIsServed) {
  auto file = upload(300000, 131072);
  auto n = make(file);
  auto [a, ca] = n->get_segment(0);
  auto [b, cb] = n->get_segment(1);
  ca->cancel();
  drive(b);
  EXPECT_TRUE(b.succeeded());
  // Checked only after segment 1 has arrived, so the silence of the first request is not just a
  // matter of it being too early.
  EXPECT_FALSE(a.called());
  EXPECT_EQ(b.value().offset, 131073u);
}

TEST_F(DownloadNodeTest, SegmentSizeAfterTheUEBComesAtOnce) {
  auto file = upload(300000, 131072);
  auto n = make(file);
  auto d = n->get_segsize();
  drive(d);
  EXPECT_EQ(d.value(), 131073u);
  auto again = n->get_segsize();
  // The loop is not run between the call and this check, so the Deferred must already have fired
  // when it was returned.
  EXPECT_TRUE(again.called());
  EXPECT_EQ(again.value(), 131073u);
}

TEST_F(DownloadNodeTest, SegmentPastTheEnd) {
  auto file = upload(300000, 131072);
  auto n = make(file);
  // The file has segments 0 to 2. A fresh node has only a guessed count, so the request is driven
  // to its error instead of being expected to fail at once.
  auto [d, c] = n->get_segment(7);
  drive(d);
  EXPECT_THROW(d.value(), BadSegmentNumberError);
  auto [ok, c2] = n->get_segment(1);  // the node still serves
  drive(ok);
  EXPECT_TRUE(ok.succeeded());
}

TEST_F(DownloadTest, WrongUEBIsRefusedAndOtherSharesServe) {
  auto file = testing::encode_file(loop_, testing::pattern(300000), 3, 10, 131072);
  // The same size and encoding parameters with different content keep the two share layouts
  // aligned.
  auto other = testing::encode_file(loop_, testing::pattern(300000, 7), 3, 10, 131072, 0x43);
  // Share 0, the first one read, ends in another file's URI extension block
  // of the same length.
  Bytes& share = file.shares.at(0);
  const Bytes& foreign = other.shares.at(0);
  std::uint64_t tail = 4 + 1000;
  ASSERT_EQ(share.size(), foreign.size());
  // share refers into file.shares, so the copy has to come before the upload below, which stores
  // the altered bytes.
  std::copy(foreign.end() - tail, foreign.end(), share.end() - tail);
  grid_.upload(file);
  auto n = node(file);
  EXPECT_EQ(download(*n), file.plaintext);
  EXPECT_EQ(grid_.advisories(0), 1u);
}

TEST_F(DownloadNodeTest, ZeroSizeReadCountsAndFinishesAtOnce) {
  auto file = upload(1000);
  auto history = make_history();
  auto n = DownloadNode::create(file.cap->verify_cap(), grid_.broker(), nullptr, nullptr, history,
                                nullptr);
  auto consumer = std::make_shared<util::MemoryConsumer>();
  // Offset 2000 is past the end of the 1000-byte file, so the range is empty. The loop is never
  // driven, which shows that the read completes within the call.
  auto d = n->read(consumer, 2000, std::nullopt);
  EXPECT_TRUE(d.succeeded());
  EXPECT_EQ(
      history->stats_provider()->counters().at(Value("downloader.files_downloaded")).as_int64(), 1);
  ASSERT_EQ(n->download_status()->read_events().size(), 1u);
  // An empty read must still close its event, or the status would show it as running.
  EXPECT_TRUE(n->download_status()->read_events()[0].finish_time);
}

}  // namespace
}  // namespace merva::immutable::downloader
