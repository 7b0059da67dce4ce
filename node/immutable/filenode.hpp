// The file nodes of CHK caps: `CiphertextFileNode` (verify cap: ciphertext
// reads; it owns the file's download node) and `ImmutableFileNode` (read
// cap: plaintext reads, each piece decrypted on MervaCPU before the read
// writes it).
//
// The node maker makes a fresh node for every request for an immutable cap;
// directories, the web gateway and the SFTP frontend read immutable files
// only through these. The download status and the download node are made
// together on the first read, segment or segment-size request and kept for
// the life of the node, so later reads reuse the shares found and the trees
// already validated. A check runs the checker over the broker's connected
// servers; check_and_repair repairs an unhealthy file by uploading it again
// from its own ciphertext. Loop-thread only; a plaintext read's pieces are
// decrypted on MervaCPU.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "node/core/check_interfaces.hpp"
#include "node/core/monitor.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/crypto/aes.hpp"
#include "node/immutable/downloader/common.hpp"
#include "node/immutable/downloader/node.hpp"
#include "node/util/consumer.hpp"

namespace merva::immutable {

class CiphertextFileNode {
 public:
  // `secret_holder`, `terminator` and `history` may be null.
  CiphertextFileNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                     std::shared_ptr<IStorageBroker> storage_broker,
                     std::shared_ptr<client::SecretHolder> secret_holder = nullptr,
                     std::shared_ptr<downloader::ITerminator> terminator = nullptr,
                     std::shared_ptr<client::History> history = nullptr);

  // Ciphertext bytes [offset, offset + size) (size none: to the end) to the
  // consumer, each piece made by `transform` first when there is one; the
  // result is the consumer.
  Deferred<std::shared_ptr<IConsumer>> read(std::shared_ptr<IConsumer> consumer,
                                            std::uint64_t offset = 0,
                                            std::optional<std::uint64_t> size = std::nullopt,
                                            downloader::PieceTransform transform = nullptr);
  std::pair<Deferred<downloader::Segment>, std::shared_ptr<downloader::Cancel>> get_segment(
      std::uint64_t segnum);
  Deferred<std::uint64_t> get_segment_size();

  const Bytes& get_storage_index() const { return verifycap_->storage_index(); }
  const std::shared_ptr<const CHKFileVerifierURI>& get_verify_cap() const { return verifycap_; }
  std::uint64_t get_size() const { return verifycap_->size(); }
  void raise_error() const {}
  bool is_mutable() const { return false; }

  // The checker's results over the servers connected now. The node must
  // outlive both operations, as it must outlive its reads.
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify = false, bool add_lease = false);
  // The same check; an unhealthy file is repaired before the result fires. A
  // failed repair fails the operation (and is kept as the repair failure).
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false);
  // None before the first read.
  const std::shared_ptr<downloader::DownloadStatus>& download_status() const { return status_; }

 private:
  downloader::DownloadNode& download_node();

  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  std::shared_ptr<downloader::ITerminator> terminator_;
  std::shared_ptr<client::History> history_;
  std::shared_ptr<downloader::DownloadStatus> status_;
  std::shared_ptr<downloader::DownloadNode> node_;
};

// Decrypts what a ciphertext read writes, on the loop, and hands the
// plaintext on (for readers of ciphertext; plaintext reads decrypt on
// MervaCPU instead). The real
// consumer sees the producer (the read's segmentation) itself, so it pauses,
// resumes and stops the read directly.
class DecryptingConsumer : public IConsumer, public downloader::IDownloadStatusHandlingConsumer {
 public:
  // Positioned at byte `offset` of the file: the counter block of byte 0
  // advanced by offset / 16, with offset % 16 key-stream bytes dropped.
  DecryptingConsumer(std::shared_ptr<IConsumer> consumer, BytesView readkey, std::uint64_t offset);

  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
  void unregisterProducer() override;
  void write(BytesView ciphertext) override;

  void set_download_status_read_event(std::shared_ptr<downloader::ReadEvent> read_ev) override {
    read_ev_ = std::move(read_ev);
  }
  void set_download_status(std::shared_ptr<downloader::DownloadStatus> ds) override {
    ds_ = std::move(ds);
  }

 private:
  std::shared_ptr<IConsumer> consumer_;
  crypto::aes::Decryptor decryptor_;
  std::shared_ptr<downloader::ReadEvent> read_ev_;
  std::shared_ptr<downloader::DownloadStatus> ds_;
  Bytes buffer_;  // reused between writes
};

class ImmutableFileNode : public IImmutableFileNode,
                          public ICheckable,
                          public std::enable_shared_from_this<ImmutableFileNode> {
 public:
  ImmutableFileNode(std::shared_ptr<const CHKFileURI> filecap,
                    std::shared_ptr<IStorageBroker> storage_broker,
                    std::shared_ptr<client::SecretHolder> secret_holder = nullptr,
                    std::shared_ptr<downloader::ITerminator> terminator = nullptr,
                    std::shared_ptr<client::History> history = nullptr);

  // IReadable.
  Deferred<std::shared_ptr<IConsumer>> read(
      std::shared_ptr<IConsumer> consumer, std::uint64_t offset = 0,
      std::optional<std::uint64_t> size = std::nullopt) override;
  Deferred<Bytes> download_to_data() override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::optional<Bytes> get_storage_index() const override { return u_->storage_index(); }
  std::optional<std::uint64_t> get_size() const override { return u_->size(); }

  // IFileNode.
  Deferred<std::shared_ptr<IReadable>> get_best_readable_version() override;
  Deferred<Bytes> download_best_version() override { return download_to_data(); }
  Deferred<std::uint64_t> get_size_of_best_version() override { return succeed(u_->size()); }

  // IFilesystemNode.
  std::shared_ptr<const ParsedURI> get_cap() const override { return u_; }
  std::shared_ptr<const ParsedURI> get_readcap() const override { return u_; }
  std::shared_ptr<const IURI> get_repair_cap() const override { return u_->verify_cap(); }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return u_->verify_cap(); }
  std::optional<Bytes> get_uri() const override { return u_->to_string(); }
  std::optional<Bytes> get_write_uri() const override { return std::nullopt; }
  std::optional<Bytes> get_readonly_uri() const override { return u_->to_string(); }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  void raise_error() const override {}
  Deferred<std::optional<std::uint64_t>> get_current_size() override {
    return succeed(std::optional<std::uint64_t>(u_->size()));
  }

  // ICheckable: passed to the ciphertext node.
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify = false,
                                                       bool add_lease = false) override;
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false) override;

  CiphertextFileNode& ciphertext_node() { return cnode_; }

  // Equal to another ImmutableFileNode of an equal cap, never to anything else.
  bool operator==(const ImmutableFileNode& other) const { return *u_ == *other.u_; }
  bool operator==(const Interface& other) const;
  std::size_t hash() const { return ParsedURIHash{}(*u_); }

 private:
  std::shared_ptr<const CHKFileURI> u_;
  Bytes readkey_;
  CiphertextFileNode cnode_;
};

}  // namespace merva::immutable
