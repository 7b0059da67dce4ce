// Publish on ten real storage node processes (RPC and HTTPS mixed): where a
// first publish puts its shares and what it reports; a publish over a stale
// map is an uncoordinated write; a server that stops answering costs the
// write time-out and its share, and too few answering servers fail the
// publish; in-place MDMF updates in the middle, at a segment boundary and
// into an empty file read back right, and maps an in-place update cannot
// use are refused before anything is written.
#include <gtest/gtest.h>

#include "node/util/deferredutil.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

constexpr std::uint64_t SEGMENT = 131073;  // 128 KiB rounded up to a multiple of k = 3

class PublishGridTest : public ::testing::Test {
 protected:
  PublishResult publish(const std::shared_ptr<MutableFileNode>& node,
                        const std::shared_ptr<ServerMap>& map, const Bytes& contents) {
    auto p = std::make_shared<Publish>(node, g.grid.broker(), map);
    return g.wait(p->publish(std::make_shared<MutableData>(contents)));
  }
  Bytes read_back(const std::shared_ptr<MutableFileNode>& node) {
    auto reader = g.node_for(node->get_cap()->get_readonly());
    return g.read(reader, g.update(reader, MODE_READ));
  }

  // What an in-place update of `data` at `offset` does: a map update that
  // fetches the update data, the old plaintext of the first and last
  // rewritten segments, and the publish of the rewritten segments.
  Deferred<PublishResult> update_in_place(const std::shared_ptr<MutableFileNode>& node,
                                          std::uint64_t offset, const Bytes& data,
                                          std::shared_ptr<ServerMap> map = nullptr) {
    const std::uint64_t start = offset / SEGMENT;
    auto probe = g.update(node, MODE_READ);
    const std::uint64_t old_size = probe->best_recoverable_version()->datalen;
    const std::uint64_t end =
        offset + data.size() < old_size ? (offset + data.size() - 1) / SEGMENT : start;
    if (!map) map = g.update(node, MODE_WRITE, nullptr, std::make_pair(start, end));
    const VersionInfo v = *map->best_recoverable_version();
    std::map<std::uint32_t, std::vector<Bytes>> blockhashes;
    std::map<std::uint32_t, std::pair<Bytes, Bytes>> starts, ends;
    for (std::uint32_t shnum = 0; shnum < v.N; ++shnum) {
      try {
        const UpdateData& d = map->get_update_data_for_share_and_verinfo(shnum, v);
        blockhashes[shnum] = d.blockhashes;
        starts[shnum] = d.start;
        ends[shnum] = d.end;
      } catch (const std::out_of_range&) {
      }
    }
    const std::uint64_t old_segments = (v.datalen + SEGMENT - 1) / SEGMENT;
    auto old_plaintext = [&](std::uint64_t segnum, auto blocks) {
      if (segnum >= old_segments) return Bytes{};
      auto r = std::make_shared<Retrieve>(node, g.grid.broker(), map, v);
      return g.wait(r->decode(std::move(blocks), segnum));
    };
    const Bytes first = old_plaintext(start, starts);
    const Bytes last = start == end ? first : old_plaintext(end, ends);
    auto uploadable = std::make_shared<TransformingUploadable>(std::make_shared<MutableData>(data),
                                                               offset, SEGMENT, first, last);
    auto p = std::make_shared<Publish>(node, g.grid.broker(), map);
    return p->update(uploadable, offset, std::move(blockhashes), v);
  }

  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g{loop, dir.path()};
};

TEST_F(PublishGridTest, AFirstPublishPlacesShareIOnTheIthServerAndAStaleMapLoses) {
  const Bytes first = file_contents(4000);
  auto writer = g.create(first, SDMF_VERSION);
  auto map = g.update(writer, MODE_CHECK);
  const auto servers = g.grid.broker()->get_servers_for_psi(writer->storage_index());
  for (std::uint32_t shnum = 0; shnum < 10; ++shnum) {
    EXPECT_EQ(map->debug_shares_on_server(servers.at(shnum)), std::set<std::uint32_t>{shnum});
  }
  EXPECT_EQ(writer->get_downloader_hints().at("k"), 3u);

  // Two writers update their maps; the second one publishes first.
  auto stale = g.update(writer, MODE_WRITE);
  auto other = g.node_for(writer->get_cap());
  auto fresh = g.update(other, MODE_WRITE);
  const Bytes second = file_contents(5000, 1);
  const PublishResult placed = publish(other, fresh, second);
  EXPECT_EQ(placed.shares, 10u);
  EXPECT_EQ(placed.servers, 10u);
  EXPECT_EQ(fresh->best_recoverable_version()->seqnum, 2u);

  auto p = std::make_shared<Publish>(writer, g.grid.broker(), stale);
  auto lost = p->publish(std::make_shared<MutableData>(file_contents(6000, 2)));
  EXPECT_THROW(g.wait(lost), UncoordinatedWriteError);
  EXPECT_TRUE(p->get_status()->get_active());
  EXPECT_EQ(read_back(writer), second);

  // A map made before any update is refused.
  auto unfit = std::make_shared<Publish>(writer, g.grid.broker(), std::make_shared<ServerMap>());
  EXPECT_THROW(g.wait(unfit->publish(std::make_shared<MutableData>(first))), std::logic_error);
}

