// The mutable file node: one SDMF or MDMF file cap with its keys, the
// per-server write enablers and lease secrets derived from them, and the
// keys that map updates and retrieves learn from the grid (verification key,
// signing key, k and N). The server map updater, retrieve and publish read
// what they need of the file from here and hand back what they learned.
//
// Also here: the time-outs of the mutable operations' network calls, one set
// per node so a caller (or a test) can shorten them for one file.
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/client/history.hpp"
#include "node/client/secret_holder.hpp"
#include "node/core/cap_interfaces.hpp"
#include "node/core/check_interfaces.hpp"
#include "node/core/interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/crypto/rsa.hpp"
#include "node/mutable/serializer.hpp"
#include "node/mutable/servermap.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva::mutable_ {

// How long one network call of a mutable operation may take, in seconds.
// A timed-out query or key read counts as a failed query of that server; a
// timed-out write as a lost write; a timed-out block fetch as a failed share.
// Generous against a busy server, short enough that a server that stopped
// answering holds an operation up for at most this long.
struct MutableTimeouts {
  double query = 30;  // a map update's read of one server (4000 bytes per share)
  double key = 30;    // the further reads of one share: signing key, update data
  double write = 60;  // one test-and-set write, which carries a whole share
  double fetch = 60;  // one segment's block and hashes of one share
};

// A server whose write-enabler seed or lease seed is not 20 bytes: that
// server's operation fails with this, the others go on.
class BadServerSeedError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The default k and N of new files ("k", "n").
struct DefaultEncoding {
  unsigned k = 3;
  unsigned n = 10;
};

class MutableFileVersion;

// Called after an uncoordinated write with (the version, the failure): a
// pending result after which modify tries again, or a failed one, which
// ends the modify with its failure. The default is a BackoffAgent's delay.
using Backoffer = std::function<Deferred<void>(MutableFileVersion&, std::exception_ptr)>;

class RepairResults;

