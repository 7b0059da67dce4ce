// The client's side of an upload through an upload helper: the client keeps
// the key, encrypts the file and serves its ciphertext once to the helper,
// which encodes it and pushes the shares (helper.hpp).
//
// `CrypttextHasher` hashes every byte of ciphertext the client makes,
// skipped bytes included, so the client can check what the helper reports;
// `RemoteEncryptedUploadable` is the object through which the helper pulls
// the ciphertext, strictly forward; `AssistedUploader` runs one upload and
// builds the verify cap from the helper's results, refusing results that do
// not belong to the client's own ciphertext and parameters.
//
// Callers: the uploader service while it holds a helper. Loop thread only;
// the hashing runs on MervaCPU.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "node/core/upload_interfaces.hpp"
#include "node/immutable/upload.hpp"
#include "node/immutable/upload_results.hpp"
#include "node/rpc/remote.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

// What the helper reported does not belong to this client's file.
class HelperResultsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ciphertext hash and the ciphertext hash tree root of a whole file.
struct CrypttextHashes {
  Bytes crypttext_hash;
  Bytes crypttext_root_hash;
};

// Wraps an encrypted uploadable and hashes all ciphertext read through it,
// by the segment size of its parameters, as the encoder does. A hash-only
// read is encrypted all the same (in bounded pieces), hashed, and dropped.
class CrypttextHasher : public IEncryptedUploadable,
                        public std::enable_shared_from_this<CrypttextHasher> {
 public:
  // Bytes encrypted per piece of a hash-only read.
  static constexpr std::uint64_t HASH_ONLY_PIECE = 1 << 20;

  explicit CrypttextHasher(std::shared_ptr<IEncryptedUploadable> source);

  void set_upload_status(std::shared_ptr<IUploadStatus> upload_status) override;
  Deferred<std::uint64_t> get_size() override;
  Deferred<EncodingParameters> get_all_encoding_parameters() override;
  Deferred<Bytes> get_storage_index() override;
  Deferred<std::vector<Bytes>> read_encrypted(std::uint64_t length, bool hash_only) override;
  // Closes the source once the hashes are finished (see finish).
  void close() override;

  // Reads (hash-only) whatever the file still holds, then the hashes; the
  // same on every call. A source that ends before its size fails it.
  Deferred<CrypttextHashes> finish();
  // Ciphertext bytes read so far.
  std::uint64_t position() const { return position_; }

  struct State;

 private:
  Deferred<void> hash(std::shared_ptr<std::vector<Bytes>> pieces);

  std::shared_ptr<IEncryptedUploadable> source_;
  std::shared_ptr<State> state_;
  std::uint64_t position_ = 0;
  std::optional<CrypttextHashes> hashes_;
  bool close_wanted_ = false;
  bool closed_ = false;
};

// The client's ciphertext as the helper reads it (RIEncryptedUploadable).
class RemoteEncryptedUploadable : public rpc::Referenceable {
 public:
  RemoteEncryptedUploadable(std::shared_ptr<CrypttextHasher> source,
                            std::shared_ptr<UploadStatus> upload_status);

  // Asked once, then cached.
  Deferred<std::uint64_t> get_size();
  Deferred<EncodingParameters> get_all_encoding_parameters();
  // Reads go forward only: an offset before the position fails; one beyond
  // it skips the difference hash-only (nothing of it is sent).
  Deferred<std::vector<Bytes>> read_encrypted(std::uint64_t offset, std::uint64_t length);
  Deferred<CrypttextHashes> get_crypttext_hashes();
  void close();

  std::uint64_t position() const { return position_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  std::shared_ptr<CrypttextHasher> source_;
  std::shared_ptr<UploadStatus> status_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::optional<std::uint64_t> size_;
};

// Fails with HelperResultsError unless the helper's results fit the client's
// own file: the URI extension block's parameters and ciphertext hashes equal
// the client's, the reported UEB hash is the hash of that block packed, and
// the shares reported (share map and server map) reach `params.happy`.
void check_helper_results(const HelperUploadResults& results, const CrypttextHashes& own,
                          const EncodingParameters& params, std::uint64_t size);

class AssistedUploader : public std::enable_shared_from_this<AssistedUploader> {
 public:
  AssistedUploader(std::shared_ptr<rpc::RemoteReference> helper,
                   std::shared_ptr<IStorageBroker> storage_broker);

  // The results, whose verify cap the uploader turns into the read cap.
  Deferred<std::shared_ptr<UploadResults>> start(std::shared_ptr<IEncryptedUploadable> encrypted,
                                                 Bytes storage_index);
  std::shared_ptr<UploadStatus> get_upload_status() const { return status_; }

 private:
  Deferred<std::shared_ptr<UploadResults>> run(std::shared_ptr<IEncryptedUploadable> encrypted);
  double now() const;
  std::shared_ptr<IServer> server_for(const Bytes& serverid);

  std::shared_ptr<rpc::RemoteReference> helper_;
  std::shared_ptr<IStorageBroker> storage_broker_;
  util::LogMixin logger_;
  Bytes storage_index_;
  std::shared_ptr<UploadStatus> status_ = std::make_shared<UploadStatus>();
  double started_ = 0;
  std::map<Bytes, std::shared_ptr<IServer>> stub_servers_;
};

}  // namespace merva::immutable
