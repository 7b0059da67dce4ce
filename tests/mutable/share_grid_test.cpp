// Mutable shares on a grid of real storage node processes on 127.0.0.1, half
// of them also serving HTTPS: each share format is written with one
// test-and-set call and read back field by field over either protocol.
#include <gtest/gtest.h>

#include "node/mutable/share_reader.hpp"
#include "tests/mutable/share_fixture.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

tests::ProcessGridOptions mixed_protocols(std::size_t nodes) {
  tests::ProcessGridOptions options;
  for (std::size_t i = 1; i < nodes; i += 2) options.https_nodes.insert(i);
  return options;
}

class ShareGridTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(Deferred<T> d) {
    return grid.wait(std::move(d));
  }
  std::shared_ptr<IStorageServer> storage(std::size_t i) {
    for (const auto& server : grid.broker()->get_known_servers()) {
      if (server->get_serverid() == grid.server_id(i)) return server->get_storage_server();
    }
    throw std::logic_error("no server object for node " + std::to_string(i));
  }

  tests::TempDir dir;
  util::EventLoop loop;
  tests::ProcessGrid grid{loop, dir.path(), 2, mixed_protocols(2)};
};

TEST_F(ShareGridTest, SharesRoundTripOverBothProtocols) {
  const ShareSpec specs[] = {{.shnum = 4},
                             {.sdmf = false, .shnum = 7, .segsize = 6, .datalen = 14}};
  for (std::size_t node = 0; node < grid.size(); ++node) {
    auto server = storage(node);
    for (const ShareSpec& spec : specs) {
      SCOPED_TRACE("node " + std::to_string(node) + (spec.sdmf ? " SDMF" : " MDMF"));
      SharePieces pieces(spec);
      auto w = make_writer(spec, server);
      fill(*w, pieces);
      ASSERT_TRUE(wait(w->finish_publishing()).written);

      // Only the first bytes at hand: the rest comes from the server.
      auto header = wait(server->slot_readv(test_storage_index(), {spec.shnum}, {{0, 50}}));
      auto r = std::make_shared<MDMFSlotReadProxy>(server, test_storage_index(), spec.shnum,
                                                   header.at(spec.shnum).at(0));
      expect_fields(*r, spec, pieces, [&](auto d) { return wait(std::move(d)); });
      EXPECT_EQ(wait(r->get_verinfo()), w->get_verinfo());

      // A writer holding a stale checkstring changes nothing.
      ShareSpec newer = spec;
      newer.seqnum += 1;
      SharePieces other(newer);
      auto stale = make_writer(newer, server);
      stale->set_checkstring(Bytes(spec.sdmf ? 57 : 41, 'x'));
      fill(*stale, other);
      auto answer = wait(stale->finish_publishing());
      EXPECT_FALSE(answer.written);
      EXPECT_EQ(answer.read_data.at(spec.shnum).at(0), wait(r->get_checkstring()));
    }
    // A lease on a storage index without shares is no failure.
    EXPECT_NO_THROW(grid.wait(server->add_lease(pattern(16, 99), Bytes(32, 1), Bytes(32, 2))));
  }
}

}  // namespace
}  // namespace merva::mutable_
