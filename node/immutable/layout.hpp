// The share data of an immutable file: its header and regions, the writer that
// streams one share to a server's bucket writer in large sequential writes,
// and the reader that fetches single regions of a stored share.
//
// Layout (integers unsigned big-endian; regions follow each other without gaps):
//   header: version 1 = nine 4-byte fields (36 bytes); version 2 = a 4-byte
//     version and eight 8-byte fields (68 bytes): block_size, data_size, then
//     the offsets of the six regions below;
//   data (data_size), plaintext_hash_tree (S, all zero), crypttext_hash_tree
//   (S), block_hashes (S), share_hashes (34 per hash: 2-byte node number and
//   32-byte hash), uri_extension (length field of the version's width, then
//   the block). S = (2P - 1) * 32, P the next power of two of the segment count.
// A share is written in version 2 exactly when a size or offset does not fit
// into 32 bits.
//
// Callers: the encoder writes real shares; server selection and the
// downloader build writers without a remote end to learn offsets and sizes;
// the checker, the upload helper and the debug tools read shares. Loop thread
// only; a writer relies on its caller issuing the puts in byte order.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/observer.hpp"

namespace merva::immutable {

// Base of the errors of share data that cannot be parsed.
class LayoutInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A URI extension block length of 2000 bytes or more; the text is the length.
class RidiculouslyLargeURIExtensionBlock : public LayoutInvalid {
 public:
  explicit RidiculouslyLargeURIExtensionBlock(std::uint64_t length);
  std::uint64_t length;
};
// A share data version other than 1 and 2; the text is the version.
class ShareVersionIncompatible : public LayoutInvalid {
 public:
  explicit ShareVersionIncompatible(std::uint64_t version);
  std::uint64_t version;
};

// The start of each region, from the first byte of the share data.
struct ShareOffsets {
  std::uint64_t data = 0;
  std::uint64_t plaintext_hash_tree = 0;
  std::uint64_t crypttext_hash_tree = 0;
  std::uint64_t block_hashes = 0;
  std::uint64_t share_hashes = 0;
  std::uint64_t uri_extension = 0;
  bool operator==(const ShareOffsets&) const = default;
};

inline constexpr std::uint64_t DEFAULT_BATCH_SIZE = 1'000'000;  // bytes per remote write
inline constexpr std::uint64_t SHARE_HASH_ENTRY_SIZE = 2 + HASH_SIZE;
// Longer URI extension blocks are refused when read.
inline constexpr std::uint64_t MAX_URI_EXTENSION_SIZE = 2000;

// The writer of one share (version 1). Every put appends to a write buffer;
// once the queued bytes reach the batch size they go out in one remote
// "write"(offset, data); otherwise the put succeeds at once. Up to
// WRITES_IN_FLIGHT writes are unanswered at a time, one after another on the
// writer's remote end: the put that sends one settles once fewer are
// unanswered, so the server has the next write at hand while it stores one.
// The first failed write fails that put, every later one and the close
// (which waits for every answer). A block put with its owner is queued as a
// view, not copied: the batch's data is a byte string in a source
// (util::SourcedBytes) over the views and copies queued, which holds the
// owners until the transport has sent it, and which it sends from where the
// blocks lie. Puts must come in the order their bytes lie in the share, each
// starting where the previous ended; breaking that order or a region's size
// is a programming error (util::PreconditionError).
class WriteBucketProxy : public IStorageBucketWriter {
 public:
  static constexpr unsigned FIELDSIZE = 4;
  static constexpr std::string_view FIELDSTRUCT = ">L";
  static constexpr unsigned WRITES_IN_FLIGHT = 2;

  // `rref` (the remote bucket writer) and `server` may be null for a writer
  // that only computes sizes. Throws FileTooLargeError "This file is too large
  // to be uploaded (data_size)." or "(offsets)." when a field does not fit.
  WriteBucketProxy(std::shared_ptr<IRemoteReference> rref, std::shared_ptr<IServer> server,
                   std::uint64_t data_size, std::uint64_t block_size, std::uint64_t num_segments,
                   std::uint64_t num_share_hashes, std::uint64_t uri_extension_size,
                   std::uint64_t batch_size = DEFAULT_BATCH_SIZE);

