// Erasure codec throughput on 1 MiB segments: encode into N blocks, and decode
// from check blocks only (the worst case: every input block is rebuilt).
// Bytes per second count the segment's bytes. scripts/bench-codec runs this and
// prints python3-zfec's figures beside it.
//
// Two layers are measured: the codec objects, which allocate the blocks they
// return (as the upload and download paths use them), and the synchronous core
// over buffers the caller allocated once.
#include <benchmark/benchmark.h>

#include <random>

#include "node/core/codec.hpp"

namespace merva {
namespace {

constexpr std::uint64_t SEGMENT = 1 << 20;

struct Segment {
  Segment(unsigned k, unsigned n) : k(k), n(n) {
    encoder.set_params(SEGMENT, k, n);
    decoder.set_params(SEGMENT, k, n);
    std::mt19937 rng(1);
    inputs.assign(k, Bytes(encoder.get_block_size()));
    for (auto& block : inputs) {
      for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    }
    encoded = encoder.encode_blocks(inputs, std::nullopt);
    // The last k blocks: all check blocks when N >= 2k.
    check_blocks.assign(encoded.blocks.end() - k, encoded.blocks.end());
    check_ids.assign(encoded.share_ids.end() - k, encoded.share_ids.end());
  }
  unsigned k, n;
  CRSEncoder encoder;
  CRSDecoder decoder;
  std::vector<Bytes> inputs;
  EncodedBlocks encoded;
  std::vector<Bytes> check_blocks;
  std::vector<unsigned> check_ids;
};

std::vector<const std::uint8_t*> pointers(const std::vector<Bytes>& blocks) {
  std::vector<const std::uint8_t*> out;
  for (const auto& b : blocks) out.push_back(b.data());
  return out;
}

void BM_Encode(benchmark::State& state) {
  Segment s(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto inputs = s.inputs;  // the caller hands its blocks over
    state.ResumeTiming();
    auto encoded = s.encoder.encode_blocks(std::move(inputs), std::nullopt);
    benchmark::DoNotOptimize(encoded.blocks.back().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SEGMENT));
}

void BM_DecodeFromCheckBlocks(benchmark::State& state) {
  Segment s(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto blocks = s.check_blocks;
    state.ResumeTiming();
    auto decoded = s.decoder.decode_blocks(std::move(blocks), s.check_ids);
    benchmark::DoNotOptimize(decoded.back().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SEGMENT));
}

void BM_CoreEncode(benchmark::State& state) {
  Segment s(state.range(0), state.range(1));
  const std::uint64_t block_size = s.encoder.get_block_size();
  Bytes matrix(crs::matrix_size(s.k, s.n));
  crs::generator_matrix(s.k, s.n, matrix);
  Bytes tables(crs::tables_size(s.k, s.n - s.k));
  crs::encode_tables(s.k, s.n, matrix, tables);
  std::vector<Bytes> outputs(s.n - s.k, Bytes(block_size));
  std::vector<std::uint8_t*> out;
  for (auto& b : outputs) out.push_back(b.data());
  std::vector<unsigned> ids(s.encoded.share_ids.begin() + s.k, s.encoded.share_ids.end());
  const auto in = pointers(s.inputs);
  for (auto _ : state) {
    crs::encode(s.k, s.n, tables, in, block_size, ids, out);
    benchmark::DoNotOptimize(out.back()[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SEGMENT));
}

void BM_CoreDecodeFromCheckBlocks(benchmark::State& state) {
  Segment s(state.range(0), state.range(1));
  const std::uint64_t block_size = s.decoder.get_block_size();
  Bytes matrix(crs::matrix_size(s.k, s.n));
  crs::generator_matrix(s.k, s.n, matrix);
  Bytes workspace(crs::decode_workspace_size(s.k));
  std::vector<Bytes> outputs(s.k, Bytes(block_size));
  std::vector<std::uint8_t*> out;
  for (auto& b : outputs) out.push_back(b.data());
  const auto in = pointers(s.check_blocks);
  for (auto _ : state) {
    crs::decode(s.k, s.n, matrix, s.check_ids, in, block_size, out, workspace);
    benchmark::DoNotOptimize(out.back()[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SEGMENT));
}

#define CODEC_CASES ->Args({3, 10})->Args({25, 100})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Encode) CODEC_CASES;
BENCHMARK(BM_DecodeFromCheckBlocks) CODEC_CASES;
BENCHMARK(BM_CoreEncode) CODEC_CASES;
BENCHMARK(BM_CoreDecodeFromCheckBlocks) CODEC_CASES;

}  // namespace
}  // namespace merva
