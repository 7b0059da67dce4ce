// One core's serial speed at the CPU work an upload and a download do per
// byte, measured in the calling process for the benchmarks to print beside
// their figures (with the core count), since figures on a shared machine
// only mean something against a bound taken in the same run.
//   upload: AES-CTR, 3 + N/k SHA-256 passes (convergent key, segment hashes,
//     whole-file hash, block hashes) and the codec's check blocks;
//   download: 2 SHA-256 passes (block hashes, segment hashes), the decode
//     and AES-CTR; from the first k shares (a copy) or from the last k.
// Each step is timed alone, best of three, over `bytes` of data.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "node/core/codec.hpp"
#include "node/crypto/aes.hpp"
#include "node/util/bytes.hpp"
#include "node/util/hashutil.hpp"

namespace merva::bench {

struct SerialReference {
  double upload = 0;             // MB/s
  double download_first_k = 0;   // MB/s, decoding from shares 0..k-1
  double download_last_k = 0;    // MB/s, decoding from shares N-k..N-1
  unsigned cores = 0;
  unsigned usable_cores = 0;  // those this process may run on (taskset)
};

inline SerialReference measure_serial_reference(unsigned k, unsigned n, std::uint64_t segment,
                                                std::uint64_t bytes) {
  Bytes data(bytes);
  for (std::uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  auto seconds_of = [](auto&& step) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      step();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  const double aes = seconds_of([&] {
    auto encryptor = crypto::aes::create_encryptor(Bytes(16, 1));
    encryptor.process(data, data);
  });
  const double sha = seconds_of([&] {
    for (std::uint64_t at = 0; at + segment <= bytes; at += segment) {
      util::crypttext_segment_hash(BytesView(data.data() + at, segment));
    }
  });
  Bytes matrix(crs::matrix_size(k, n));
  crs::generator_matrix(k, n, matrix);
  Bytes tables(crs::tables_size(k, n - k));
  crs::encode_tables(k, n, matrix, tables);
  const std::uint64_t piece = segment / k;
  Bytes check(piece * (n - k));
  std::vector<unsigned> check_ids;
  std::vector<std::uint8_t*> check_out;
  for (unsigned id = k; id < n; ++id) {
    check_ids.push_back(id);
    check_out.push_back(check.data() + (id - k) * piece);
  }
  auto inputs_at = [&](std::uint64_t at) {
    std::vector<const std::uint8_t*> inputs;
    for (unsigned i = 0; i < k; ++i) inputs.push_back(data.data() + at + i * piece);
    return inputs;
  };
  const double encode = seconds_of([&] {
    for (std::uint64_t at = 0; at + k * piece <= bytes; at += k * piece) {
      crs::encode(k, n, tables, inputs_at(at), piece, check_ids, check_out);
    }
  });
  // Decoding: the k blocks stand in for received ones; the output is a
  // separate segment buffer, as the downloader's.
  Bytes segment_out(k * piece);
  Bytes workspace(crs::decode_workspace_size(k));
  auto decode_from = [&](unsigned first_id) {
    std::vector<unsigned> ids;
    for (unsigned i = 0; i < k; ++i) ids.push_back(first_id + i);
    std::vector<std::uint8_t*> outputs;
    for (unsigned i = 0; i < k; ++i) outputs.push_back(segment_out.data() + i * piece);
    return seconds_of([&] {
      for (std::uint64_t at = 0; at + k * piece <= bytes; at += k * piece) {
        crs::decode(k, n, matrix, ids, inputs_at(at), piece, outputs, workspace);
      }
    });
  };
  const double decode_first = decode_from(0);
  const double decode_last = decode_from(n - k);
  const double mb = static_cast<double>(bytes) / 1e6;
  SerialReference r;
  r.upload = mb / (aes + (3.0 + double(n) / k) * sha + encode);
  r.download_first_k = mb / (aes + 2 * sha + decode_first);
  r.download_last_k = mb / (aes + 2 * sha + decode_last);
  r.cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  r.usable_cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                       ? static_cast<unsigned>(CPU_COUNT(&allowed))
                       : r.cores;
  return r;
}

}  // namespace merva::bench
