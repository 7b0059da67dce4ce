// The Encoder run on its own: one file encoded into N in-memory buckets, for
// the downloader's test grid (which stores the shares it gets) and the
// download benchmark (whose buckets discard them).
//
// Runs the caller's loop until the encoding is done; not from inside it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "node/core/hashtree.hpp"
#include "node/immutable/encode.hpp"
#include "node/immutable/layout.hpp"
#include "node/immutable/upload.hpp"
#include "node/util/eventloop.hpp"
#include "tests/immutable/memory_buckets.hpp"

namespace merva::immutable::downloader::testing {

struct MemoryEncoding {
  std::shared_ptr<Encoder> encoder;  // finished: its parameters and UEB hash
  std::map<ShareNumber, std::shared_ptr<immutable::testing::MemoryBucketWriter>> buckets;
};

// Encodes `source` (its encoding parameters `params`) into params.n buckets,
// which keep the share data unless `discard`.
inline MemoryEncoding encode_into_memory(util::EventLoop& loop, std::shared_ptr<IUploadable> source,
                                         const DefaultEncodingParameters& params, bool discard) {
  auto wait = [&loop](const auto& d) {
    loop.run_until(d, 3600);
    d.value();
  };
  MemoryEncoding out;
  source->set_default_encoding_parameters(params);
  out.encoder = std::make_shared<Encoder>();
  Encoder& encoder = *out.encoder;
  wait(encoder.set_encrypted_uploadable(std::make_shared<EncryptAnUploadable>(source)));
  const auto n = static_cast<ShareNumber>(params.n);
  const std::uint64_t share_hashes = HashTree(std::vector<Bytes>(n)).needed_hashes(0, true).size();
  std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> landlords;
  std::map<ShareNumber, std::set<Bytes>> servermap;
  for (ShareNumber i = 0; i < n; ++i) {
    auto bucket = std::make_shared<immutable::testing::MemoryBucketWriter>();
    bucket->discard = discard;
    out.buckets[i] = bucket;
    landlords[i] = make_write_bucket_proxy(
        bucket, nullptr, encoder.get_param("share_size").as_uint64(),
        encoder.get_param("block_size").as_uint64(), encoder.get_param("num_segments").as_uint64(),
        share_hashes, encoder.get_uri_extension_size());
    servermap[i] = {Bytes(20, static_cast<std::uint8_t>(i + 1))};
  }
  encoder.set_shareholders(landlords, servermap);
  wait(encoder.start());
  return out;
}

}  // namespace merva::immutable::downloader::testing
