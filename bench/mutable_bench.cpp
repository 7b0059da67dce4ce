// Publish and retrieve MB/s of a 10 MiB MDMF mutable file (k = 3, N = 10,
// 128 KiB segments) on ten storage node processes on 127.0.0.1 (every other
// one reached over HTTPS, the rest over RPC), printed beside an immutable
// upload and download of the same size with the same segment size, k and N
// on the same grid in the same run, as the ratio mutable / immutable.
//
//   - publish: the first publish of a new file (keys made beforehand);
//   - republish: a write-mode map update, then a whole new version;
//   - retrieve: a read-mode map update through a fresh node, then the read.
//
// Each figure is the median of five rounds. MB is 10^6 bytes.
//
// Run: build/release/bench/mutable_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "node/core/uri.hpp"
#include "node/immutable/filenode.hpp"
#include "node/immutable/uploader.hpp"
#include "node/util/process_setup.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva {
namespace {

constexpr std::uint64_t FILE_SIZE = 10 << 20;
constexpr int ROUNDS = 5;
constexpr DefaultEncodingParameters PARAMS{3, 7, 10, 128 << 10};

Bytes contents(std::uint8_t round) {
  Bytes out(FILE_SIZE);
  for (std::uint64_t i = 0; i < FILE_SIZE; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 2654435761u >> 24) + round);
  }
  return out;
}

class CountingConsumer : public IConsumer {
 public:
  void registerProducer(std::shared_ptr<IProducer>, bool) override {}
  void unregisterProducer() override {}
  void write(BytesView data) override { received += data.size(); }
  std::uint64_t received = 0;
};

// MB/s of the median of the timed rounds; `round(i)` does round i and gives
// the seconds it took.
double median_mb_per_s(const std::function<double(int)>& round) {
  std::vector<double> seconds;
  for (int i = 0; i < ROUNDS; ++i) seconds.push_back(round(i));
  std::sort(seconds.begin(), seconds.end());
  return FILE_SIZE / 1e6 / seconds[ROUNDS / 2];
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace
}  // namespace merva

int main() {
  using namespace merva;
  using mutable_::testing::MutableGrid;
  util::set_up_process();  // as the node program's main
  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g(loop, dir.path());
  auto& grid = g.grid;

  std::vector<std::shared_ptr<const CHKFileURI>> caps;
  const double upload = median_mb_per_s([&](int i) {
    auto source = std::make_shared<immutable::Data>(contents(std::uint8_t(i)), Bytes(32, 'c'));
    const double t0 = now();
    caps.push_back(immutable::downloader::testing::upload_to_grid(grid, source, PARAMS,
                                                                  std::chrono::minutes(5)));
    return now() - t0;
  });
  const double download = median_mb_per_s([&](int i) {
    auto node = std::make_shared<immutable::ImmutableFileNode>(caps.at(i), grid.broker(), nullptr,
                                                               nullptr, nullptr);
    auto consumer = std::make_shared<CountingConsumer>();
    const double t0 = now();
    grid.wait(node->read(consumer), std::chrono::minutes(5));
    const double took = now() - t0;
    if (consumer->received != FILE_SIZE) std::fprintf(stderr, "short immutable download\n");
    return took;
  });

  std::vector<std::shared_ptr<mutable_::MutableFileNode>> files;
  const double publish = median_mb_per_s([&](int i) {
    auto node = std::make_shared<mutable_::MutableFileNode>(grid.broker(), g.secrets,
                                                            mutable_::DefaultEncoding{3, 10});
    auto keys = g.wait(crypto::rsa::create_signing_keypair_on_pool());
    auto data = std::make_shared<mutable_::MutableData>(contents(std::uint8_t(i)));
    const double t0 = now();
    g.wait(node->create_with_keys(std::move(keys), data, MDMF_VERSION));
    const double took = now() - t0;
    files.push_back(node);
    return took;
  });
  const double republish = median_mb_per_s([&](int i) {
    auto data = std::make_shared<mutable_::MutableData>(contents(std::uint8_t(100 + i)));
    const double t0 = now();
    auto map = g.update(files.at(i), mutable_::MODE_WRITE);
    auto p = std::make_shared<mutable_::Publish>(files.at(i), grid.broker(), map);
    g.wait(p->publish(data));
    return now() - t0;
  });
  const double retrieve = median_mb_per_s([&](int i) {
    auto reader = g.node_for(files.at(i)->get_cap()->get_readonly());
    auto consumer = std::make_shared<CountingConsumer>();
    const double t0 = now();
    auto map = g.update(reader, mutable_::MODE_READ);
    auto r = std::make_shared<mutable_::Retrieve>(reader, grid.broker(), map,
                                                  *map->best_recoverable_version());
    g.wait(r->download(consumer));
    const double took = now() - t0;
    if (consumer->received != FILE_SIZE) std::fprintf(stderr, "short mutable retrieve\n");
    return took;
  });

  std::printf("10 MiB on 10 node processes (RPC and HTTPS mixed), k=3 N=10, 128 KiB segments\n");
  std::printf("immutable upload:   %7.1f MB/s\n", upload);
  std::printf("immutable download: %7.1f MB/s\n", download);
  std::printf("MDMF publish:       %7.1f MB/s, %.2fx the immutable upload\n", publish,
              publish / upload);
  std::printf("MDMF republish:     %7.1f MB/s, %.2fx the immutable upload\n", republish,
              republish / upload);
  std::printf("MDMF retrieve:      %7.1f MB/s, %.2fx the immutable download\n", retrieve,
              retrieve / download);
  return 0;
}
