// Encoder throughput: a 100 MiB file with a convergence secret, k = 3, N = 10,
// 1 MiB segments, encoded into ten in-memory buckets on the event loop, beside
// the machine's AES-CTR, SHA-256 and codec speeds measured in the same run and
// the speed of one core doing the encoder's CPU work serially: AES-CTR, the
// (3 + N/k) SHA-256 passes (convergent key, segment hashes, whole-file hash,
// block hashes) and the codec over the same bytes. The encoder into
// discarding buckets is given as a multiple of that, with the CPU time of all
// its threads over the serial CPU time (what the parallel version costs on
// top, which depends far less on the load of a shared machine than its speed
// does) and the cores usable here. Before all of it, the peak RSS of a
// 1 GiB file encoded into discarding buckets, above the process before it.
// MB is 10^6 bytes. Run: build/release/bench/encoder_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <streambuf>
#include <string>

#include "bench/peak_rss.hpp"
#include "bench/view_source.hpp"
#include "node/core/codec.hpp"
#include "node/core/hashtree.hpp"
#include "node/crypto/aes.hpp"
#include "node/immutable/encode.hpp"
#include "node/immutable/layout.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/process_setup.hpp"
#include "tests/immutable/memory_buckets.hpp"

namespace merva::immutable {
namespace {

constexpr unsigned K = 3;
constexpr unsigned N = 10;
constexpr std::uint64_t SEGMENT = 1 << 20;
constexpr std::uint64_t FILE_SIZE = 100 << 20;

Bytes pattern(std::uint64_t size) {
  Bytes data(size);
  std::mt19937_64 rng(7);
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t r = rng();
    std::memcpy(data.data() + i, &r, 8);
  }
  return data;
}

const Bytes& plaintext() {
  static const Bytes data = pattern(FILE_SIZE);
  return data;
}

// A stream of `size` bytes made on the fly (no memory, no disk): byte i of
// the stream is a mix of i / 8.
class PatternBuf : public std::streambuf {
 public:
  explicit PatternBuf(std::uint64_t size) : size_(size), buffer_(1 << 16) { fill(0); }

 protected:
  int_type underflow() override {
    if (start_ + (egptr() - eback()) >= size_) return traits_type::eof();
    fill(start_ + static_cast<std::uint64_t>(egptr() - eback()));
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    const std::uint64_t here = start_ + static_cast<std::uint64_t>(gptr() - eback());
    if (dir == std::ios::cur && off == 0) return pos_type(static_cast<off_type>(here));
    const std::int64_t base = dir == std::ios::beg   ? 0
                              : dir == std::ios::cur ? static_cast<std::int64_t>(here)
                                                     : static_cast<std::int64_t>(size_);
    const std::int64_t target = base + off;
    if (target < 0 || static_cast<std::uint64_t>(target) > size_) return pos_type(off_type(-1));
    fill(static_cast<std::uint64_t>(target));
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios::openmode which) override {
    return seekoff(off_type(pos), std::ios::beg, which);
  }

 private:
  // Eight bytes at a time where they are whole words: the stream is read on
  // the encoder's path, so it must cost little beside the encoder.
  static std::uint64_t word(std::uint64_t index) {
    const std::uint64_t x = index * 0x9e3779b97f4a7c15ull;
    return x ^ (x >> 29);
  }
  void fill(std::uint64_t at) {
    start_ = at;
    const std::uint64_t n = std::min<std::uint64_t>(buffer_.size(), size_ - at);
    std::uint64_t i = 0;
    for (; i < n && (at + i) % 8 != 0; ++i) {
      buffer_[i] = static_cast<char>(word((at + i) / 8) >> (8 * ((at + i) % 8)));
    }
    char* out = buffer_.data();
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w = word((at + i) / 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      std::memcpy(out + i, &w, 8);  // byte b of the word is w >> 8b
    }
    for (; i < n; ++i) {
      buffer_[i] = static_cast<char>(word((at + i) / 8) >> (8 * ((at + i) % 8)));
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
  }
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  std::vector<char> buffer_;
};

class PatternStream : public std::istream {
 public:
  explicit PatternStream(std::uint64_t size) : std::istream(nullptr), buf_(size) { rdbuf(&buf_); }

