// The immutable repairer: uploads a file again from its own ciphertext. It
// reads the ciphertext back through the ciphertext file node (which
// downloads and validates it) and feeds it to an ordinary CHK upload with
// the file's own k, N and segment size and a happiness of 0. The encoder
// then makes the same blocks, hash trees and URI extension block as the
// first upload, so the file's caps stay valid; server selection keeps the
// shares servers already hold and only the shares that found a new home are
// written.
//
// Caller: the ciphertext file node's check_and_repair, which also builds the
// post-repair results here from the check and the repair's upload results.
// Loop-thread only; one repairer serves one repair, reading the file once
// from start to end, one segment at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "node/client/secret_holder.hpp"
#include "node/core/check_results.hpp"
#include "node/core/monitor.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/immutable/upload_results.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

class CiphertextFileNode;

// The repair upload did not re-create the file: its re-encoding gave another
// verify cap (the first upload's URI extension block held fields this node
// does not write), so the shares it pushed cannot serve the file.
class RepairFailedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Repairer : public IEncryptedUploadable, public std::enable_shared_from_this<Repairer> {
 public:
  // `filenode` must outlive the repair (as it must outlive its reads). The
  // secret holder is required: the upload derives its lease secrets from it.
  // The monitor is kept and not consulted. `clock` times the upload (the
  // current loop when null).
  Repairer(CiphertextFileNode& filenode, std::shared_ptr<IStorageBroker> storage_broker,
           std::shared_ptr<client::SecretHolder> secret_holder, std::shared_ptr<IMonitor> monitor,
           util::EventLoop* clock = nullptr);

  // The results of the repair upload; RepairFailedError when the upload
  // made another file than this one.
  Deferred<std::shared_ptr<UploadResults>> start();

  // IEncryptedUploadable.
  void set_upload_status(std::shared_ptr<IUploadStatus> upload_status) override;
  Deferred<std::uint64_t> get_size() override;
  // (k, 0, N, segment size); known once start() has the segment size.
  Deferred<EncodingParameters> get_all_encoding_parameters() override;
  Deferred<Bytes> get_storage_index() override;
  // The next `length` bytes of ciphertext (fewer at the end of the file);
  // `hash_only` is ignored. `length` must not be 0.
  Deferred<std::vector<Bytes>> read_encrypted(std::uint64_t length, bool hash_only) override;
  void close() override {}

  // The offset of the next read.
  std::uint64_t offset() const { return offset_; }

 private:
  Deferred<std::shared_ptr<UploadResults>> run();
  util::MessageId log(std::string_view text, util::LogFields fields = {});

  CiphertextFileNode& filenode_;
  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  std::shared_ptr<IMonitor> monitor_;
  util::EventLoop& clock_;
  std::string log_prefix_;
  std::uint64_t offset_ = 0;
  std::optional<EncodingParameters> params_;
  std::shared_ptr<IUploadStatus> upload_status_;
};

// The results after a repair: the check's share map merged with the one the
// repair upload reports, counted again (summary empty, so the default).
std::shared_ptr<const CheckResults> make_post_repair_results(const ICheckResults& pre,
                                                             const IUploadResults& repair);

}  // namespace merva::immutable
