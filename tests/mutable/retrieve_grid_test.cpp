// Retrieve on ten real storage node processes (RPC and HTTPS mixed): whole
// and ranged reads of SDMF and MDMF files are byte-exact; a damaged block is
// read around, reported and recorded, and found by verify mode; a share that
// vanishes from an HTTPS server is read around; a consumer can pause and
// stop the read.
#include <gtest/gtest.h>

#include <filesystem>

#include "node/core/errors.hpp"
#include "node/storage/common.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

constexpr std::uint64_t SEGMENT = 131073;  // 128 KiB rounded up to a multiple of k = 3

class RetrieveGridTest : public ::testing::Test {
 protected:
  std::shared_ptr<Retrieve> retrieve(const std::shared_ptr<MutableFileNode>& node,
                                     const std::shared_ptr<ServerMap>& map, bool verify = false) {
    return std::make_shared<Retrieve>(node, g.grid.broker(), map, *map->best_recoverable_version(),
                                      false, verify);
  }

  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g{loop, dir.path()};
};

TEST_F(RetrieveGridTest, WholeAndRangedReadsAreByteExact) {
  struct Range {
    std::uint64_t offset;
    std::optional<std::uint64_t> size;
  };
  const Bytes sdmf = file_contents(7000);
  const Bytes mdmf = file_contents(2 * SEGMENT + 5000, 7);  // three segments
  struct Case {
    const char* name;
    int format;
    const Bytes& contents;
    std::vector<Range> ranges;
  };
  const Case cases[] = {
      {"SDMF", SDMF_VERSION, sdmf, {{0, {}}, {100, 50}, {6999, 1}, {0, 0}}},
      {"MDMF",
       MDMF_VERSION,
       mdmf,
       {{0, {}},
        {10, 100},                    // inside the first segment
        {SEGMENT - 10, 20},           // across a boundary
        {5, SEGMENT - 5},             // ends exactly on a boundary
        {SEGMENT, SEGMENT},           // exactly the middle segment
        {2 * SEGMENT + 4000, {}},     // inside the short last segment, to the end
        {SEGMENT + 1, SEGMENT + 10},  // from the middle into the last
        {mdmf.size(), 0}}},
  };
  for (const Case& c : cases) {
    auto writer = g.create(c.contents, c.format);
    auto reader = g.node_for(writer->get_cap()->get_readonly());
    auto map = g.update(reader, MODE_READ);
    for (const Range& r : c.ranges) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(r.offset));
      const std::uint64_t size = r.size.value_or(c.contents.size() - r.offset);
      const Bytes expected(c.contents.begin() + static_cast<std::ptrdiff_t>(r.offset),
                           c.contents.begin() + static_cast<std::ptrdiff_t>(r.offset + size));
      EXPECT_EQ(g.read(reader, map, r.offset, r.size), expected);
    }
    // The read taught the node the version's encoding.
    EXPECT_EQ(reader->get_required_shares(), 3u);
    EXPECT_EQ(reader->get_total_shares(), 10u);
    EXPECT_THROW(g.read(reader, map, c.contents.size() + 1, 0), std::out_of_range);
  }
}

TEST_F(RetrieveGridTest, ADamagedBlockIsReadAroundReportedAndFoundByVerify) {
  const Bytes contents = file_contents(2 * SEGMENT, 3);
  auto writer = g.create(contents, MDMF_VERSION);
  auto map = g.update(writer, MODE_CHECK);
  const VersionInfo v = *map->best_recoverable_version();
  // Share 1 is among the k = 3 lowest, so a read meets it: one bit of its
  // second segment's block (after the first salt and block, and its salt).
  const ServerPtr server = MutableGrid::holder_of(*map, 1);
  const std::uint64_t block = SEGMENT / 3;
  g.damage(*writer, server, 1, v.offsets.at("share_data") + 16 + block + 16 + 100);

  auto reading = g.node_for(writer->get_cap()->get_readonly());
  // Every share known (a read-mode map may miss share 1 when its server is
  // slow to answer), so the read begins with shares 0, 1 and 2.
  auto read_map = g.update(reading, MODE_CHECK);
  auto r = retrieve(reading, read_map);
  auto consumer = std::make_shared<util::MemoryConsumer>();
  g.wait(r->download(consumer));
  EXPECT_EQ(consumer->joined(), contents);
  // Recorded in the map and the status, and reported to the server.
  EXPECT_TRUE(read_map->get_bad_shares().contains({server, 1}));
  ASSERT_EQ(r->get_status()->get_problems().size(), 1u);
  const std::string why =
      util::describe_failure(r->get_status()->get_problems().begin()->second).message;
  EXPECT_NE(why.find("block hash tree failure"), std::string::npos) << why;
  EXPECT_EQ(r->get_status()->get_status(), "Finished");
  EXPECT_EQ(r->get_status()->get_progress(), 1.0);
  g.grid.run_until([&] { return g.advisories(g.index_of(server)) == 1; });

  auto verify_map = g.update(reading, MODE_CHECK);
  auto bad = g.wait(retrieve(reading, verify_map, true)->verify());
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].server, server);
  EXPECT_EQ(bad[0].shnum, 1u);

  // Every other share is whole.
  auto whole = g.update(g.node_for(writer->get_cap()->get_readonly()), MODE_CHECK);
  std::vector<std::uint32_t> found;
  for (const auto& share : whole->get_known_shares()) found.push_back(share.shnum);
  EXPECT_EQ(found.size(), 10u);
}

