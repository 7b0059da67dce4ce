// The CHK uploader: one direct upload of an immutable file from its
// ciphertext. It hands the encrypted uploadable to a new encoder, runs server
// selection with the sizes the encoder reports, gives the encoder the agreed
// shareholders, starts it, and turns the verify cap and the encoder's figures
// into UploadResults.
//
// Callers: the uploader service (uploads without a helper), later the upload
// helper and the repairer. One object per upload; loop thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "node/client/secret_holder.hpp"
#include "node/immutable/encode.hpp"
#include "node/immutable/server_selection.hpp"
#include "node/immutable/upload.hpp"
#include "node/immutable/upload_results.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

class CHKUploader {
 public:
  // `clock` times the selection's queries and the timings (the current loop
  // when null); each query may take `query_timeout` seconds.
  // `status` is the record to report to (a new one when null).
  CHKUploader(std::shared_ptr<IStorageBroker> storage_broker,
              std::shared_ptr<client::SecretHolder> secret_holder, util::EventLoop* clock = nullptr,
              double query_timeout = SERVER_QUERY_TIMEOUT,
              std::shared_ptr<UploadStatus> status = nullptr);

  // Handed to the encoder (see Encoder::set_ciphertext_check); set before start.
  void set_ciphertext_check(Encoder::CiphertextCheck check) { ciphertext_check_ = std::move(check); }

  // The upload's results; the status becomes inactive when it ends either way.
  Deferred<std::shared_ptr<UploadResults>> start(std::shared_ptr<IEncryptedUploadable> uploadable);
  // With no encoder yet nothing happens; else the encoder stops at its next read.
  void abort();
  std::shared_ptr<UploadStatus> get_upload_status() const { return status_; }

 private:
  Deferred<std::shared_ptr<UploadResults>> start_encrypted(
      std::shared_ptr<IEncryptedUploadable> uploadable);
  void set_shareholders(const Shareholders& shareholders);
  double now() const { return clock_->seconds(); }

  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  util::EventLoop* clock_;
  double query_timeout_;
  util::LogMixin logger_;
  std::shared_ptr<UploadStatus> status_;
  Encoder::CiphertextCheck ciphertext_check_;
  std::shared_ptr<Encoder> encoder_;
  double started_ = 0;
  double storage_index_elapsed_ = 0;
  double peer_selection_elapsed_ = 0;
  std::uint64_t preexisting_shares_ = 0;
  std::map<ShareNumber, std::shared_ptr<ServerTracker>> sharemap_;
};

}  // namespace merva::immutable
