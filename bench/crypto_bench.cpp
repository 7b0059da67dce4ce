// Throughput of the node's bulk crypto: AES-CTR streams and SHA-256 (plain and tagged, the
// form every block and segment hash takes). Compare with `openssl speed -evp aes-128-ctr`
// and `openssl speed -evp sha256`. Run: build/release/bench/crypto_bench.
#include <benchmark/benchmark.h>

#include "node/crypto/aes.hpp"
#include "node/util/hashutil.hpp"

namespace merva {
namespace {

void BM_AesCtr(benchmark::State& state) {
  const Bytes key(static_cast<std::size_t>(state.range(0)), 0x42);
  Bytes buffer(static_cast<std::size_t>(state.range(1)), 0x17);
  crypto::aes::Encryptor encryptor = crypto::aes::create_encryptor(key);
  for (auto _ : state) {
    encryptor.process(buffer, buffer);  // in place, as the upload pipeline does
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_AesCtr)->ArgNames({"key", "bytes"})->ArgsProduct({{16, 32}, {4096, 1 << 17, 1 << 20}});

void BM_Sha256(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x17);
  for (auto _ : state) benchmark::DoNotOptimize(util::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->ArgName("bytes")->Arg(4096)->Arg(1 << 17)->Arg(1 << 20);

void BM_BlockHash(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x17);
  for (auto _ : state) benchmark::DoNotOptimize(util::block_hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlockHash)->ArgName("bytes")->Arg(4096)->Arg(1 << 17)->Arg(1 << 20);

}  // namespace
}  // namespace merva