TEST_F(PublishGridTest, AStoppedServerCostsTheWriteTimeoutAndItsShare) {
  const Bytes contents = file_contents(3 * SEGMENT, 4);
  auto writer = g.create(file_contents(1000), MDMF_VERSION);
  // Long enough for a running server's answer on a loaded machine: only the
  // stopped one may miss it.
  writer->timeouts.write = 8;
  auto map = g.update(writer, MODE_WRITE);
  const ServerPtr stopped = MutableGrid::holder_of(*map, 5);
  g.grid.pause(g.index_of(stopped));
  const double started = loop.seconds();
  const PublishResult placed = publish(writer, map, contents);
  const double took = loop.seconds() - started;
  EXPECT_GE(took, 8.0);
  EXPECT_LT(took, 40.0);
  EXPECT_EQ(placed.shares, 9u);
  EXPECT_EQ(placed.servers, 9u);
  const VersionInfo v = *map->best_recoverable_version();
  EXPECT_EQ(v.seqnum, 2u);
  EXPECT_EQ(map->shares_available().at(v).shares, 9u);
  // Its late answer, after the publish is gone, touches nothing.
  g.grid.resume(g.index_of(stopped));
  g.wait(util::defer_later(loop, 1.0));
  EXPECT_EQ(read_back(writer), contents);

  // With eight of ten servers stopped, fewer than k shares can be written.
  map = g.update(writer, MODE_WRITE);
  for (std::size_t i = 0; i < 8; ++i) g.grid.pause(i);
  auto p = std::make_shared<Publish>(writer, g.grid.broker(), map);
  auto failed = p->publish(std::make_shared<MutableData>(file_contents(100)));
  try {
    g.wait(failed);
    ADD_FAILURE() << "a publish that placed two shares succeeded";
  } catch (const NotEnoughServersError& e) {
    EXPECT_NE(std::string(e.what()).find("Publish ran out of good servers"), std::string::npos);
  }
  for (std::size_t i = 0; i < 8; ++i) g.grid.resume(i);
}

TEST_F(PublishGridTest, InPlaceUpdatesReadBackRight) {
  struct Case {
    const char* name;
    std::uint64_t size;    // of the old file
    std::uint64_t offset;  // of the new data
    std::uint64_t length;
  };
  const Case cases[] = {
      {"in the middle segment", 3 * SEGMENT, SEGMENT + 100, 500},
      {"across a boundary", 3 * SEGMENT - 50, SEGMENT - 10, 30},
      {"appended at a segment boundary", 2 * SEGMENT, 2 * SEGMENT, 1000},
      {"past the end of the last segment", SEGMENT + 20, SEGMENT + 10, SEGMENT},
      {"into an empty file", 0, 0, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes contents = file_contents(c.size, 11);
    auto writer = g.create(contents, MDMF_VERSION);
    writer->set_size(1);  // a stale size: the version's own length holds
    const Bytes data = file_contents(c.length, 99);
    const PublishResult placed = g.wait(update_in_place(writer, c.offset, data));
    EXPECT_EQ(placed.shares, 10u);
    if (contents.size() < c.offset + c.length) contents.resize(c.offset + c.length);
    std::copy(data.begin(), data.end(), contents.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(read_back(writer), contents);
  }
}

TEST_F(PublishGridTest, AnInPlaceUpdateRefusesAMapItCannotUse) {
  auto writer = g.create(file_contents(2 * SEGMENT), MDMF_VERSION);
  const Bytes data = file_contents(10, 1);
  auto with_range = [&] { return g.update(writer, MODE_WRITE, nullptr, std::make_pair(0, 0)); };

  // A share number without validated update data (a corrupt block of the
  // first segment in share 2: its update data fails validation).
  auto map = with_range();
  const VersionInfo v = *map->best_recoverable_version();
  g.damage(*writer, MutableGrid::holder_of(*map, 2), 2, v.offsets.at("share_data") + 16 + 5);
  EXPECT_THROW(g.wait(update_in_place(writer, 0, data, with_range())), UpdateNotInPlaceError);

  // A map that also lists a share of another version.
  map = with_range();
  VersionInfo rival = v;
  rival.root_hash = Bytes(32, 7);
  map->add_new_share(MutableGrid::holder_of(*map, 3), 3, rival, 0);
  EXPECT_THROW(g.wait(update_in_place(writer, 0, data, map)), UpdateNotInPlaceError);

  // Nothing was written: the file still reads as it was, at sequence 1.
  auto check = g.update(g.node_for(writer->get_cap()->get_readonly()), MODE_CHECK);
  EXPECT_EQ(check->highest_seqnum(), 1u);
}

}  // namespace
}  // namespace merva::mutable_