 private:
  PatternBuf buf_;
};

using Buckets = std::vector<std::shared_ptr<testing::MemoryBucketWriter>>;

// Encodes `source` into ten buckets, which keep the shares unless `discard`;
// `buckets` may hold the buckets of an earlier run, whose memory is reused.
void encode(util::EventLoop& loop, std::shared_ptr<IUploadable> source, bool discard,
            Buckets& buckets) {
  buckets.resize(N);
  source->set_default_encoding_parameters({K, 7, N, SEGMENT});
  auto ciphertext = std::make_shared<EncryptAnUploadable>(source);
  auto encoder = std::make_shared<Encoder>();
  auto ready = encoder->set_encrypted_uploadable(ciphertext);
  loop.run_until(ready, 3600);
  ready.value();
  const std::uint64_t share_hashes = HashTree(std::vector<Bytes>(N)).needed_hashes(0, true).size();
  std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> landlords;
  std::map<ShareNumber, std::set<Bytes>> servermap;
  for (ShareNumber i = 0; i < N; ++i) {
    if (!buckets[i]) buckets[i] = std::make_shared<testing::MemoryBucketWriter>();
    auto remote = buckets[i];
    remote->data.clear();
    remote->writes.clear();
    remote->closed = false;
    remote->discard = discard;
    auto writer =
        make_write_bucket_proxy(remote, nullptr, encoder->get_param("share_size").as_uint64(),
                                encoder->get_param("block_size").as_uint64(),
                                encoder->get_param("num_segments").as_uint64(), share_hashes,
                                encoder->get_uri_extension_size());
    if (!discard) remote->data.reserve(writer->get_allocated_size());
    landlords[i] = writer;
    servermap[i] = {Bytes(20, static_cast<std::uint8_t>(i))};
  }
  encoder->set_shareholders(landlords, servermap);
  auto done = encoder->start();
  loop.run_until(done, 3600);
  done.value();
}

// Arg 1: the buckets keep the shares, in memory they reuse from one run to
// the next (the first run's fresh pages are the bench's cost, not the
// encoder's); 0: they discard them. The source is read in place.
void BM_Encode100MiB(benchmark::State& state) {
  util::EventLoop loop;
  const Bytes& data = plaintext();
  const bool discard = state.range(0) == 0;
  Buckets buckets;
  encode(loop, bench::view_source(data, Bytes(32, 'c')), discard, buckets);  // warm-up
  for (auto _ : state) encode(loop, bench::view_source(data, Bytes(32, 'c')), discard, buckets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

// The same CPU work on one core, one step at a time.
void BM_AesCtr(benchmark::State& state) {
  Bytes buffer = plaintext();
  const Bytes key(16, 1);
  for (auto _ : state) {
    auto encryptor = crypto::aes::create_encryptor(key);
    encryptor.process(buffer, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

void BM_Sha256dPass(benchmark::State& state) {
  const Bytes& data = plaintext();
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < FILE_SIZE; at += SEGMENT) {
      benchmark::DoNotOptimize(util::crypttext_segment_hash(BytesView(data.data() + at, SEGMENT)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

void BM_Codec(benchmark::State& state) {
  const Bytes& data = plaintext();
  Bytes matrix(crs::matrix_size(K, N));
  crs::generator_matrix(K, N, matrix);
  Bytes tables(crs::tables_size(K, N - K));
  crs::encode_tables(K, N, matrix, tables);
  const std::uint64_t piece = (SEGMENT + K - 1) / K;
  Bytes check(piece * (N - K));
  std::vector<unsigned> ids;
  std::vector<std::uint8_t*> outputs;
  for (unsigned id = K; id < N; ++id) {
    ids.push_back(id);
    outputs.push_back(check.data() + (id - K) * piece);
  }
  for (auto _ : state) {
    for (std::uint64_t at = 0; at + K * piece <= FILE_SIZE; at += K * piece) {
      std::vector<const std::uint8_t*> inputs;
      for (unsigned i = 0; i < K; ++i) inputs.push_back(data.data() + at + i * piece);
      crs::encode(K, N, tables, inputs, piece, ids, outputs);
    }
    benchmark::DoNotOptimize(check.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

BENCHMARK(BM_Encode100MiB)
    ->ArgName("keep")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()  // the CPU column: every thread's work
    ->Iterations(3);
BENCHMARK(BM_AesCtr)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256dPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Codec)->Unit(benchmark::kMillisecond)->Iterations(3);

using bench::peak_rss_kib;
using bench::reset_peak_rss;

// Seconds per byte of each step, from the figures of the run.
class Report : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const double seconds = run.GetAdjustedRealTime() / 1e3;  // kMillisecond
      seconds_per_mb[run.benchmark_name()] = seconds / (FILE_SIZE / 1e6);
      cpu_seconds_per_mb[run.benchmark_name()] = run.GetAdjustedCPUTime() / 1e3 / (FILE_SIZE / 1e6);
    }
  }
  std::map<std::string, double> seconds_per_mb;
  std::map<std::string, double> cpu_seconds_per_mb;  // every thread's, for the encoder
};

}  // namespace
}  // namespace merva::immutable

int main(int argc, char** argv) {
  using namespace merva::immutable;
  merva::util::set_up_process();  // as the node program's main
  // The memory figure first, in a process that has not yet held the 100 MiB
  // (--no-rss leaves it out).
  bool rss = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-rss") {
      rss = false;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (rss) {
    merva::util::EventLoop loop;
    Buckets buckets;
    const bool reset = reset_peak_rss();
    const std::uint64_t before = peak_rss_kib();
    constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
    const auto start = std::chrono::steady_clock::now();
    encode(
        loop,
        std::make_shared<FileHandle>(std::make_shared<PatternStream>(GIB), merva::Bytes(32, 'c')),
        /*discard=*/true, buckets);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t after = peak_rss_kib();
    std::printf(
        "1 GiB into discarding buckets: %.1f s, peak RSS %.1f MiB above the process "
        "before it (%s)\n",
        seconds, (after - before) / 1024.0,
        reset ? "peak reset through clear_refs" : "process peak");
  }
  benchmark::Initialize(&argc, argv);
  Report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  auto& s = report.seconds_per_mb;
  const char* names[] = {"BM_Encode100MiB/keep:1/iterations:3/process_time/real_time",
                         "BM_AesCtr/iterations:3", "BM_Sha256dPass/iterations:3",
                         "BM_Codec/iterations:3"};
  for (const char* name : names) {
    if (!s.contains(name)) return 0;  // filtered out: no summary
  }
  auto serial_of = [&](std::map<std::string, double>& per_mb) {
    return per_mb[names[1]] + (3.0 + double(N) / K) * per_mb[names[2]] + per_mb[names[3]];
  };
  const double serial = serial_of(s);
  const double serial_cpu = serial_of(report.cpu_seconds_per_mb);
  const char* discarding = "BM_Encode100MiB/keep:0/iterations:3/process_time/real_time";
  if (s.contains(discarding)) {
    std::printf(
        "\nencoder into discarding buckets: %.0f MB/s, %.2fx one core serially, "
        "%.2fx its CPU time; %u cores usable here",
        1 / s[discarding], serial / s[discarding],
        report.cpu_seconds_per_mb[discarding] / serial_cpu, merva::util::usable_processors());
  }
  std::printf(
      "\nencoder %.0f MB/s; one core serially (AES-CTR + %.2f SHA-256 passes + codec): "
      "%.0f MB/s; AES-CTR %.0f MB/s, SHA-256 %.0f MB/s, codec %.0f MB/s\n",
      1 / s[names[0]], 3.0 + double(N) / K, 1 / serial, 1 / s[names[1]], 1 / s[names[2]],
      1 / s[names[3]]);
  return 0;
}
