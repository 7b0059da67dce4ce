// Download MB/s of a 100 MiB file (k = 3, N = 10, 1 MiB segments) from ten
// storage node processes on 127.0.0.1 over the RPC storage protocol, with all
// ten up and with seven of them killed, and from ten nodes over HTTPS, each read through a fresh
// ImmutableFileNode (share queries, hashes, decoding, decryption) into a
// consumer that only counts; beside it, in the same run, one core doing a
// download's CPU work serially (bench/serial_reference.hpp), the core count,
// and the encoder pushing the same file into discarding in-memory buckets.
// Before those, the peak RSS of a 1 GiB upload and of its download above the
// process just before each (--no-rss leaves them out). MB is 10^6 bytes.
// Run: build/release/bench/download_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/peak_rss.hpp"
#include "bench/serial_reference.hpp"
#include "bench/view_source.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/filenode.hpp"
#include "node/immutable/uploader.hpp"
#include "node/util/process_setup.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/immutable/downloader/memory_encode.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable {
namespace {

constexpr unsigned K = 3;
constexpr unsigned N = 10;
constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t FILE_SIZE = 100 * MIB;

Bytes pattern(std::uint64_t size) {
  Bytes data(size);
  std::mt19937_64 rng(7);
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t r = rng();
    std::memcpy(data.data() + i, &r, 8);
  }
  return data;
}

// A file of `size` pattern bytes on disk, written in pieces, so that the
// 1 GiB upload holds no 1 GiB buffer.
std::string pattern_file(const std::filesystem::path& dir, std::uint64_t size) {
  const std::string path = (dir / "source").string();
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> piece(MIB / 8);
  for (std::uint64_t done = 0; done < size; done += MIB) {
    for (auto& word : piece) word = rng();
    out.write(reinterpret_cast<const char*>(piece.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(MIB, size - done)));
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

// Counts what it is given and keeps nothing.
class CountingConsumer : public IConsumer {
 public:
  void registerProducer(std::shared_ptr<IProducer>, bool) override {}
  void unregisterProducer() override {}
  void write(BytesView data) override { received += data.size(); }
  std::uint64_t received = 0;
};

std::shared_ptr<const CHKFileURI> upload(tests::ProcessGrid& grid,
                                         std::shared_ptr<IUploadable> source) {
  return downloader::testing::upload_to_grid(grid, std::move(source), {K, 7, N, MIB},
                                             std::chrono::minutes(10));
}

// One whole read through a fresh file node; the bytes delivered.
std::uint64_t download(tests::ProcessGrid& grid, const std::shared_ptr<const CHKFileURI>& cap) {
  auto node = std::make_shared<ImmutableFileNode>(cap, grid.broker(), nullptr, nullptr, nullptr);
  auto consumer = std::make_shared<CountingConsumer>();
  grid.wait(node->read(consumer), std::chrono::minutes(10));
  return consumer->received;
}

// The encoder alone: the file into ten buckets that discard what they get.
void encode_discarding(util::EventLoop& loop, const Bytes& plaintext) {
  downloader::testing::encode_into_memory(loop, bench::view_source(plaintext, Bytes(32, 'c')),
                                          {K, 7, N, MIB}, true);
}

using bench::peak_rss_kib;
using bench::reset_peak_rss;

void report_rss() {
  constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
  tests::TempDir dir;
  util::EventLoop loop;
  tests::ProcessGrid grid(loop, dir.path(), N);
  const std::string source = pattern_file(dir.path(), GIB);
  bool reset = reset_peak_rss();
  std::uint64_t before = peak_rss_kib();
  auto started = std::chrono::steady_clock::now();
  auto cap = upload(grid, std::make_shared<FileName>(source, Bytes(32, 'c')));
  const double upload_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "1 GiB upload from a file to %u servers: %.1f s (%.0f MB/s), peak RSS %.1f MiB above the "
      "process before it (%s)\n",
      N, upload_seconds, GIB / upload_seconds / 1e6, (peak_rss_kib() - before) / 1024.0,
      reset ? "peak reset through clear_refs" : "process peak");
  reset = reset_peak_rss();
  before = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t got = download(grid, cap);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t after = peak_rss_kib();
  std::printf(
      "1 GiB download from %u servers: %.1f s (%.0f MB/s), %s, peak RSS %.1f MiB above the "
      "process before it (%s)\n",
      N, seconds, GIB / seconds / 1e6, got == GIB ? "all bytes" : "BYTES MISSING",
      (after - before) / 1024.0, reset ? "peak reset through clear_refs" : "process peak");
}

struct Figures {
  double encode = 0, all_up = 0, seven_stopped = 0, https_all_up = 0;  // MB/s
};

double mb_per_s(const benchmark::State& state, double seconds) {
  return static_cast<double>(state.iterations()) * FILE_SIZE / seconds / 1e6;
}

}  // namespace
}  // namespace merva::immutable

