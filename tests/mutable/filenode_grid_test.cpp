// The mutable file node and its versions on ten real storage node processes
// (RPC and HTTPS mixed): operations on one node run one after another; a
// read of the best version that runs out of shares is tried once more on a
// fresh map; a version chosen from a map of any mode is read over that map;
// a modify that meets a competing writer retries on the refreshed map and
// keeps both changes; in-place updates read back right and read nothing of
// the file, also where the map forces a whole rewrite, and SDMF files are
// rewritten whole; a large append, whose shares go out of the writers'
// spools, reads back right.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "node/client/history.hpp"
#include "node/mutable/version.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/mutable/interposed_broker.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

constexpr std::uint64_t SEGMENT = 131073;  // 128 KiB rounded up to a multiple of k = 3

Bytes text(std::string_view s) { return to_bytes(s); }

// Retries at once: the tests need no waits between attempts.
Backoffer no_wait() {
  return [](MutableFileVersion&, std::exception_ptr) { return succeed(); };
}

class FileNodeGridTest : public ::testing::Test {
 protected:
  Bytes read_back(const std::shared_ptr<MutableFileNode>& node) {
    return g.wait(g.node_for(node->get_readcap())->download_best_version());
  }
  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g{loop, dir.path()};
};

TEST_F(FileNodeGridTest, OperationsOnOneNodeRunOneAfterAnother) {
  auto writer = g.create(text("first"), SDMF_VERSION);
  std::vector<std::string> finished;
  auto overwrite = writer->overwrite(std::make_shared<MutableData>(text("second")));
  auto read = writer->download_best_version();
  overwrite.add_callbacks([&](const auto&) { finished.push_back("overwrite"); }, nullptr);
  read.add_callbacks([&](const Bytes&) { finished.push_back("read"); }, nullptr);
  EXPECT_EQ(g.wait(read), text("second"));  // it ran after the overwrite
  EXPECT_EQ(finished, (std::vector<std::string>{"overwrite", "read"}));
  EXPECT_EQ(writer->get_size(), 6u);

  // A failure does not stop the chain: a node without its verification key
  // cannot publish, and the read after it still runs.
  auto reader = g.node_for(writer->get_readcap());
  auto refused = reader->upload(std::make_shared<MutableData>(text("x")), nullptr);
  auto after = reader->download_best_version();
  bool refused_first = false;
  after.add_callbacks([&](const Bytes&) { refused_first = refused.called(); }, nullptr);
  EXPECT_EQ(g.wait(after), text("second"));
  EXPECT_TRUE(refused_first);
  EXPECT_THROW(g.wait(refused), std::logic_error);
}

// Between each map update and the retrieve after it, the test puts another
// version's shares in place: the retrieve runs out of shares of the version
// its map found. The node tries once more on a fresh write-mode map, which
// finds the version now stored; when that read fails the same way, its
// failure is the caller's.
TEST_F(FileNodeGridTest, AReadOfTheBestVersionIsTriedOnceMoreOnAFreshMap) {
  const Bytes first = file_contents(140000, 1), second = file_contents(140000, 2);
  auto writer = g.create(first, MDMF_VERSION);
  const auto firsts = g.snapshot(writer);
  g.wait(writer->overwrite(std::make_shared<MutableData>(second)));
  const auto seconds = g.snapshot(writer);
  MutableGrid::restore(firsts);

  // The node's n-th retrieve finds swap_at[n] in place before its first
  // share read reaches a server.
  auto history = std::make_shared<client::History>();
  std::map<std::size_t, const MutableGrid::Snapshot*> swap_at;
  std::size_t seen = 0;
  auto broker = std::make_shared<InterposedBroker>(g.grid.broker(), [&] {
    const std::size_t retrieves = history->list_all_retrieve_statuses().size();
    for (; seen < retrieves; ++seen) {
      if (auto it = swap_at.find(seen + 1); it != swap_at.end()) MutableGrid::restore(*it->second);
    }
  });
  auto node = std::make_shared<MutableFileNode>(broker, g.secrets, DefaultEncoding{3, 10}, history);
  node->init_from_cap(std::dynamic_pointer_cast<const IURI>(writer->get_cap()));
  auto modes = [&] {
    std::multiset<std::string> out;
    for (const auto& s : history->list_all_mapupdate_statuses()) {
      out.insert(std::dynamic_pointer_cast<UpdateStatus>(s)->get_mode());
    }
    return out;
  };

  swap_at[1] = &seconds;  // the first read meets the second version
  EXPECT_EQ(g.wait(node->download_best_version()), second);
  EXPECT_EQ(history->list_all_retrieve_statuses().size(), 2u);
  EXPECT_EQ(modes(), (std::multiset<std::string>{std::string(MODE_READ), std::string(MODE_WRITE)}));

  swap_at[3] = &firsts;  // and now both reads meet another version
  swap_at[4] = &seconds;
  EXPECT_THROW(g.wait(node->download_best_version()), NotEnoughSharesError);
  EXPECT_EQ(history->list_all_retrieve_statuses().size(), 4u);  // no third try
  EXPECT_EQ(modes().size(), 4u);
}

