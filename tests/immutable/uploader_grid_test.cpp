// The uploader service over grids of real storage node processes on
// 127.0.0.1 (tests/support/process_grid.hpp): where shares land on disk, the
// same bytes giving the same cap with nothing pushed, happiness over small
// grids and its exact failure text, a server that never answers, servers
// killed mid-upload, and the literal threshold. Every grid mixes the two
// storage protocols: the odd-numbered nodes also serve HTTPS, and the broker
// reaches those over HTTPS. The ten-node grid is started once for its suite.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "node/client/http_storage_server.hpp"
#include "node/core/errors.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/uploader.hpp"
#include "node/util/base32.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/immutable/pattern_bytes.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/node_files.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable {
namespace {

using tests::ProcessGrid;

// Seconds a query may take when a paused server is to be passed over: short,
// since it is asked twice (for its shares, then for buckets). Every other
// upload keeps the normal time-out, so a loaded machine cannot turn a slow
// answer into a different placement.
constexpr double QUERY_TIMEOUT = 3;

// The client node as the uploader service sees it.
using GridClient = downloader::testing::UploadClient;

using testing::pattern_bytes;

const Bytes CONVERGENCE(32, 7);

// The odd-numbered nodes of a grid of `nodes` serve HTTPS too.
tests::ProcessGridOptions mixed_protocols(std::size_t nodes) {
  tests::ProcessGridOptions options;
  for (std::size_t i = 1; i < nodes; i += 2) options.https_nodes.insert(i);
  return options;
}

// A grid of `nodes` processes, a client service with `params` and its
// uploader, torn down in the order the connections need.
struct Uploading {
  Uploading(std::size_t nodes, DefaultEncodingParameters params)
      : grid(loop, dir.path(), nodes, mixed_protocols(nodes)),
        client(std::make_shared<GridClient>(grid.broker(), params)),
        quick_client(std::make_shared<GridClient>(grid.broker(), params)),
        uploader(std::make_shared<Uploader>()),
        quick_uploader(std::make_shared<Uploader>(std::nullopt, nullptr, nullptr, QUERY_TIMEOUT)) {
    client->add_service(uploader);
    client->start_service();
    quick_client->add_service(quick_uploader);
    quick_client->start_service();
  }
  ~Uploading() {
    grid.wait(quick_client->stop_service());
    grid.wait(client->stop_service());
  }

  // With the short query time-out when `quick`.
  Deferred<std::shared_ptr<UploadResults>> start(const Bytes& data, bool quick = false) {
    return (quick ? quick_uploader : uploader)
        ->upload(std::make_shared<Data>(data, CONVERGENCE), &loop);
  }
  std::shared_ptr<UploadResults> upload(const Bytes& data, bool quick = false) {
    return grid.wait(start(data, quick));
  }

  // The storage index the uploader gives `data` under `params`.
  Bytes storage_index_of(const Bytes& data, DefaultEncodingParameters params) {
    auto plain = std::make_shared<Data>(data, CONVERGENCE);
    plain->set_default_encoding_parameters(params);
    return grid.wait(EncryptAnUploadable(plain).get_storage_index());
  }

  // Share numbers of `si` that node i holds, read from its directory
  // shares/<prefix>/<storage index>/<shnum>.
  std::set<ShareNumber> shares_on(std::size_t i, BytesView si) {
    const std::string b32 = to_text(util::b2a(si));
    const auto dir = grid.shares_dir(i) / b32.substr(0, 2) / b32;
    std::set<ShareNumber> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      out.insert(static_cast<ShareNumber>(std::stoul(entry.path().filename().string())));
    }
    return out;
  }
  // Share files of every storage index on every node.
  std::size_t stored_shares() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      for (const auto& path : tests::files_under(grid.shares_dir(i))) {
        if (path.string().find("/incoming/") == std::string::npos) ++n;
      }
    }
    return n;
  }
  // Files left anywhere under node i's incoming/.
  std::size_t incoming_files(std::size_t i) {
    return tests::files_under(grid.incoming_dir(i)).size();
  }
  Bytes storage_index_of_cap(const UploadResults& results) {
    return CHKFileVerifierURI::init_from_string(results.get_verifycapstr())->storage_index();
  }

  tests::TempDir dir;
  util::EventLoop loop;
  ProcessGrid grid;
  std::shared_ptr<GridClient> client;
  std::shared_ptr<GridClient> quick_client;
  std::shared_ptr<Uploader> uploader;
  std::shared_ptr<Uploader> quick_uploader;
};

// Ten nodes, started once for the suite; the paused-server case resumes its
// node before it ends.
class TenNodeGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { grid_ = new Uploading(10, DefaultEncodingParameters{}); }
  static void TearDownTestSuite() {
    delete grid_;
    grid_ = nullptr;
  }
  Uploading& g() { return *grid_; }

  static Uploading* grid_;
};
Uploading* TenNodeGridTest::grid_ = nullptr;

