// The whole erasure-code cycle in a few lines: encode a segment into 5 blocks
// of which any 3 rebuild it, lose two, and decode from the other three.
//   build/release/bench/codec_example
#include <cstdio>
#include <string>

#include "node/core/codec.hpp"

int main() {
  using namespace merva;
  const std::string message = "Any three of these five blocks rebuild this text.";
  const unsigned k = 3, n = 5;

  CRSEncoder encoder;
  encoder.set_params(message.size(), k, n);
  // The caller cuts the segment into k blocks and fills the last with zeros.
  Bytes segment = to_bytes(message);
  segment.resize(encoder.get_block_size() * k);
  std::vector<Bytes> inputs;
  for (unsigned i = 0; i < k; ++i) {
    const auto begin = segment.begin() + i * encoder.get_block_size();
    inputs.emplace_back(begin, begin + encoder.get_block_size());
  }
  EncodedBlocks encoded = encoder.encode_blocks(inputs, std::nullopt);
  for (unsigned i = 0; i < n; ++i) {
    std::printf("share %u: %s\n", encoded.share_ids[i], to_hex(encoded.blocks[i]).c_str());
  }

  // Shares 0 and 2 are lost; 1, 3 and 4 remain.
  std::vector<Bytes> kept{encoded.blocks[1], encoded.blocks[3], encoded.blocks[4]};
  CRSDecoder decoder;
  decoder.set_params(message.size(), k, n);
  std::vector<Bytes> decoded = decoder.decode_blocks(kept, {1, 3, 4});

  Bytes rebuilt;
  for (const auto& block : decoded) append(rebuilt, block);
  rebuilt.resize(message.size());  // cut the filler away
  std::printf("rebuilt from 1, 3, 4: %s\n", to_text(rebuilt).c_str());
  return to_text(rebuilt) == message ? 0 : 1;
}