// A version chosen from a check's map is read over that map. The second of
// two versions at one sequence number lies on the last three servers of the
// file's order only, which a fresh read-mode map, content with the first
// version, would not reach.
TEST_F(FileNodeGridTest, AVersionChosenFromAMapOfAnyModeIsReadOverThatMap) {
  const Bytes second = file_contents(5000, 2), rival = file_contents(5000, 3);
  auto writer = g.create(file_contents(5000, 1), SDMF_VERSION);
  const auto firsts = g.snapshot(writer);
  g.wait(writer->overwrite(std::make_shared<MutableData>(second)));
  const auto seconds = g.snapshot(writer);
  MutableGrid::restore(firsts);
  g.wait(g.node_for(writer->get_cap())->overwrite(std::make_shared<MutableData>(rival)));
  MutableGrid::restore(seconds, 0, 7);  // the rival keeps shares 7, 8 and 9

  auto map = g.update(writer, MODE_CHECK);
  ASSERT_EQ(map->recoverable_versions().size(), 2u);
  std::set<Bytes> read;
  for (const VersionInfo& v : map->recoverable_versions()) {
    read.insert(g.wait(writer->download_version(map, v)));
  }
  EXPECT_EQ(read, (std::set<Bytes>{second, rival}));
}

TEST_F(FileNodeGridTest, AModifyMeetingACompetingWriterKeepsBothChanges) {
  auto writer = g.create(text("start"), MDMF_VERSION);
  auto rival = g.node_for(writer->get_cap());
  std::vector<bool> first_times;
  Modifier append_a = [&](const Bytes& old, bool first_time,
                          std::shared_ptr<ServerMap>) -> Deferred<std::optional<Bytes>> {
    first_times.push_back(first_time);
    if (first_time) {
      // Between this modify's map update and its publish, another writer
      // appends "B".
      Modifier append_b = [](const Bytes& o, bool,
                             std::shared_ptr<ServerMap>) -> Deferred<std::optional<Bytes>> {
        Bytes out = o;
        out.push_back('B');
        return succeed(std::optional<Bytes>(out));
      };
      co_await rival->modify(append_b, no_wait());
    }
    Bytes out = old;
    if (out.empty() || out.back() != 'A') out.push_back('A');
    co_return out;
  };
  g.wait(writer->modify(append_a, no_wait()));
  EXPECT_EQ(first_times, (std::vector<bool>{true, false}));
  EXPECT_EQ(read_back(writer), text("startBA"));

  // A modifier that changes nothing publishes nothing.
  auto map = g.wait(writer->get_servermap(std::string(MODE_CHECK)));
  const std::uint64_t seqnum = map->highest_seqnum();
  Modifier same = [](const Bytes& old, bool,
                     std::shared_ptr<ServerMap>) -> Deferred<std::optional<Bytes>> {
    return succeed(std::optional<Bytes>(old));
  };
  EXPECT_EQ(g.wait(writer->modify(same, no_wait())), nullptr);
  EXPECT_EQ(g.wait(writer->get_servermap(std::string(MODE_CHECK)))->highest_seqnum(), seqnum);
}

