// Shares for the layout, reader and server-map tests: the pieces of one share
// of a small SDMF or MDMF file (blocks and hashes are recognisable patterns,
// the signature a real RSA-PSS signature of the signed prefix), written
// through the share writers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/crypto/rsa.hpp"
#include "node/mutable/layout.hpp"
#include "node/mutable/mdmf_writer.hpp"
#include "node/mutable/share_reader.hpp"
#include "node/util/hashutil.hpp"

namespace merva::mutable_::testing {

// One 2048-bit key for the whole test program (generation is slow).
inline const crypto::rsa::SigningKeypair& test_keypair() {
  static const auto keypair = crypto::rsa::create_signing_keypair(crypto::rsa::KEY_SIZE);
  return keypair;
}

inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return out;
}

struct ShareSpec {
  bool sdmf = true;
  std::uint32_t shnum = 0;
  std::uint64_t seqnum = 3;
  unsigned k = 3;
  unsigned N = 10;
  std::uint64_t segsize = 12;
  std::uint64_t datalen = 10;
};

// The pieces of one share, derived from its spec.
struct SharePieces {
  explicit SharePieces(const ShareSpec& s) : spec(s) {
    const SegmentGeometry g = segment_geometry(s.sdmf, s.k, s.N, s.segsize, s.datalen);
    for (std::uint64_t i = 0; i < g.num_segments; ++i) {
      const bool last = i + 1 == g.num_segments;
      blocks.push_back(pattern(last ? g.tail_block_size : g.block_size, std::uint8_t(10 + i)));
      salts.push_back(pattern(SALT_SIZE, std::uint8_t(100 + i)));
    }
    if (salts.empty()) salts.push_back(pattern(SALT_SIZE, 100));
    const std::uint64_t leaves = g.num_segments == 0 ? 1 : g.num_segments;
    std::uint64_t p = 1;
    while (p < leaves) p *= 2;
    for (std::uint64_t i = 0; i < 2 * p - 1; ++i)
      blockhashes.push_back(pattern(32, std::uint8_t(i)));
    sharehashes = {{1, pattern(32, 201)}, {5, pattern(32, 205)}, {12, pattern(32, 212)}};
    root_hash = pattern(32, 77);
    verification_key = crypto::rsa::der_string_from_verifying_key(test_keypair().second);
    encprivkey = pattern(1216, 42);
  }

  ShareSpec spec;
  std::vector<Bytes> blocks;
  std::vector<Bytes> salts;
  std::vector<Bytes> blockhashes;
  ShareHashChain sharehashes;
  Bytes root_hash;
  Bytes verification_key;
  Bytes encprivkey;
  Bytes signature;
};

// A server object with a name only, for the records that hold servers.
class NamedServer final : public IServer {
 public:
  explicit NamedServer(std::string name) : name_(std::move(name)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return "v0-" + name_; }
  Bytes get_serverid() const override { return to_bytes(name_); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return nullptr; }
  Bytes get_lease_seed() const override { return Bytes(20, 's'); }
  std::optional<Value> get_version() const override { return std::nullopt; }

 private:
  std::string name_;
};

inline SlotSecrets test_secrets() { return {Bytes(32, 'w'), Bytes(32, 'r'), Bytes(32, 'c')}; }

inline Bytes test_storage_index() { return pattern(16, 3); }

// A writer, over `server`, of the share format that `s` describes.
inline std::shared_ptr<MutableSlotWriteProxy> make_writer(
    const ShareSpec& s, std::shared_ptr<IStorageServer> server,
    Bytes storage_index = test_storage_index()) {
  if (s.sdmf) {
    return std::make_shared<SDMFSlotWriteProxy>(s.shnum, std::move(server),
                                                std::move(storage_index), test_secrets(), s.seqnum,
                                                s.k, s.N, s.segsize, s.datalen);
  }
  return std::make_shared<MDMFSlotWriteProxy>(s.shnum, std::move(server), std::move(storage_index),
                                              test_secrets(), s.seqnum, s.k, s.N, s.segsize,
                                              s.datalen);
}

// Feeds every piece in the publisher's order and signs the prefix; the
// writer is then ready for finish_publishing.
// A new signature each time (signing is randomised), unless `resign` is
// false and `p` holds one.
inline void fill(MutableSlotWriteProxy& w, SharePieces& p, bool resign = true) {
  if (p.blocks.empty()) {
    if (auto* sdmf = dynamic_cast<SDMFSlotWriteProxy*>(&w)) (void)sdmf->put_salt(p.salts[0]);
  }
  for (std::size_t i = 0; i < p.blocks.size(); ++i) (void)w.put_block(p.blocks[i], i, p.salts[i]);
  (void)w.put_encprivkey(p.encprivkey);
  (void)w.put_blockhashes(p.blockhashes);
  (void)w.put_sharehashes(p.sharehashes);
  w.put_root_hash(p.root_hash);
  if (resign || p.signature.empty()) {
    p.signature = crypto::rsa::sign_data(test_keypair().first, w.get_signable());
  }
  (void)w.put_signature(p.signature);
  (void)w.put_verification_key(p.verification_key);
}

// Every getter of `r` agrees with the pieces; `wait` runs a Deferred to its value.
template <class Wait>
void expect_fields(MDMFSlotReadProxy& r, const ShareSpec& s, const SharePieces& p, Wait wait) {
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    auto [block, salt] = wait(r.get_block_and_salt(i));
    EXPECT_EQ(block, p.blocks[i]) << i;
    EXPECT_EQ(salt, p.salts[i]) << i;
  }
  EXPECT_EQ(wait(r.get_blockhashes()), p.blockhashes);
  EXPECT_EQ(wait(r.get_sharehashes()), p.sharehashes);
  EXPECT_EQ(wait(r.get_encprivkey()), p.encprivkey);
  EXPECT_EQ(wait(r.get_signature()), p.signature);
  EXPECT_EQ(wait(r.get_verification_key()), p.verification_key);
  const EncodingParameters e = wait(r.get_encoding_parameters());
  EXPECT_EQ(e.k, s.k);
  EXPECT_EQ(e.N, s.N);
  EXPECT_EQ(e.segsize, s.segsize);
  EXPECT_EQ(e.datalen, s.datalen);
  EXPECT_EQ(wait(r.get_seqnum()), s.seqnum);
  EXPECT_EQ(wait(r.get_root_hash()), p.root_hash);
  EXPECT_EQ(wait(r.is_sdmf()), s.sdmf);
  const Bytes prefix = wait(r.get_prefix());
  EXPECT_EQ(prefix.size(), s.sdmf ? 75u : 59u);
  const auto pubkey = crypto::rsa::create_verifying_key_from_string(p.verification_key);
  crypto::rsa::verify_signature(pubkey, p.signature, prefix);
  EXPECT_EQ(wait(r.get_checkstring()).size(), s.sdmf ? 57u : 41u);
  const VersionInfo v = wait(r.get_verinfo());
  EXPECT_EQ(v.prefix, prefix);
  EXPECT_EQ(v.is_sdmf(), s.sdmf);
}

}  // namespace merva::mutable_::testing