int main(int argc, char** argv) {
  using namespace merva;
  using namespace merva::immutable;
  bool rss = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-rss") {
      rss = false;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  merva::util::set_up_process();  // as the node program's main
  // The memory figures first, in a process that has not yet held 100 MiB.
  if (rss) report_rss();
  const bench::SerialReference bound = bench::measure_serial_reference(K, N, MIB, FILE_SIZE);

  benchmark::Initialize(&argc, argv);
  tests::TempDir dir;
  util::EventLoop loop;
  tests::ProcessGrid grid(loop, dir.path(), N);
  const Bytes plaintext = pattern(FILE_SIZE);
  auto cap = upload(grid, std::make_shared<Data>(plaintext, Bytes(32, 'c')));
  Figures figures;

  auto timed = [](benchmark::State& state, double& figure, auto&& body) {
    double seconds = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      body();
      const auto end = std::chrono::steady_clock::now();
      seconds += std::chrono::duration<double>(end - start).count();
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
    figure = mb_per_s(state, seconds);
  };
  auto download_all = [&](benchmark::State& state) {
    if (download(grid, cap) != FILE_SIZE) state.SkipWithError("short download");
  };
  benchmark::RegisterBenchmark("BM_EncodeIntoDiscardingBuckets100MiB",
                               [&](benchmark::State& state) {
                                 encode_discarding(loop, plaintext);  // warm-up
                                 timed(state, figures.encode,
                                       [&] { encode_discarding(loop, plaintext); });
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark(
      "BM_Download100MiB/servers_up:10",
      [&](benchmark::State& state) { timed(state, figures.all_up, [&] { download_all(state); }); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_Download100MiB/servers_up:3",
                               [&](benchmark::State& state) {
                                 for (std::size_t i = 0; i < 7; ++i) {
                                   if (grid.process(i).running()) grid.kill(i);
                                 }
                                 timed(state, figures.seven_stopped, [&] { download_all(state); });
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  // A grid of its own, whose nodes the broker reaches over HTTPS.
  benchmark::RegisterBenchmark(
      "BM_Download100MiB/https_servers_up:10",
      [&](benchmark::State& state) {
        tests::TempDir https_dir;
        tests::ProcessGridOptions options;
        for (std::size_t i = 0; i < N; ++i) options.https_nodes.insert(i);
        tests::ProcessGrid https_grid(loop, https_dir.path(), N, options);
        auto https_cap = upload(https_grid, std::make_shared<Data>(plaintext, Bytes(32, 'c')));
        timed(state, figures.https_all_up, [&] {
          if (download(https_grid, https_cap) != FILE_SIZE) state.SkipWithError("short download");
        });
      })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\none core serially (AES-CTR + 2 SHA-256 passes + decode): %.0f MB/s decoding from "
      "shares 0-2, %.0f MB/s from shares 7-9; %u cores, %u of them usable here\n",
      bound.download_first_k, bound.download_last_k, bound.cores, bound.usable_cores);
  if (figures.encode > 0)
    std::printf("encoder into discarding buckets %.0f MB/s\n", figures.encode);
  if (figures.all_up > 0) {
    std::printf("download with 10 servers up: %.0f MB/s, %.2fx one core serially\n", figures.all_up,
                figures.all_up / bound.download_first_k);
  }
  if (figures.seven_stopped > 0) {
    std::printf("download with 7 of 10 stopped: %.0f MB/s, %.2fx one core serially\n",
                figures.seven_stopped, figures.seven_stopped / bound.download_last_k);
  }
  if (figures.https_all_up > 0) {
    std::printf("download over HTTPS with 10 servers up: %.0f MB/s, %.2fx one core serially\n",
                figures.https_all_up, figures.https_all_up / bound.download_first_k);
  }
  benchmark::Shutdown();
  return 0;
}