// Each update goes the road it should: MDMF in place (a map update and the
// publish of the rewritten segments, no read of the file), SDMF by a whole
// rewrite (which reads the file first). The writing node keeps a history,
// which counts the reads.
TEST_F(FileNodeGridTest, UpdatesReadBackRightAndMDMFOnesStayInPlace) {
  struct Case {
    const char* name;
    int format;
    std::uint64_t size;    // of the old file
    std::uint64_t offset;  // of the new data
    std::uint64_t length;
  };
  const Case cases[] = {
      {"MDMF in the middle segment", MDMF_VERSION, 3 * SEGMENT, SEGMENT + 100, 500},
      {"MDMF across a boundary", MDMF_VERSION, 3 * SEGMENT - 50, SEGMENT - 10, 30},
      {"MDMF at the end", MDMF_VERSION, SEGMENT + 77, SEGMENT + 77, 300},
      {"MDMF appended at a segment boundary", MDMF_VERSION, 2 * SEGMENT, 2 * SEGMENT, 1000},
      {"MDMF past the end of the last segment", MDMF_VERSION, SEGMENT + 20, SEGMENT + 10, SEGMENT},
      {"MDMF into an empty file", MDMF_VERSION, 0, 0, 700},
      {"SDMF, rewritten whole", SDMF_VERSION, 5000, 4000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes contents = file_contents(c.size, 11);
    auto writer = g.create(contents, c.format);
    auto history = std::make_shared<client::History>();
    auto node = std::make_shared<MutableFileNode>(g.grid.broker(), g.secrets,
                                                  DefaultEncoding{3, 10}, history);
    node->init_from_cap(std::dynamic_pointer_cast<const IURI>(writer->get_cap()));
    node->set_size(1);  // a stale size: the version's own length holds
    const Bytes data = file_contents(c.length, 99);
    auto version = g.wait(node->get_mutable_version());
    g.wait(version->update(std::make_shared<MutableData>(data), c.offset));
    const std::size_t reads = history->list_all_retrieve_statuses().size();
    EXPECT_EQ(reads, c.format == MDMF_VERSION ? 0u : 1u);
    if (contents.size() < c.offset + c.length) contents.resize(c.offset + c.length);
    std::copy(data.begin(), data.end(), contents.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(read_back(writer), contents);
    auto after = g.update(g.node_for(writer->get_readcap()), MODE_CHECK);
    EXPECT_EQ(after->highest_seqnum(), 2u);
    EXPECT_EQ(after->shares_available().at(*after->best_recoverable_version()).shares, 10u);
  }
}

// A large in-place append: each writer spools most of its share, and the
// calls to the RPC and the HTTPS servers alike read it from the spool as the
// socket takes it. Every share has the new version, and the file reads back
// with the new data after the old.
TEST_F(FileNodeGridTest, ALargeInPlaceAppendGoesOutOfTheSpoolsAndReadsBackRight) {
  Bytes contents = file_contents(SEGMENT + 5, 3);
  auto writer = g.create(contents, MDMF_VERSION);
  const Bytes data = file_contents(6 << 20, 8);  // 2 MiB of blocks per share
  auto history = std::make_shared<client::History>();
  auto node = std::make_shared<MutableFileNode>(g.grid.broker(), g.secrets, DefaultEncoding{3, 10},
                                                history);
  node->init_from_cap(std::dynamic_pointer_cast<const IURI>(writer->get_cap()));
  auto version = g.wait(node->get_mutable_version());
  g.wait(version->update(std::make_shared<MutableData>(data), contents.size()));
  EXPECT_TRUE(history->list_all_retrieve_statuses().empty());  // in place
  append(contents, data);
  EXPECT_EQ(read_back(writer), contents);
  auto after = g.update(g.node_for(writer->get_readcap()), MODE_CHECK);
  EXPECT_EQ(after->highest_seqnum(), 2u);
  const auto best = *after->best_recoverable_version();
  EXPECT_EQ(best.datalen, contents.size());
  EXPECT_EQ(after->shares_available().at(best).shares, 10u);
  EXPECT_EQ(after->all_servers_for_version(best).size(), 10u);  // HTTPS and RPC-only nodes
}

TEST_F(FileNodeGridTest, AnUpdateWithoutValidUpdateDataRewritesTheWholeFile) {
  Bytes contents = file_contents(2 * SEGMENT, 5);
  auto writer = g.create(contents, MDMF_VERSION);
  auto map = g.update(writer, MODE_CHECK);
  const VersionInfo v = *map->best_recoverable_version();
  // Share 6's first block is damaged: its update data does not validate.
  g.damage(*writer, MutableGrid::holder_of(*map, 6), 6, v.offsets.at("share_data") + 16 + 9);
  const Bytes data = file_contents(50, 1);
  auto version = g.wait(writer->get_mutable_version());
  g.wait(version->update(std::make_shared<MutableData>(data), 10));
  std::copy(data.begin(), data.end(), contents.begin() + 10);
  EXPECT_EQ(read_back(writer), contents);
  // A whole new version: every share rewritten, the damaged one too.
  auto after = g.update(g.node_for(writer->get_readcap()), MODE_CHECK);
  EXPECT_EQ(after->highest_seqnum(), 2u);
  EXPECT_EQ(after->shares_available().at(*after->best_recoverable_version()).shares, 10u);
  auto bad = g.wait(std::make_shared<Retrieve>(writer, g.grid.broker(), after,
                                               *after->best_recoverable_version(), false, true)
                        ->verify());
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace merva::mutable_
