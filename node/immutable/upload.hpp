// Uploadables: the plaintext sources of an immutable upload (over an open
// stream, a file path or bytes), the encrypting uploadable that turns one into
// the ciphertext source the encoder reads, the segment-size rule and the upload
// status record they report progress to. Segments are read into buffers of
// util::upload_buffers(), which the encoder hands back.
//
// Callers: the uploader service (literal and CHK uploads), directories, the
// gateway and the SFTP frontend build uploadables; the encoder and the upload
// helper read an `EncryptAnUploadable`. Loop thread only; the bulk work (the
// convergent key pass, AES-CTR) runs on MervaCPU while the loop goes on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/core/client_interfaces.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/log.hpp"
#include "node/util/unique_function.hpp"

namespace merva::immutable {

// The segment size of an upload: the smallest multiple of k not below
// min(max_segment_size, file_size). Throws FileTooLargeError when that does not
// fit 64 bits, util::PreconditionError for k = 0.
std::uint64_t segment_size_for(std::uint64_t max_segment_size, std::uint64_t file_size,
                               std::uint32_t k);

// The live record of one upload, written by its uploadables, selector and
// encoder and read by the status pages.
class UploadStatus : public IUploadStatus {
 public:
  UploadStatus();

  double get_started() const override { return started_; }
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }
  std::optional<std::uint64_t> get_size() const override { return size_; }
  bool using_helper() const override { return helper_; }
  std::string get_status() const override { return status_; }
  std::array<double, 3> get_progress() const override { return progress_; }
  bool get_active() const override { return active_; }
  std::shared_ptr<IUploadResults> get_results() const override { return results_; }
  std::uint64_t get_counter() const override { return counter_; }

  void set_storage_index(Bytes si) { storage_index_ = std::move(si); }
  void set_size(std::uint64_t size) { size_ = size; }
  void set_helper(bool helper) { helper_ = helper; }
  void set_status(std::string status) { status_ = std::move(status); }
  // `which`: 0 key hashing, 1 ciphertext, 2 encoding and pushing.
  void set_progress(unsigned which, double value);
  void set_active(bool active) { active_ = active; }
  void set_results(std::shared_ptr<IUploadResults> results) { results_ = std::move(results); }

 private:
  std::optional<Bytes> storage_index_;
  std::optional<std::uint64_t> size_;
  bool helper_ = false;
  std::string status_ = "Not started";
  std::array<double, 3> progress_{0.0, 0.0, 0.0};
  bool active_ = true;
  std::shared_ptr<IUploadResults> results_;
  std::uint64_t counter_;
  double started_;
};

// The status record as an UploadStatus, or null when there is none or it is
// another kind of record (then no progress is written).
std::shared_ptr<UploadStatus> writable_status(const std::shared_ptr<IUploadStatus>& status);

// Base of every plaintext uploadable: the encoding-parameter defaults and
// overrides (0 or none means unset) and the cached parameters.
class BaseUploadable : public virtual IUploadable {
 public:
  void set_upload_status(std::shared_ptr<IUploadStatus> upload_status) override;
  void set_default_encoding_parameters(const DefaultEncodingParameters& params) override;
  // Computed once: the overrides or defaults, and the segment size rule.
  // Before the defaults are set: util::AssertionError "set_default_encoding_parameters
  // not called on <uploadable>".
  Deferred<EncodingParameters> get_all_encoding_parameters() override;

  bool default_params_set() const { return default_params_set_; }
  virtual std::string repr() const = 0;

  // Per-uploadable overrides.
  std::optional<std::uint64_t> max_segment_size;
  std::optional<std::uint32_t> encoding_param_k;
  std::optional<std::uint32_t> encoding_param_happy;
  std::optional<std::uint32_t> encoding_param_n;

 protected:
  std::shared_ptr<IUploadStatus> status_;

 private:
  DefaultEncodingParameters defaults_;
  bool default_params_set_ = false;
  std::optional<EncodingParameters> params_;
};

// FileHandle's convergent key pass, run by whoever sees the contents go by
// before the upload begins (the web gateway hashes a request body while it
// arrives), so that the contents are not read twice. Begun with the
// parameters an upload under `defaults` picks for `size` bytes (none: not
// known yet, taken to be at least one full segment); fed the contents in
// order, by one thread at a time.
class ConvergentKeyPass {
 public:
  ConvergentKeyPass(const DefaultEncodingParameters& defaults, std::optional<std::uint64_t> size,
                    Bytes convergence);
  void update(BytesView data);
  // The key, when the pass was begun with `params` and `convergence` and
  // has seen exactly `size` bytes; none otherwise.
  std::optional<Bytes> key_for(const EncodingParameters& params, std::uint64_t size,
                               BytesView convergence);

 private:
  std::uint32_t k_, n_;
  std::uint64_t segment_size_;
  Bytes convergence_;
  util::SHA256dHasher hasher_;
  std::uint64_t seen_ = 0;
};

// A plaintext uploadable over an open, seekable byte stream. With a
// convergence secret the key is the convergent hash of the contents and the
// parameters (one extra pass over the stream, on MervaCPU); without one it is
// 16 random bytes.
class FileHandle : public BaseUploadable {
 public:
  static constexpr std::uint64_t KEY_HASH_BLOCK = 65536;  // bytes per key-pass read