TEST_F(TenNodeGridTest, TenMebibytesGoOneSharePerServerAndAgainGiveTheSameCap) {
  for (std::size_t i = 0; i < 10; ++i) {
    const bool https = std::dynamic_pointer_cast<client::HTTPNativeStorageServer>(
                           g().grid.broker()->server(g().grid.server_id(i))) != nullptr;
    ASSERT_EQ(https, i % 2 == 1) << "node " << i;
  }
  const Bytes data = pattern_bytes(10 * 1024 * 1024);
  auto results = g().upload(data);
  const std::string cap = to_text(results->get_uri());
  ASSERT_EQ(cap.substr(0, 8), "URI:CHK:");
  const Bytes si = g().storage_index_of_cap(*results);
  std::set<ShareNumber> all;
  for (std::size_t i = 0; i < 10; ++i) {
    const auto shares = g().shares_on(i, si);
    EXPECT_EQ(shares.size(), 1u) << "node " << i;
    all.insert(shares.begin(), shares.end());
    EXPECT_EQ(g().incoming_files(i), 0u) << "node " << i;
  }
  EXPECT_EQ(all, (std::set<ShareNumber>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(results->get_pushed_shares(), 10u);
  EXPECT_EQ(results->get_preexisting_shares(), 0u);

  auto again = g().upload(data);
  EXPECT_EQ(to_text(again->get_uri()), cap);
  EXPECT_EQ(again->get_pushed_shares(), 0u);
  EXPECT_EQ(again->get_preexisting_shares(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(g().shares_on(i, si).size(), 1u) << "node " << i;
    EXPECT_EQ(g().incoming_files(i), 0u) << "node " << i;
  }
}

TEST_F(TenNodeGridTest, FilesUpTo55BytesAreLiteralAndTouchNoServer) {
  struct Case {
    std::uint64_t size;
    bool literal;
  };
  for (Case c : {Case{0, true}, Case{55, true}, Case{56, false}}) {
    const Bytes data = pattern_bytes(c.size, 99);
    const std::size_t stored_before = g().stored_shares();
    auto results = g().upload(data);
    const std::string cap = to_text(results->get_uri());
    EXPECT_EQ(cap.substr(0, 8), c.literal ? "URI:LIT:" : "URI:CHK:") << c.size;
    EXPECT_EQ(results->get_file_size(), c.size);
    if (c.literal) {
      EXPECT_EQ(LiteralFileURI::init_from_string(results->get_uri())->data(), data);
      EXPECT_EQ(results->get_pushed_shares(), 0u);
      EXPECT_EQ(g().stored_shares(), stored_before) << c.size;
      continue;
    }
    const Bytes si = g().storage_index_of_cap(*results);
    std::size_t placed = 0;
    for (std::size_t i = 0; i < 10; ++i) placed += g().shares_on(i, si).size();
    EXPECT_EQ(placed, 10u);
    EXPECT_EQ(g().stored_shares(), stored_before + 10);
  }
}

TEST_F(TenNodeGridTest, AServerThatNeverAnswersIsPassedOverAfterTheTimeOut) {
  const Bytes data = pattern_bytes(200 * 1024, 5);
  // Pause the node that comes first in this file's permuted order, so that
  // selection surely asks it.
  const Bytes si = g().storage_index_of(data, DefaultEncodingParameters{});
  const auto order = g().grid.broker()->get_servers_for_psi(si);
  const std::size_t paused = g().grid.index_of(order.front()->get_serverid());
  g().grid.pause(paused);
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<UploadResults> results;
  try {
    results = g().upload(data, true);
  } catch (...) {
    g().grid.resume(paused);
    throw;
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  g().grid.resume(paused);
  EXPECT_GE(took, QUERY_TIMEOUT);
  EXPECT_EQ(g().storage_index_of_cap(*results), si);
  EXPECT_TRUE(g().shares_on(paused, si).empty());
  std::set<std::size_t> holders;
  std::size_t placed = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    const auto shares = g().shares_on(i, si);
    placed += shares.size();
    if (!shares.empty()) holders.insert(i);
  }
  EXPECT_EQ(placed, 10u);
  EXPECT_EQ(holders.size(), 9u);
  EXPECT_EQ(results->get_pushed_shares(), 10u);
}

TEST(SmallGridUploadTest, ThreeServersWithHappinessThree) {
  DefaultEncodingParameters params;
  params.happy = 3;
  Uploading g(3, params);
  auto results = g.upload(pattern_bytes(300 * 1024, 3));
  const Bytes si = g.storage_index_of_cap(*results);
  std::set<ShareNumber> all;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto shares = g.shares_on(i, si);
    EXPECT_GE(shares.size(), 3u) << "node " << i;
    all.insert(shares.begin(), shares.end());
    EXPECT_EQ(g.incoming_files(i), 0u) << "node " << i;
  }
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(results->get_pushed_shares(), 10u);
}

TEST(SmallGridUploadTest, HappinessSevenWithFiveServersFailsAndLeavesNoBucket) {
  Uploading g(5, DefaultEncodingParameters{});
  const Bytes data = pattern_bytes(300 * 1024, 7);
  const Bytes si = g.storage_index_of(data, DefaultEncodingParameters{});
  const std::string upload_id = to_text(util::b2a(si)).substr(0, 5);
  auto d = g.start(data);
  g.loop.run_until(d, 120);
  ASSERT_TRUE(d.failed());
  std::string text;
  try {
    d.value();
  } catch (const UploadUnhappinessError& e) {
    text = e.what();
  }
  const std::string expected =
      "server selection failed for <Merva2ServerSelector for upload b'" + upload_id +
      "'>: shares could be placed on only 5 server(s) such that any 3 of them have enough "
      "shares to recover the file, but we were asked to place shares on at least 7 such "
      "servers. (placed all 10 shares, want to place shares on at least 7 servers such that any "
      "3 of them have enough shares to recover the file, sent 5 queries to 5 servers, 5 queries "
      "placed some shares, 0 placed none (of which 0 placed none due to the server being full "
      "and 0 placed none due to an error)), merged=";
  ASSERT_EQ(text.substr(0, expected.size()), expected);
  // merged= names every share once, at one of the five servers.
  const std::string merged = text.substr(expected.size());
  for (int shnum = 0; shnum < 10; ++shnum) {
    EXPECT_NE(merged.find("sh" + std::to_string(shnum) + ": "), std::string::npos) << merged;
  }
  // The aborts are sent as the selection fails; they land soon after.
  auto no_buckets = [&] {
    for (std::size_t i = 0; i < 5; ++i) {
      if (g.incoming_files(i) != 0) return false;
    }
    return true;
  };
  g.grid.run_until(no_buckets, std::chrono::seconds(10));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(g.shares_on(i, si).empty()) << "node " << i;
}

// Storage nodes killed in the middle of an upload, their writes on the wire,
// one reached over RPC and one over HTTPS each time: the upload goes on
// without them while happiness holds (shares on eight servers), and fails
// cleanly once it cannot (six servers left of the seven asked for), the
// buckets on the living nodes aborted. Neither waits for answers that never
// come.
TEST(KilledServersUploadTest, AnUploadOutlivesKilledServersWhileItStaysHappy) {
  Uploading g(10, DefaultEncodingParameters{});
  struct Case {
    std::size_t rpc_node, https_node;  // the odd-numbered nodes serve HTTPS
    bool happy;
  };
  const Case cases[] = {{2, 3, true}, {4, 5, false}};
  std::set<std::size_t> dead;
  for (const Case& c : cases) {
    const Bytes data = pattern_bytes(30 << 20, static_cast<unsigned>(c.rpc_node));
    const Bytes si = g.storage_index_of(data, DefaultEncodingParameters{});
    auto upload = g.start(data);
    // Killed once each has stored the first of its writes (a share is 10 MiB).
    auto written = [&](std::size_t i) {
      std::uintmax_t bytes = 0;
      for (const auto& path : tests::files_under(g.grid.incoming_dir(i))) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (!ec) bytes += size;
      }
      return bytes >= (1 << 20);
    };
    g.grid.run_until([&] { return written(c.rpc_node) && written(c.https_node); });
    ASSERT_FALSE(upload.called());
    for (std::size_t i : {c.rpc_node, c.https_node}) {
      g.grid.process(i).signal(SIGKILL);
      dead.insert(i);
    }
    g.loop.run_until(upload, 120);
    ASSERT_EQ(upload.succeeded(), c.happy) << c.rpc_node;
    if (c.happy) {
      std::set<std::size_t> holders;
      for (std::size_t i = 0; i < 10; ++i) {
        if (dead.contains(i)) continue;
        if (!g.shares_on(i, si).empty()) holders.insert(i);
      }
      EXPECT_EQ(holders.size(), 8u);
      continue;
    }
    EXPECT_THROW(upload.value(), UploadUnhappinessError);
    auto no_buckets = [&] {
      for (std::size_t i = 0; i < 10; ++i) {
        if (!dead.contains(i) && g.incoming_files(i) != 0) return false;
      }
      return true;
    };
    g.grid.run_until(no_buckets, std::chrono::seconds(10));
    for (std::size_t i = 0; i < 10; ++i) {
      if (!dead.contains(i)) {
        EXPECT_TRUE(g.shares_on(i, si).empty()) << "node " << i;
      }
    }
  }
}

}  // namespace
}  // namespace merva::immutable
