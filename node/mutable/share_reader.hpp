// The reader of one mutable share on one server, whichever format it has
// (SDMF or MDMF, layout.hpp). It starts from the bytes of the share that the
// caller already holds (the server-map updater reads the first kilobytes of
// every share anyway), answers from them when it can and asks the server for
// the rest. Every getter parses the header first, once per reader.
//
// The header is checked against the version's own parameters before any
// range it names is read: share counts, segment arithmetic that cannot
// overflow or divide by zero, offsets in layout order ending within the
// largest mutable share, a share hash chain of at most 34 (ceil(log2 N) + 1)
// bytes, a block hash tree of at most 32 (2P - 1) bytes (P the segment count
// rounded up to a power of two) and a share-data area that holds every
// block. A header that fails is LayoutInvalid and nothing more is read.
//
// Every fault of the share is a BadShareError (or UnknownVersionError,
// LayoutInvalid); transport failures pass through unchanged. Loop-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "node/mutable/layout.hpp"

namespace merva::mutable_ {

// The header's encoding parameters.
struct EncodingParameters {
  unsigned k = 0;
  unsigned N = 0;
  std::uint64_t segsize = 0;
  std::uint64_t datalen = 0;
};

// Parses and checks a mutable share header (the first 123 bytes or fewer);
// for the reader and for tools that read shares from disk.
struct ParsedHeader {
  unsigned version = 0;
  std::uint64_t seqnum = 0;
  Bytes root_hash;
  std::optional<Bytes> salt;
  unsigned k = 0;
  unsigned N = 0;
  std::uint64_t segsize = 0;
  std::uint64_t datalen = 0;
  SegmentGeometry geometry;
  Offsets offsets;
};
ParsedHeader parse_mutable_header(BytesView data);

class MDMFSlotReadProxy : public std::enable_shared_from_this<MDMFSlotReadProxy> {
 public:
  // `storage_server` may be null when `data` is the whole share (or a
  // subclass reads from elsewhere). Held by shared_ptr, a reader stays alive
  // while a getter waits for the server.
  MDMFSlotReadProxy(std::shared_ptr<IStorageServer> storage_server, Bytes storage_index,
                    std::uint32_t shnum, Bytes data = {}, bool data_is_everything = false);
  virtual ~MDMFSlotReadProxy() = default;
  MDMFSlotReadProxy(const MDMFSlotReadProxy&) = delete;
  MDMFSlotReadProxy& operator=(const MDMFSlotReadProxy&) = delete;

  const std::uint32_t shnum;

  // (block, salt) of one segment; LayoutInvalid "Not a valid segment number"
  // at or past the segment count.
  Deferred<std::pair<Bytes, Bytes>> get_block_and_salt(std::uint64_t segnum);
  // Every node of the block hash tree; an empty `needed` answers an empty
  // list without reading. `force_remote` is accepted for callers' sake.
  Deferred<std::vector<Bytes>> get_blockhashes(
      std::optional<std::set<std::uint64_t>> needed = std::nullopt, bool force_remote = false);
  // The share hash chain; an empty `needed` answers at once.
  Deferred<ShareHashChain> get_sharehashes(
      std::optional<std::set<std::uint64_t>> needed = std::nullopt, bool force_remote = false);
  Deferred<Bytes> get_encprivkey();
  Deferred<Bytes> get_signature();
  Deferred<Bytes> get_verification_key();
  Deferred<EncodingParameters> get_encoding_parameters();
  Deferred<std::uint64_t> get_seqnum();
  Deferred<Bytes> get_root_hash();
  // 57 bytes with an IV (SDMF), else 41.
  Deferred<Bytes> get_checkstring();
  // The signed prefix rebuilt from the parsed fields.
  Deferred<Bytes> get_prefix(bool force_remote = false);
  Deferred<VersionInfo> get_verinfo();
  Deferred<bool> is_sdmf();

 protected:
  // The reading primitive: {shnum: one byte string per range}. From the
  // cache when every range ends inside it (or it is the whole share),
  // otherwise one slot_readv of all the ranges. The debug commands
  // override it to read local share files.
  virtual Deferred<ReadData> read(ReadVector readv);

 private:
  Deferred<void> ensure_header();
  // The one byte string answered for this share.
  Bytes only_answer(const ReadData& answer) const;
  // [from, to) of the share, read.
  Deferred<Bytes> read_range(std::uint64_t from, std::uint64_t to);
  Bytes rebuilt_prefix() const;

  std::shared_ptr<IStorageServer> server_;
  Bytes storage_index_;
  Bytes data_;
  bool data_is_everything_;
  std::optional<ParsedHeader> header_;
};

}  // namespace merva::mutable_