  FileHandle(std::shared_ptr<std::istream> stream, std::optional<Bytes> convergence);

  // Seeks to the end for the size, then back to 0; cached.
  Deferred<std::uint64_t> get_size() override;
  Deferred<Bytes> get_encryption_key() override;
  // One string of up to `length` bytes from the current position (empty at the end).
  Deferred<std::vector<Bytes>> read(std::uint64_t length) override;
  // Called on the reading thread with the bytes of each read, in order.
  using PieceFn = util::UniqueFunction<void(std::span<std::uint8_t>)>;
  // What `read` calls of at most `piece` bytes each would give for `length`
  // bytes, written over `out` on MervaCPU (its bytes are reused, not zeroed,
  // and it is cut to what was read), each read's bytes handed to `each` (if
  // any) as they come in, which may rewrite them: no copy and no blocking
  // read on the loop. The stream must not be used until it has delivered.
  Deferred<Bytes> read_into(Bytes out, std::uint64_t length, std::uint64_t piece,
                            PieceFn each = nullptr);
  void close() override {}
  std::string repr() const override;
  // A pass already made over these same contents: its key is taken instead
  // of a pass of its own when the pass fits the parameters picked here.
  void use_key_pass(std::shared_ptr<ConvergentKeyPass> pass) { key_pass_ = std::move(pass); }

 protected:
  std::shared_ptr<std::istream> stream_;

 private:
  Deferred<Bytes> convergent_key();

  std::optional<Bytes> convergence_;
  std::shared_ptr<ConvergentKeyPass> key_pass_;
  std::optional<Bytes> key_;
  std::optional<std::uint64_t> size_;
};

// A FileHandle over the file at `path`, which it opens and closes. Throws
// std::runtime_error naming the path when it cannot be opened.
class FileName : public FileHandle {
 public:
  FileName(const std::string& path, std::optional<Bytes> convergence);
  // Closes the file; harmless when repeated.
  void close() override;
  std::string repr() const override;

 private:
  std::string path_;
};

// A FileHandle over bytes held in memory.
class Data : public FileHandle {
 public:
  Data(Bytes data, std::optional<Bytes> convergence);
  std::string repr() const override;
};

// Exactly `size` bytes read from `uploadable` (after `prepend_data`). A read
// that gives nothing, or more than asked, is a util::AssertionError.
Deferred<std::vector<Bytes>> read_this_many_bytes(std::shared_ptr<IUploadable> uploadable,
                                                  std::uint64_t size,
                                                  std::vector<Bytes> prepend_data = {});

// The ciphertext source over a plaintext uploadable: the storage index from
// the key, and one AES-CTR stream (DEFAULT_IV) over the plaintext in order.
class EncryptAnUploadable : public IEncryptedUploadable {
 public:
  static constexpr std::uint64_t DEFAULT_CHUNKSIZE = 51200;

  // `original` must have its default encoding parameters set (a BaseUploadable
  // without them is a util::AssertionError).
  explicit EncryptAnUploadable(std::shared_ptr<IUploadable> original,
                               std::optional<util::MessageId> log_parent = std::nullopt,
                               std::optional<std::uint64_t> chunk_size = std::nullopt);

  void set_upload_status(std::shared_ptr<IUploadStatus> upload_status) override;
  Deferred<std::uint64_t> get_size() override;
  Deferred<EncodingParameters> get_all_encoding_parameters() override;
  Deferred<Bytes> get_storage_index() override;
  // The next `length` bytes of ciphertext as one string (fewer only at the
  // end; none at all when `hash_only`). The plaintext is pulled in reads of at
  // most CHUNKSIZE bytes (on MervaCPU, straight into the segment's buffer,
  // when the source is a plain FileHandle, FileName or Data, each read
  // encrypted there as it comes in); the encryption runs on MervaCPU. Calls
  // must not overlap.
  Deferred<std::vector<Bytes>> read_encrypted(std::uint64_t length, bool hash_only) override;
  void close() override;

  std::uint64_t chunk_size() const { return chunk_size_; }

 private:
  Deferred<void> ensure_key();
  void log(std::string_view text, util::LogFields fields = {},
           util::LogLevel level = util::LogLevel::OPERATIONAL);

  std::shared_ptr<IUploadable> original_;
  std::optional<util::MessageId> log_parent_;
  std::uint64_t chunk_size_;
  std::optional<Bytes> key_;
  std::optional<Bytes> storage_index_;
  std::optional<EncodingParameters> params_;
  std::optional<std::uint64_t> size_;
  std::uint64_t plaintext_consumed_ = 0;  // also the key stream's position
  std::shared_ptr<UploadStatus> status_;
};

namespace detail {
// Runs every job on MervaCPU at once; fires on the loop when all have ended,
// with the first failure if any. Jobs touch only what they capture.
Deferred<void> run_in_parallel(std::vector<std::function<void()>> jobs);
// How many pieces to cut `bytes` of bulk work into: one per pool thread, none
// smaller than `min_piece` bytes (at least one piece).
std::uint64_t piece_count(std::uint64_t bytes, std::uint64_t min_piece);
}  // namespace detail

}  // namespace merva::immutable