  Deferred<void> put_header() override;
  Deferred<void> put_block(std::uint64_t segmentnum, BytesView data,
                           std::shared_ptr<const void> owner = nullptr) override;
  // The S zero bytes of the plaintext hash tree region, then these hashes.
  Deferred<void> put_crypttext_hashes(const std::vector<Bytes>& hashes) override;
  Deferred<void> put_block_hashes(const std::vector<Bytes>& blockhashes) override;
  Deferred<void> put_share_hashes(
      const std::vector<std::pair<std::uint32_t, Bytes>>& sharehashes) override;
  Deferred<void> put_uri_extension(BytesView data) override;
  // Requires every allocated byte written or queued; sends the rest, then the
  // remote "close".
  Deferred<void> close() override;
  Deferred<void> abort() override;

  std::uint64_t get_allocated_size() const { return allocated_size_; }
  std::string get_servername() const;
  Bytes get_peerid() const;
  const ShareOffsets& offsets() const { return offsets_; }
  unsigned fieldsize() const { return fieldsize_; }
  std::string_view fieldstruct() const { return fieldsize_ == 4 ? ">L" : ">Q"; }
  // The packed header.
  const Bytes& header() const { return header_; }
  std::string repr() const;

 protected:
  // A writer of share data `version` 1 or 2 (WriteBucketProxy_v2).
  WriteBucketProxy(unsigned version, std::shared_ptr<IRemoteReference> rref,
                   std::shared_ptr<IServer> server, std::uint64_t data_size,
                   std::uint64_t block_size, std::uint64_t num_segments,
                   std::uint64_t num_share_hashes, std::uint64_t uri_extension_size,
                   std::uint64_t batch_size);

 private:
  // A run of the batch being filled: a view of bytes `owner` keeps.
  struct Run {
    BytesView view;
    std::shared_ptr<const void> owner;
  };
  class Batch;
  // The remote writes not yet answered; shared with their answers, which
  // may come after the writer is gone.
  struct Wire {
    unsigned unanswered = 0;
    std::exception_ptr failure;            // of the first write that failed
    std::vector<Deferred<void>> waiting;   // for room for one more
    std::vector<Deferred<void>> draining;  // for every answer
    void answered(std::exception_ptr why);
    // Settles once fewer than WRITES_IN_FLIGHT (`drain`: no) writes are
    // unanswered; fails once one has failed.
    Deferred<void> room(bool drain);
  };

  void lay_out(std::uint64_t num_share_hashes);
  // Queues `data` at `offset` (which must be the current end), a view kept
  // by `owner` or, without one, a copy; sends a batch when due.
  Deferred<void> write(std::uint64_t offset, BytesView data,
                       std::shared_ptr<const void> owner = nullptr);
  Deferred<void> write_parts(std::uint64_t offset, const std::vector<BytesView>& parts,
                             std::shared_ptr<const void> owner = nullptr);
  Deferred<void> send_queued();
  // Views of `hashes`, which must fill one segment-hash region at `offset`
  // ending at or before `limit`.
  std::vector<BytesView> hash_region(const std::vector<Bytes>& hashes, std::uint64_t offset,
                                     std::uint64_t limit, std::string_view what) const;
  void check_region_end(std::uint64_t offset, std::uint64_t length, std::uint64_t limit,
                        std::string_view what) const;
  IRemoteReference& remote() const;