TEST_F(RetrieveGridTest, AShareThatVanishesFromAnHttpsServerIsReadAround) {
  const Bytes contents = file_contents(SEGMENT + 10, 5);
  auto writer = g.create(contents, MDMF_VERSION);
  auto reader = g.node_for(writer->get_cap()->get_readonly());
  auto map = g.update(reader, MODE_CHECK);
  // After the map update saw them, the shares on the RPC nodes (even) and
  // the lowest share on an HTTPS node (odd) go away: the read has to use the
  // four other HTTPS shares, and meets the vanished one on its way.
  auto remove = [&](std::uint32_t shnum, const ServerPtr& server) {
    const auto path = g.grid.shares_dir(g.index_of(server)) /
                      storage::storage_index_to_dir(writer->storage_index()) /
                      std::to_string(shnum);
    ASSERT_TRUE(std::filesystem::remove(path)) << path;
  };
  std::optional<ShareKey> vanished;
  for (const auto& share : map->get_known_shares()) {
    if (g.index_of(share.server) % 2 == 0) {
      remove(share.shnum, share.server);
    } else if (!vanished || share.shnum < vanished->second) {
      vanished = ShareKey(share.server, share.shnum);
    }
  }
  ASSERT_TRUE(vanished);
  remove(vanished->second, vanished->first);
  map->proxies.clear();  // the cached first bytes would hide the loss
  EXPECT_EQ(g.read(reader, map), contents);
  EXPECT_TRUE(map->get_bad_shares().contains(*vanished));
}

// Pauses the producer at the first write; stops it there when asked to.
class PausingConsumer : public IConsumer {
 public:
  explicit PausingConsumer(bool stop) : stop_(stop) {}
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override {
    EXPECT_TRUE(streaming);
    producer_ = std::dynamic_pointer_cast<IPushProducer>(producer);
  }
  void unregisterProducer() override { producer_.reset(); }
  void write(BytesView data) override {
    written.insert(written.end(), data.begin(), data.end());
    if (++writes == 1) stop_ ? producer_->stopProducing() : producer_->pauseProducing();
  }
  void resume() { producer_->resumeProducing(); }

  Bytes written;
  int writes = 0;

 private:
  bool stop_;
  std::shared_ptr<IPushProducer> producer_;
};

TEST_F(RetrieveGridTest, AConsumerPausesAndStopsTheRead) {
  const Bytes contents = file_contents(3 * SEGMENT, 9);
  auto writer = g.create(contents, MDMF_VERSION);
  auto map = g.update(writer, MODE_READ);

  auto paused = std::make_shared<PausingConsumer>(false);
  auto r = retrieve(writer, map);
  auto read = r->download(paused);
  // The next segment is decoded and decrypted, then held.
  g.grid.run_until([&] { return r->get_status()->get_status() == "segment 1/2 (decrypting)"; });
  g.wait(util::defer_later(loop, 0.2));
  EXPECT_FALSE(read.called());
  EXPECT_EQ(paused->writes, 1);
  paused->resume();
  g.wait(read);
  EXPECT_EQ(paused->written, contents);

  auto stopping = std::make_shared<PausingConsumer>(true);
  auto stopped = retrieve(writer, map)->download(stopping);
  EXPECT_THROW(g.wait(stopped), DownloadStopped);
  EXPECT_EQ(stopping->writes, 1);
}

}  // namespace
}  // namespace merva::mutable_
