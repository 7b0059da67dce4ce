// The encoder: turns the ciphertext of one immutable file into N shares and
// pushes them through one write bucket proxy per share.
//
// Segment by segment (reads never overlapping): read the ciphertext, hash
// it, fill the last segment with zeros, erasure-code it into N blocks and
// hash each block; the blocks go to the live shareholders. Then
// the ciphertext hash tree, each share's block hash tree, each share's chain
// of the share hash tree and the URI extension block; the result is the
// file's verify cap. A shareholder that fails is dropped while the remaining
// placement keeps the happiness threshold.
//
// Up to SEGMENTS_IN_FLIGHT segments are in flight at once: while the blocks
// of one are on the wire, the next are read and coded. The ciphertext reads
// still come one after another, and every shareholder is handed its blocks
// one put at a time, in segment order, so each server sees the same writes
// in the same order as with one segment at a time. A put settles once its
// writer has room for another write (two unanswered per share), so a
// segment's buffers may outlive its puts, in a batch being filled or a write
// not sent yet: every segment counts against a second window from its read
// until the last writer lets go of its buffers, which holds the coding
// window and the segments of one batch (`held_window`). Memory: that window
// x segment size x N / k (23.3 MiB at 1 MiB segments and 3-of-10: seven
// segments). The upload pool keeps the buffers for the next segments while
// an encoding runs, and frees them when the last one ends.
//
// Callers: the CHK uploader (and through it the upload helper and the
// repairer), which learns sizes from `get_param` and `get_uri_extension_size`,
// selects servers and hands in the shareholders. Loop thread only; the CPU
// work of each segment runs on MervaCPU in parallel jobs (its ciphertext
// hash, each data block's hash, the check blocks coded at once and then each
// one's hash), and only the whole-file ciphertext hash takes the segments
// one after another, overlapping the rest. The final trees are built there
// too, each share's at once. Blocks are views into each segment's buffer and
// its buffer of check blocks, both from util::upload_buffers() and reused
// once the last writer holding a view has sent it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/upload_interfaces.hpp"
#include "node/core/uri_extension.hpp"
#include "node/immutable/happinessutil.hpp"
#include "node/immutable/upload.hpp"
#include "node/util/buffer_pool.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

// The failure of an encoding stopped by `Encoder::abort`.
class UploadAborted : public std::runtime_error {
 public:
  UploadAborted() : std::runtime_error("upload aborted") {}
};

class Encoder : public IEncoder {
 public:
  // The coding window: segments read and not yet handed to every writer.
  // Six keep the pool's coding and the writers' answers overlapping (with
  // four, uploads to storage servers waited on the window; eight gained no
  // more), for about 40 MiB of buffers at 1 MiB segments and 3-of-10.
  static constexpr std::size_t SEGMENTS_IN_FLIGHT = 6;
  // The segments whose buffers may be held at once, for blocks of
  // `block_size` bytes: 9 at 1 MiB segments and 3-of-10.
  static std::size_t held_window(std::uint64_t block_size);

  explicit Encoder(std::optional<util::MessageId> log_parent = std::nullopt,
                   std::shared_ptr<IUploadStatus> upload_status = nullptr);
  ~Encoder() override;

  // Learns the size, parameters and storage index; fails with
  // util::PreconditionError for parameters the encoder cannot use (a segment
  // size that is not a positive multiple of k, an empty file, k > N).
  Deferred<void> set_encrypted_uploadable(std::shared_ptr<IEncryptedUploadable> u) override;
  // Throws std::out_of_range "unknown parameter name '<name>'".
  Value get_param(std::string_view name) const override;
  // The length of the packed URI extension block, exact before the hashes
  // are known (they are 32 bytes each).
  std::uint64_t get_uri_extension_size() const;
  void set_shareholders(std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> shareholders,
                        std::map<ShareNumber, std::set<Bytes>> servermap) override;
  Deferred<std::shared_ptr<const IVerifierURI>> start() override;
  // Makes the next ciphertext read fail with UploadAborted.
  void abort();

  // Asked once every segment is read, with the file's ciphertext hash and
  // ciphertext hash tree root, before any hash tree, the URI extension block
  // or a close goes out: a failure aborts every share, so ciphertext that
  // proves wrong leaves nothing in the grid.
  using CiphertextCheck =
      std::function<Deferred<void>(const Bytes& crypttext_hash, const Bytes& crypttext_root_hash)>;
  void set_ciphertext_check(CiphertextCheck check) { ciphertext_check_ = std::move(check); }