  std::shared_ptr<IRemoteReference> rref_;
  std::shared_ptr<IServer> server_;
  unsigned version_;
  unsigned fieldsize_;
  std::uint64_t data_size_;
  std::uint64_t block_size_;
  std::uint64_t num_segments_;
  std::uint64_t segment_hash_size_ = 0;  // S
  std::uint64_t share_hashes_size_ = 0;
  std::uint64_t uri_extension_size_;
  std::uint64_t allocated_size_ = 0;
  ShareOffsets offsets_;
  Bytes header_;
  // The write buffer: runs queued and not sent (queued_size_ bytes), and
  // the bytes sent before them.
  std::uint64_t batch_size_;
  std::vector<Run> queued_;
  std::uint64_t queued_size_ = 0;
  std::uint64_t sent_ = 0;
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
};

// The version 2 writer: 8-byte fields, a 68-byte header.
class WriteBucketProxy_v2 : public WriteBucketProxy {
 public:
  static constexpr unsigned FIELDSIZE = 8;
  static constexpr std::string_view FIELDSTRUCT = ">Q";
  WriteBucketProxy_v2(std::shared_ptr<IRemoteReference> rref, std::shared_ptr<IServer> server,
                      std::uint64_t data_size, std::uint64_t block_size, std::uint64_t num_segments,
                      std::uint64_t num_share_hashes, std::uint64_t uri_extension_size,
                      std::uint64_t batch_size = DEFAULT_BATCH_SIZE);
};

// A version 1 writer, or a version 2 one when the sizes do not fit version 1.
std::shared_ptr<WriteBucketProxy> make_write_bucket_proxy(
    std::shared_ptr<IRemoteReference> rref, std::shared_ptr<IServer> server,
    std::uint64_t data_size, std::uint64_t block_size, std::uint64_t num_segments,
    std::uint64_t num_share_hashes, std::uint64_t uri_extension_size);

// The reader of one stored share. The first get reads 68 bytes at offset 0 and
// parses the header; every get waits for that and then reads exactly its
// region. A failure of the header read or parse fails every get.
class ReadBucketProxy : public IStorageBucketReader {
 public:
  ReadBucketProxy(std::shared_ptr<IRemoteReference> rref, std::shared_ptr<IServer> server,
                  Bytes storage_index);
  virtual ~ReadBucketProxy() = default;

  Deferred<Bytes> get_block_data(std::uint64_t blocknum, std::uint64_t blocksize,
                                 std::uint64_t thisblocksize) override;
  Deferred<std::vector<Bytes>> get_crypttext_hashes() override;
  // Reads nothing (not even the header) when `at_least_these` is empty.
  Deferred<std::vector<Bytes>> get_block_hashes(
      const std::set<std::uint64_t>& at_least_these = {}) override;
  Deferred<std::vector<std::pair<std::uint32_t, Bytes>>> get_share_hashes() override;
  Deferred<Bytes> get_uri_extension() override;

  // Parses the header bytes (at least 36 for version 1, 68 for version 2) and
  // keeps the offsets, version and field width. Throws LayoutInvalid or
  // ShareVersionIncompatible.
  ShareOffsets _parse_offsets(BytesView data);

  // Known once the header was parsed (0 before).
  unsigned version() const { return header_->version; }
  unsigned fieldsize() const { return header_->fieldsize; }
  std::string_view fieldstruct() const { return header_->fieldsize == 8 ? ">Q" : ">L"; }
  std::string repr() const;

 protected:
  // The one step every read goes through: the remote "read"(offset, length).
  // The debug tools read the share file directly instead.
  virtual Deferred<Bytes> read(std::uint64_t offset, std::uint64_t length);

 private:
  Deferred<void> start_if_needed();
  Deferred<std::vector<Bytes>> read_hashes(std::uint64_t start, std::uint64_t end);

  std::shared_ptr<IRemoteReference> rref_;
  std::shared_ptr<IServer> server_;
  Bytes storage_index_;
  struct Header {
    bool started = false;
    util::OneShotObserverList<void> ready;
    ShareOffsets offsets;
    unsigned version = 0;
    unsigned fieldsize = 0;
  };
  std::shared_ptr<Header> header_;
};

}  // namespace merva::immutable
