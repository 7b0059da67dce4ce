// The encoder: turns the ciphertext of one immutable file into N shares and
// pushes them through one write bucket proxy per share.
//
// Segment by segment (one in flight, reads never overlapping): read the
// ciphertext, hash it, fill the last segment with zeros, erasure-code it into
// N blocks and hash each block; the blocks go to the live shareholders. Then
// the ciphertext hash tree, each share's block hash tree, each share's chain
// of the share hash tree and the URI extension block; the result is the
// file's verify cap. A shareholder that fails is dropped while the remaining
// placement keeps the happiness threshold.
//
// Callers: the CHK uploader (and through it the upload helper and the
// repairer), which learns sizes from `get_param` and `get_uri_extension_size`,
// selects servers and hands in the shareholders. Loop thread only; the CPU
// work of each segment (coding, block hashes, ciphertext hashes) and the
// final trees run on MervaCPU, in parallel where they can. Blocks are views
// into one segment buffer and one buffer of check blocks, both reused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/core/upload_interfaces.hpp"
#include "node/core/uri_extension.hpp"
#include "node/immutable/happinessutil.hpp"
#include "node/immutable/upload.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

// The failure of an encoding stopped by `Encoder::abort`.
class UploadAborted : public std::runtime_error {
 public:
  UploadAborted() : std::runtime_error("upload aborted") {}
};

class Encoder : public IEncoder {
 public:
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

  std::set<ShareNumber> get_shares_placed() const { return shares_placed_; }
  // "cumulative_encoding", "cumulative_sending", "hashes_and_close",
  // "total_encode_and_push", in seconds of the loop's clock.
  std::map<std::string, double> get_times() const { return times_; }
  const UEBData& get_uri_extension_data() const { return uri_extension_data_; }
  const Bytes& get_uri_extension_hash() const { return uri_extension_hash_; }
  std::string repr() const;

  struct Work;  // the buffers and results of the segment in flight

 private:
  Deferred<void> set_encrypted_uploadable_inner(std::shared_ptr<IEncryptedUploadable> u);
  void set_params(const EncodingParameters& params);
  Deferred<std::shared_ptr<const IVerifierURI>> encode_and_push();
  Deferred<void> encode_segment(std::uint64_t segnum);
  Deferred<void> send_segment(std::uint64_t segnum);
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

  std::shared_ptr<Work> work_;
  std::vector<Bytes> segment_hashes_;
  std::vector<std::vector<Bytes>> block_hashes_;  // by share number, one per segment
  std::map<std::string, double> times_;
  Bytes uri_extension_hash_;
  std::set<ShareNumber> shares_placed_;
};

}  // namespace merva::immutable
