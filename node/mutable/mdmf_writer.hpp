// The writer of one MDMF share (layout in layout.hpp). Each put queues a
// write vector at its offset; the calls must come in the order the publisher
// makes them (blocks, encrypted private key, block hashes, share hashes,
// root hash, signature, verification key), and finish_publishing sends every
// queued vector in one test-and-set call, the writer's only contact with the
// server. Order and size faults raise LayoutInvalid at once (synchronously),
// and the queue keeps what it held.
//
// Past SPILL_BLOCKS_PAST bytes of blocks, the blocks wait in an encrypted
// temporary file rather than in memory (a publish writes N/k times its new
// data). The call carries them as byte strings of that spool, which the
// transport reads a piece at a time as the socket takes them: the call and
// its bytes are the same, and a share costs memory only for its held blocks.
// A spool that cannot be read fails the call with util::SourceReadError
// before its data is whole at the server, so nothing of it is written.
//
// Loop-thread only; one writer per (server, share number) and publish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/mutable/layout.hpp"
#include "node/util/encrypted_temporary_file.hpp"

namespace merva::mutable_ {

class MDMFSlotWriteProxy final : public MutableSlotWriteProxy {
 public:
  static constexpr std::uint64_t SPILL_BLOCKS_PAST = 1 << 20;

  // REQUIRES: shnum < N <= 255, segment size a multiple of k.
  MDMFSlotWriteProxy(std::uint32_t shnum, std::shared_ptr<IStorageServer> storage_server,
                     Bytes storage_index, SlotSecrets secrets, std::uint64_t seqnum,
                     unsigned required_shares, unsigned total_shares, std::uint64_t segment_size,
                     std::uint64_t data_length);

  // With a root hash: the 41-byte checkstring (the salt is ignored).
  void set_checkstring(std::uint64_t seqnum, BytesView root_hash, BytesView salt) override;
  // An empty checkstring clears the test, so the write needs a new share.
  void set_checkstring(BytesView checkstring) override;
  // (1, seqnum, root hash), 32 zero bytes while no root hash is set.
  Bytes get_checkstring() const override;
  Deferred<void> put_block(BytesView data, std::uint64_t segnum, BytesView salt) override;
  Deferred<void> put_encprivkey(BytesView encprivkey) override;
  Deferred<void> put_blockhashes(const std::vector<Bytes>& blockhashes) override;
  Deferred<void> put_sharehashes(const ShareHashChain& sharehashes) override;
  void put_root_hash(BytesView root_hash) override;
  Bytes get_signable() const override;
  Deferred<void> put_signature(BytesView signature) override;
  Deferred<void> put_verification_key(BytesView verification_key) override;
  // The offsets in the order the writer learned them.
  VersionInfo get_verinfo() const override;
  // The server's answer: (every test passed, the 41 bytes at 0 of each share
  // before the write). After a successful write the writer tests for its own
  // checkstring, so a second finish_publishing rewrites its own share only.
  Deferred<TestAndWriteResult> finish_publishing() override;

  std::string repr() const { return "MDMFSlotWriteProxy for share " + std::to_string(shnum); }
  // Blocks past `bytes` go to the temporary file (tests set 0).
  void spill_blocks_past(std::uint64_t bytes) { spill_past_ = bytes; }
  // What the call reads spilled blocks through, given the spool: tests put
  // a source there that fails.
  using SpoolFilter = std::function<std::shared_ptr<const util::IByteSource>(
      std::shared_ptr<const util::IByteSource>)>;
  void filter_spool(SpoolFilter filter) { spool_filter_ = std::move(filter); }

 private:
  std::uint64_t segment_start(std::uint64_t segnum) const;
  void queue(std::uint64_t offset, Bytes data);

  SegmentGeometry geometry_;
  std::optional<Bytes> root_hash_;
  Offsets offsets_;
  // The queued write vectors in order; one whose bytes were spilled has
  // none here and lies at `spooled_at` in the spool, `length` long.
  struct Queued {
    std::uint64_t offset;
    Bytes data;
    std::uint64_t spooled_at = 0;
    std::uint64_t length = 0;
  };
  std::vector<Queued> writevs_;
  std::uint64_t held_block_bytes_ = 0;
  std::uint64_t spill_past_ = SPILL_BLOCKS_PAST;
  std::shared_ptr<util::EncryptedTemporaryFile> spool_;
  SpoolFilter spool_filter_;
  // What the write tests; shared with a pending answer, which may arrive
  // after the publisher has dropped the writer.
  struct Tests {
    TestVector vectors;
    bool written = false;
  };
  std::shared_ptr<Tests> tests_ = std::make_shared<Tests>();
};

}  // namespace merva::mutable_