  std::set<ShareNumber> get_shares_placed() const { return shares_placed_; }
  // "cumulative_encoding", "cumulative_sending", "hashes_and_close",
  // "total_encode_and_push", in seconds of the loop's clock.
  std::map<std::string, double> get_times() const { return times_; }
  const UEBData& get_uri_extension_data() const { return uri_extension_data_; }
  const Bytes& get_uri_extension_hash() const { return uri_extension_hash_; }
  std::string repr() const;

  struct Work;  // the buffers and results of the segment in flight
  struct Held;  // a coded segment's buffers, while writers hold views of them
  class Jobs;   // the segments' CPU work on the pool

 private:
  Deferred<void> set_encrypted_uploadable_inner(std::shared_ptr<IEncryptedUploadable> u);
  void set_params(const EncodingParameters& params);
  // Begins the encoder's use of the upload pool and fills it, on MervaCPU,
  // with the buffers of the segments the window will hold.
  void warm_buffers();
  struct Codec;
  Deferred<std::shared_ptr<const IVerifierURI>> encode_and_push();
  // The ciphertext of the segment, checked and zero-filled.
  Deferred<std::shared_ptr<Work>> read_segment(std::uint64_t segnum);
  // Once `previous` (the segment before) was dispatched and this one is
  // coded: records its hashes and queues its blocks behind each
  // shareholder's earlier puts.
  Deferred<void> dispatch_segment(std::shared_ptr<Work> work, Deferred<void> coded,
                                  Deferred<void> previous);
  void dispatch_now(const std::shared_ptr<Work>& work);
  Deferred<void> put_in_order(Deferred<void> previous, ShareNumber shnum,
                              std::shared_ptr<Work> work);
  // One put of the segment has settled.
  void block_put(const std::shared_ptr<Work>& work);
  // Fires when a segment leaves the window or the upload fails.
  Deferred<void> progress();
  void wake();
  void fail_segments(std::exception_ptr why);
  Deferred<void> finish_hashes_and_close();
  // Runs `op` on every live shareholder at once; each failure goes to the
  // shareholder-loss handler. Fails with the first UploadUnhappinessError.
  template <class Op>
  Deferred<void> on_every_shareholder(std::string_view where, Op op);
  Deferred<void> guarded(ShareNumber shnum, std::string where, Deferred<void> d);
  void remove_shareholder(ShareNumber shnum, const std::string& where, std::exception_ptr why);
  void abort_shareholders();
  void set_status(std::string text);
  void set_encode_and_push_progress(std::optional<std::uint64_t> sent, double extra);
  double now() const;
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::OPERATIONAL);

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  util::LogMixin logger_;
  std::shared_ptr<UploadStatus> status_;
  bool aborted_ = false;

  std::shared_ptr<IEncryptedUploadable> uploadable_;
  bool have_params_ = false;
  std::uint64_t file_size_ = 0;
  std::uint32_t required_shares_ = 0;  // k
  std::uint32_t min_happiness_ = 0;
  std::uint32_t num_shares_ = 0;  // N
  std::uint64_t segment_size_ = 0;
  std::uint64_t num_segments_ = 0;
  std::uint64_t block_size_ = 0;
  std::uint64_t share_size_ = 0;
  std::uint64_t tail_size_ = 0;
  std::uint64_t padded_tail_size_ = 0;
  std::uint64_t tail_block_size_ = 0;
  Bytes serialized_params_;
  std::optional<Bytes> storage_index_;
  UEBData uri_extension_data_;

  std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> landlords_;
  ShareMap servermap_;

  // From the parameters to the end of the encoding: the upload pool keeps
  // buffers, warmed for the window while the key pass and the server
  // selection go on.
  std::unique_ptr<util::BufferPool::Use> buffers_in_use_;
  std::shared_ptr<Codec> codec_;
  std::shared_ptr<Jobs> jobs_;
  std::vector<std::shared_ptr<Work>> spare_;  // segments done, their check buffers kept
  // Per shareholder: settles when its last queued put has.
  std::map<ShareNumber, Deferred<void>> put_tails_;
  std::size_t in_flight_ = 0;  // segments read and not yet taken by every writer
  std::size_t held_ = 0;       // segments read whose buffers are not back yet
  std::size_t held_window_ = 0;
  std::exception_ptr failure_;  // the end of the upload, once a segment failed it
  std::optional<Deferred<void>> progress_;
  std::vector<Bytes> segment_hashes_;
  std::vector<std::vector<Bytes>> block_hashes_;  // by share number, one per segment
  std::map<std::string, double> times_;
  Bytes uri_extension_hash_;
  std::set<ShareNumber> shares_placed_;
  CiphertextCheck ciphertext_check_;
};

}  // namespace merva::immutable
