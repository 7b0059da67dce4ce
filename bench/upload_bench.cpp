// Upload MB/s of a 100 MiB file (k = 3, happy 7, N = 10, 1 MiB segments),
// the whole road of the uploader service: convergent key, encryption,
// encoding, selection and share writes. Three figures in one run:
//   - Encoder: the encoder alone into ten buckets that discard what they get
//     (no selection, no network, no disk): the ceiling of the rest;
//   - InProcess: ten real StorageServers in this process behind direct
//     adapters (disk, no network);
//   - Grid/rpc and Grid/https: ten storage node processes on 127.0.0.1
//     (tests/support/process_grid.hpp) reached over RPC or HTTPS.
// Each iteration uploads a new file (its first byte changes). MB is 10^6
// bytes. The summary gives each figure as a multiple of one core doing the
// same CPU work serially (measured first, in the same run), and the cores.
//
// This process and the node processes tune their allocator as the node
// program does (util::set_up_process).
//
// Run: build/release/bench/upload_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/serial_reference.hpp"
#include "bench/view_source.hpp"
#include "node/core/hashtree.hpp"
#include "node/immutable/encode.hpp"
#include "node/immutable/layout.hpp"
#include "node/immutable/uploader.hpp"
#include "node/util/process_setup.hpp"
#include "tests/immutable/local_grid.hpp"
#include "tests/immutable/memory_buckets.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable {
namespace {

constexpr std::uint64_t FILE_SIZE = 100 << 20;
constexpr DefaultEncodingParameters PARAMS{3, 7, 10, 1 << 20};
const Bytes CONVERGENCE(32, 2);

class BenchClient : public util::MultiService, public IUploaderClient {
 public:
  explicit BenchClient(std::shared_ptr<IStorageBroker> broker) : broker_(std::move(broker)) {}
  DefaultEncodingParameters get_encoding_parameters() const override { return PARAMS; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker_; }
  std::shared_ptr<client::SecretHolder> get_secret_holder() const override { return secrets_; }

 private:
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::SecretHolder> secrets_ =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
};

Bytes& plaintext() {
  static Bytes data = [] {
    Bytes out(FILE_SIZE);
    for (std::uint64_t i = 0; i < FILE_SIZE; ++i) {
      out[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }
    return out;
  }();
  return data;
}

// A new file for each iteration of every benchmark, read in place.
std::shared_ptr<IUploadable> next_file() {
  static std::uint8_t round = 0;
  plaintext()[0] = ++round;
  return bench::view_source(plaintext(), CONVERGENCE);
}

// Uploads next_file() through a fresh uploader service over `broker`.
bool upload_once(util::EventLoop& loop, std::shared_ptr<IStorageBroker> broker) {
  auto client = std::make_shared<BenchClient>(std::move(broker));
  auto uploader = std::make_shared<Uploader>();
  client->add_service(uploader);
  client->start_service();
  auto d = uploader->upload(next_file(), &loop);
  loop.run_until(d, 600);
  loop.run_until(client->stop_service(), 60);
  return d.succeeded();
}

void BM_Encoder(benchmark::State& state) {
  util::EventLoop loop;
  for (auto _ : state) {
    auto source = next_file();
    source->set_default_encoding_parameters(PARAMS);
    auto encoder = std::make_shared<Encoder>();
    auto ready = encoder->set_encrypted_uploadable(std::make_shared<EncryptAnUploadable>(source));
    loop.run_until(ready, 600);
    const std::uint64_t hashes =
        HashTree(std::vector<Bytes>(PARAMS.n)).needed_hashes(0, true).size();
    std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> writers;
    std::map<ShareNumber, std::set<Bytes>> servermap;
    for (ShareNumber shnum = 0; shnum < PARAMS.n; ++shnum) {
      auto sink = std::make_shared<testing::MemoryBucketWriter>();
      sink->discard = true;
      writers[shnum] =
          make_write_bucket_proxy(sink, nullptr, encoder->get_param("share_size").as_uint64(),
                                  encoder->get_param("block_size").as_uint64(),
                                  encoder->get_param("num_segments").as_uint64(), hashes,
                                  encoder->get_uri_extension_size());
      servermap[shnum] = {Bytes(20, static_cast<std::uint8_t>(shnum))};
    }
    encoder->set_shareholders(writers, servermap);
    auto done = encoder->start();
    loop.run_until(done, 600);
    if (!done.succeeded()) state.SkipWithError("encoding failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

void BM_InProcess(benchmark::State& state) {
  util::EventLoop loop;
  for (auto _ : state) {
    state.PauseTiming();
    auto grid = std::make_unique<testing::LocalGrid>(10);
    state.ResumeTiming();
    if (!upload_once(loop, grid->broker)) state.SkipWithError("upload failed");
    state.PauseTiming();
    grid.reset();  // its shares go with it
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

// Arg 0: every node RPC only; 1: every node serving HTTPS too (the broker
// then reaches it over HTTPS).
void BM_Grid(benchmark::State& state) {
  util::EventLoop loop;
  tests::TempDir dir;
  tests::ProcessGridOptions options;
  if (state.range(0) == 1) {
    for (std::size_t i = 0; i < 10; ++i) options.https_nodes.insert(i);
  }
  std::unique_ptr<tests::ProcessGrid> grid;
  try {
    grid = std::make_unique<tests::ProcessGrid>(loop, dir.path(), 10, options);
  } catch (const std::exception& e) {
    state.SkipWithError(("no grid: " + std::string(e.what())).c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    if (!upload_once(loop, grid->broker())) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

BENCHMARK(BM_Encoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Grid)
    ->ArgName("https")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// MB/s of each benchmark that ran, for the summary.
class Report : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const double seconds = run.GetAdjustedRealTime() / 1e3;  // kMillisecond
      const auto& name = run.run_name;
      const std::string key =
          name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
      mb_per_s[key] = FILE_SIZE / 1e6 / seconds;
    }
  }
  std::map<std::string, double> mb_per_s;
};

}  // namespace
}  // namespace merva::immutable

int main(int argc, char** argv) {
  using namespace merva::immutable;
  merva::util::set_up_process();  // as the node program's main
  benchmark::Initialize(&argc, argv);
  // The bound first, while the machine is as quiet as this run gets.
  const merva::bench::SerialReference bound = merva::bench::measure_serial_reference(
      PARAMS.k, PARAMS.n, PARAMS.max_segment_size, FILE_SIZE);
  plaintext();  // made here, not inside the first timed upload
  Report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  const auto& mb = report.mb_per_s;
  std::printf("\none core serially (AES-CTR + %.2f SHA-256 passes + codec): %.0f MB/s; "
              "%u cores, %u of them usable here\n",
              3.0 + double(PARAMS.n) / PARAMS.k, bound.upload, bound.cores, bound.usable_cores);
  const std::pair<const char*, const char*> uploads[] = {
      {"BM_Encoder", "the encoder into discarding buckets"},
      {"BM_InProcess", "upload to in-process storage servers"},
      {"BM_Grid/https:0", "upload to 10 node processes over RPC"},
      {"BM_Grid/https:1", "upload to 10 node processes over HTTPS"}};
  for (const auto& [name, what] : uploads) {
    const auto it = mb.find(name);
    if (it == mb.end()) continue;
    std::printf("%s: %.0f MB/s, %.2fx one core serially\n", what, it->second,
                it->second / bound.upload);
  }
  return 0;
}
