// Peak memory of an in-place MDMF append, printed beside the size appended:
// a file of 1 MiB on ten storage node processes on 127.0.0.1 (every other
// one over HTTPS; k = 3, N = 10, 128 KiB segments) gets N MiB (default 256)
// appended at its end from a spooled file, as the gateway's PUT with an
// offset does. The new data is read a segment at a time from the spool, the
// writers spill their blocks to encrypted temporary files, and each
// test-and-set call carries its share as byte strings of that spool, which
// the RPC connection and the HTTPS request body read a piece at a time
// (256 KiB) as the socket takes them. What the peak measures is then a
// constant: a few segments, the blocks each writer holds in memory (up to
// 1 MiB) and the copies of them in its call, and a piece per connection;
// no longer a share (data/k) or more per call, so the ratio to the appended
// size falls as the size grows.
//
// Run: build/release/bench/mutable_update_bench [MiB]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/peak_rss.hpp"
#include "node/client/history.hpp"
#include "node/mutable/version.hpp"
#include "node/util/process_setup.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/util/temp_dir.hpp"

int main(int argc, char** argv) {
  using namespace merva;
  using mutable_::testing::MutableGrid;
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t appended = mib << 20;
  util::set_up_process();  // as the node program's main
  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g(loop, dir.path());

  const Bytes first = mutable_::testing::file_contents(1 << 20);
  auto writer = g.create(first, MDMF_VERSION);
  const std::filesystem::path spool = std::filesystem::path(dir.path()) / "spool";
  {
    std::ofstream out(spool, std::ios::binary);
    const Bytes piece = mutable_::testing::file_contents(1 << 20, 7);
    for (std::uint64_t i = 0; i < mib; ++i) {
      out.write(reinterpret_cast<const char*>(piece.data()),
                static_cast<std::streamsize>(piece.size()));
    }
  }
  auto history = std::make_shared<client::History>();
  auto node = std::make_shared<mutable_::MutableFileNode>(
      g.grid.broker(), g.secrets, mutable_::DefaultEncoding{3, 10}, history);
  node->init_from_cap(std::dynamic_pointer_cast<const IURI>(writer->get_cap()));
  auto version = g.wait(node->get_mutable_version());
  auto data = std::make_shared<mutable_::MutableFileHandle>(
      std::make_shared<std::ifstream>(spool, std::ios::binary));

  const bool reset = bench::reset_peak_rss();
  const std::uint64_t before = bench::peak_rss_kib();
  g.grid.wait(version->update(data, first.size()), std::chrono::minutes(30));
  const std::uint64_t peak = bench::peak_rss_kib();

  auto after = g.update(g.node_for(writer->get_readcap()), mutable_::MODE_CHECK);
  const auto best = after->best_recoverable_version();
  if (!best || best->datalen != first.size() + appended) {
    std::fprintf(stderr, "the file does not have the appended length\n");
    return 1;
  }
  if (!history->list_all_retrieve_statuses().empty()) {
    std::fprintf(stderr, "the update was not made in place\n");
    return 1;
  }
  const double grown_mib = static_cast<double>(peak - std::min(peak, before)) / 1024;
  std::printf("in-place MDMF append of %llu MiB to a 1 MiB file, 10 node processes, k=3 N=10\n",
              static_cast<unsigned long long>(mib));
  std::printf("peak RSS growth: %.1f MiB, %.2fx the appended size%s\n", grown_mib,
              grown_mib / static_cast<double>(mib),
              reset ? "" : " (peak not reset: covers the whole run)");
  return 0;
}