class MutableFileNode : public IMutableFileNode,
                        public ICheckable,
                        public std::enable_shared_from_this<MutableFileNode> {
 public:
  MutableFileNode(std::shared_ptr<IStorageBroker> storage_broker,
                  std::shared_ptr<client::SecretHolder> secret_holder,
                  DefaultEncoding default_encoding_parameters,
                  std::shared_ptr<client::History> history = nullptr);

  // Takes the keys of a mutable file cap (SSK or MDMF, writeable or read-only);
  // any other cap leaves the format unset. Forgets a private key. Returns this.
  std::shared_ptr<MutableFileNode> init_from_cap(std::shared_ptr<const IURI> filecap);

  // A new file: the keys of `keypair` (verification key, signing key), its cap
  // of `version`'s format, and `contents` (none: empty) published as
  // sequence number 1 without a server map.
  Deferred<void> create_with_keys(
      std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey> keypair,
      std::shared_ptr<IMutableUploadable> contents, int version = SDMF_VERSION);
  // The same, with contents made once this node holds its new cap and keys
  // (a new directory encrypts its children under the write key).
  using ContentsMaker = std::function<Deferred<std::shared_ptr<IMutableUploadable>>(
      std::shared_ptr<MutableFileNode>)>;
  Deferred<void> create_with_keys(
      std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey> keypair,
      ContentsMaker make_contents, int version = SDMF_VERSION);

  // The server's write enabler, from the write key and the server's 20-byte
  // write-enabler seed. BadServerSeedError for another seed length or a
  // server object without one; std::logic_error without a write key.
  Bytes get_write_enabler(const IServer& server) const;
  // The lease secrets for that server (BadServerSeedError as above).
  Bytes get_renewal_secret(const IServer& server) const;
  Bytes get_cancel_secret(const IServer& server) const;

  // --- Caps and kind ---
  std::shared_ptr<const ParsedURI> get_cap() const override { return cap_; }
  std::shared_ptr<const ParsedURI> get_readcap() const override;
  // The cap itself, or null for a read-only one.
  std::shared_ptr<const IURI> get_repair_cap() const override;
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override;
  std::optional<Bytes> get_uri() const override;
  std::optional<Bytes> get_write_uri() const override;
  std::optional<Bytes> get_readonly_uri() const override;
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }
  bool is_readonly() const override { return !writekey_.has_value(); }
  bool is_mutable() const override { return true; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return false; }
  void raise_error() const override {}
  // The node itself when read-only, else a node of the read-only cap.
  std::shared_ptr<MutableFileNode> get_readonly();

  std::optional<Bytes> get_writekey() const override { return writekey_; }
  const Bytes& get_readkey() const { return readkey_; }
  const Bytes& storage_index() const { return storage_index_; }
  const Bytes& get_fingerprint() const { return fingerprint_; }
  const std::optional<crypto::rsa::PrivateKey>& get_privkey() const { return privkey_; }
  const std::optional<Bytes>& get_encprivkey() const { return encprivkey_; }
  const std::optional<crypto::rsa::PublicKey>& get_pubkey() const { return pubkey_; }
  // The default k and N until a version has been read.
  unsigned get_required_shares() const { return required_shares_; }
  unsigned get_total_shares() const { return total_shares_; }
  // SDMF_VERSION or MDMF_VERSION.
  int get_version() const override { return format_.value_or(SDMF_VERSION); }
  // The last known size, or none.
  std::optional<std::uint64_t> get_size() const override { return most_recent_size_; }
  void set_size(std::uint64_t size) { most_recent_size_ = size; }

  // --- Versions and data. The operations marked "serialised" run one after
  // another on this node, each result on a later turn. ---
  Deferred<std::optional<std::uint64_t>> get_current_size() override;
  Deferred<std::uint64_t> get_size_of_best_version() override;
  Deferred<std::shared_ptr<IReadable>> get_best_readable_version() override;
  // A read-only version found in MODE_READ (the given map when it was
  // updated so, or when it lists the given version as recoverable);
  // UnrecoverableFileError "no recoverable versions" when the version given,
  // or any, is not recoverable.
  Deferred<std::shared_ptr<MutableFileVersion>> get_readable_version(
      std::shared_ptr<ServerMap> servermap = nullptr,
      std::optional<VersionInfo> version = std::nullopt);
  Deferred<std::shared_ptr<IMutableFileVersion>> get_best_mutable_version() override;
  // A writeable version found in MODE_WRITE (read-only for a read-only node).
  Deferred<std::shared_ptr<MutableFileVersion>> get_mutable_version(
      std::shared_ptr<ServerMap> servermap = nullptr,
      std::optional<VersionInfo> version = std::nullopt);
  // Serialised; a read that runs out of shares is tried once more through a
  // write-mode map.
  Deferred<Bytes> download_best_version() override;
  // The newest recoverable version of the map that reads, and its bytes: a
  // version whose shares turn out bad when read gives way to the next
  // recoverable one. NotEnoughSharesError when none reads,
  // UnrecoverableFileError when the map holds none.
  Deferred<std::pair<VersionInfo, Bytes>> download_newest_readable(
      std::shared_ptr<ServerMap> servermap, bool fetch_privkey);
  Deferred<Bytes> download_version(std::shared_ptr<ServerMap> servermap,
                                   const VersionInfo& version) override;
  Deferred<Bytes> download_version(std::shared_ptr<ServerMap> servermap, const VersionInfo& version,
                                   bool fetch_privkey);
  // Serialised.
  Deferred<std::shared_ptr<IPublishStatus>> overwrite(
      std::shared_ptr<IMutableUploadable> new_contents) override;
  Deferred<std::shared_ptr<IPublishStatus>> upload(std::shared_ptr<IMutableUploadable> new_contents,
                                                   std::shared_ptr<ServerMap> servermap) override;
  Deferred<std::shared_ptr<IPublishStatus>> modify(Modifier modifier) override;
  Deferred<std::shared_ptr<IPublishStatus>> modify(Modifier modifier, Backoffer backoffer);
  Deferred<std::shared_ptr<ServerMap>> get_servermap(std::string mode) override;
  // --- Checking and repair ---
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify = false,
                                                       bool add_lease = false) override;
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false) override;
  Deferred<std::shared_ptr<RepairResults>> repair(
      std::shared_ptr<const ICheckResults> check_results, bool force = false,
      std::shared_ptr<IMonitor> monitor = nullptr);

  // Publishes over `servermap` (null: a new file) at once, outside the
  // chain, reporting to the history; the node must hold its verification key.
  Deferred<std::shared_ptr<IPublishStatus>> publish_now(
      std::shared_ptr<IMutableUploadable> new_contents, std::shared_ptr<ServerMap> servermap);

  void _populate_pubkey(crypto::rsa::PublicKey pubkey) { pubkey_ = std::move(pubkey); }
  void _populate_required_shares(unsigned k) { required_shares_ = k; }
  void _populate_total_shares(unsigned n) { total_shares_ = n; }
  void _populate_privkey(crypto::rsa::PrivateKey privkey) { privkey_ = std::move(privkey); }
  void _populate_encprivkey(Bytes encprivkey) { encprivkey_ = std::move(encprivkey); }

  // Given by the last successful publish: "segsize" and "k".
  void set_downloader_hints(std::map<std::string, std::uint64_t> hints) {
    downloader_hints_ = std::move(hints);
  }
  const std::map<std::string, std::uint64_t>& get_downloader_hints() const {
    return downloader_hints_;
  }

  const std::shared_ptr<IStorageBroker>& storage_broker() const { return storage_broker_; }
  const std::shared_ptr<client::History>& history() const { return history_; }
  MutableTimeouts timeouts;

 private:
  Deferred<std::shared_ptr<ServerMap>> fresh_servermap(std::string mode);
  Deferred<std::pair<std::shared_ptr<ServerMap>, VersionInfo>> find_version(
      std::shared_ptr<ServerMap> servermap, std::optional<VersionInfo> version, std::string mode);

  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  DefaultEncoding default_encoding_;
  std::shared_ptr<const IURI> cap_;
  std::optional<int> format_;
  std::optional<Bytes> writekey_;
  Bytes readkey_;
  Bytes storage_index_;
  Bytes fingerprint_;
  std::optional<crypto::rsa::PublicKey> pubkey_;
  std::optional<crypto::rsa::PrivateKey> privkey_;
  std::optional<Bytes> encprivkey_;
  unsigned required_shares_;
  unsigned total_shares_;
  std::optional<std::uint64_t> most_recent_size_;
  std::map<std::string, std::uint64_t> downloader_hints_;
  std::shared_ptr<client::History> history_;
  Serializer serializer_;
};

}  // namespace merva::mutable_
