// The immutable checker and verifier: how many of a file's N shares the grid
// holds, and where. `Checker` asks every given server at once which shares
// it holds (check mode) or also fetches each share whole and validates it
// against the verify cap (verify mode), optionally adding a lease to every
// share it finds, and turns the answers into a CheckResults.
//
// The validated reading of verify mode is done by two proxies over the
// layout's ReadBucketProxy: `ValidatedExtendedURIProxy` fetches a share's
// URI extension block (UEB) and checks it against the cap, and
// `ValidatedReadBucketProxy` fetches hashes and blocks of one share and
// checks them against the file's share hash tree and the share's own block
// hash tree.
//
// Every request to a server has a deadline (SERVER_TIMEOUT, on the checker's
// clock): a server that leaves one unanswered counts as not responding, so a
// hung server can never keep a check waiting. Share numbers a server reports
// at or above N are ignored: they are no shares of the file, and counting
// them could make an unrecoverable file look healthy. A failed add-lease is
// written into the results' report.
//
// Caller: the ciphertext file node's check and check_and_repair. Loop-thread
// only; a Checker is used once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/client/secret_holder.hpp"
#include "node/core/check_results.hpp"
#include "node/core/hashtree.hpp"
#include "node/core/monitor.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/layout.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

// Base of the integrity failures of a share.
class IntegrityCheckReject : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A UEB whose values contradict the cap or themselves.
class BadURIExtension : public IntegrityCheckReject {
 public:
  using IntegrityCheckReject::IntegrityCheckReject;
};
// A UEB naming a codec other than "crs"; the text is the codec's name.
class UnsupportedErasureCodec : public BadURIExtension {
 public:
  using BadURIExtension::BadURIExtension;
};
// A UEB that does not hash to the cap's UEB hash.
class BadURIExtensionHashValue : public IntegrityCheckReject {
 public:
  using IntegrityCheckReject::IntegrityCheckReject;
};
// A hash of the share is wrong or missing; the text is the hash tree's error
// (empty when there is none).
class BadOrMissingHash : public IntegrityCheckReject {
 public:
  using IntegrityCheckReject::IntegrityCheckReject;
};
// A server left a request unanswered past its deadline.
class ServerDeadlineMissed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds a server has for each request of a check or verification.
inline constexpr double SERVER_TIMEOUT = 60.0;

// Fetches one share's UEB and validates it against the verify cap.
class ValidatedExtendedURIProxy : public IValidatedThingProxy,
                                  public std::enable_shared_from_this<ValidatedExtendedURIProxy> {
 public:
  ValidatedExtendedURIProxy(std::shared_ptr<ReadBucketProxy> readbucketproxy,
                            std::shared_ptr<const CHKFileVerifierURI> verifycap);

  // The proxy itself once the UEB was fetched and validated. Fails with
  // BadURIExtensionHashValue, BadURIExtension or UnsupportedErasureCodec,
  // or with the reader's failure.
  Deferred<std::shared_ptr<IValidatedThingProxy>> start() override;

  // "<ValidatedExtendedURIProxy URI:CHK-Verifier:...>".
  std::string repr() const;

  // Valid after a successful start().
  std::uint64_t segment_size = 0;
  std::uint64_t block_size = 0;
  std::uint64_t share_size = 0;
  std::uint64_t num_segments = 0;
  std::uint64_t tail_data_size = 0;
  std::uint64_t tail_segment_size = 0;
  Bytes crypttext_root_hash;
  Bytes share_root_hash;
  std::optional<Bytes> crypttext_hash;

 private:
  Deferred<std::shared_ptr<IValidatedThingProxy>> fetch_and_validate();
  void parse_and_validate(BytesView ueb);

  std::shared_ptr<ReadBucketProxy> readbucketproxy_;
  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
};

// Fetches the hashes and blocks of one share and validates each before it is
// used. Every hash-tree failure becomes BadOrMissingHash.
class ValidatedReadBucketProxy {
 public:
  // `share_hash_tree` is the file's share hash tree over N leaves, its root
  // already set; it is shared with the caller and filled as hashes arrive.
  ValidatedReadBucketProxy(ShareNumber sharenum, std::shared_ptr<IStorageBucketReader> bucket,
                           std::shared_ptr<IncompleteHashTree> share_hash_tree,
                           std::uint64_t num_blocks, std::uint64_t block_size,
                           std::uint64_t share_size);

  // Reads the share's hash chain and sets it into the share hash tree.
  Deferred<void> get_all_sharehashes();
  // Reads every node of the share's block hash tree; its root must be this
  // share's leaf of the share hash tree and every node agree with its children.
  Deferred<void> get_all_blockhashes();
  // Reads every node of the ciphertext hash tree into `crypttext_hash_tree`,
  // whose root (from the UEB) they must agree with.
  Deferred<void> get_all_crypttext_hashes(std::shared_ptr<IncompleteHashTree> crypttext_hash_tree);
  // The validated block.
  Deferred<Bytes> get_block(std::uint64_t blocknum);

  std::string repr() const;

 private:
  std::string log_prefix() const;

  ShareNumber sharenum_;
  std::shared_ptr<IStorageBucketReader> bucket_;
  std::shared_ptr<IncompleteHashTree> share_hash_tree_;
  std::uint64_t num_blocks_;
  std::uint64_t block_size_;
  std::uint64_t share_size_;
  IncompleteHashTree block_hash_tree_;
};

// What a check of an immutable file found, from which its CheckResults are
// counted (the checker's, and the file node's after a repair).
struct ImmutableCheckFacts {
  std::shared_ptr<const IURI> uri;
  Bytes storage_index;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
  // Share number to the servers that hold it good, each server once.
  std::map<ShareNumber, std::vector<ServerPtr>> sharemap;
  std::vector<ServerPtr> servers_responding;
  std::vector<ShareLocator> corrupt;
  std::vector<ShareLocator> incompatible;
  std::string summary;  // empty: the default
  std::vector<std::string> report;
};

// Healthy with N distinct good shares, recoverable with k; hosts and
// happiness from the share map, servers told apart by id.
std::shared_ptr<const CheckResults> make_immutable_check_results(ImmutableCheckFacts facts);

// One check (or verification) of one immutable file over a set of servers.
class Checker : public std::enable_shared_from_this<Checker> {
 public:
  // `secret_holder` may be null only without add_lease. The monitor is held
  // and not consulted. `clock` times the deadlines (the current loop when
  // null).
  Checker(std::shared_ptr<const CHKFileVerifierURI> verifycap,
          std::vector<std::shared_ptr<IServer>> servers, bool verify, bool add_lease,
          std::shared_ptr<client::SecretHolder> secret_holder, std::shared_ptr<IMonitor> monitor,
          util::EventLoop* clock = nullptr);

  // The results once every server has answered or missed its deadline. Fails
  // only for a UEB that matches the cap's hash but contradicts the cap
  // (BadURIExtension, UnsupportedErasureCodec).
  Deferred<std::shared_ptr<const CheckResults>> start();

 private:
  // What one server answered.
  struct ServerAnswer {
    std::set<ShareNumber> verified;
    std::shared_ptr<IServer> server;
    std::set<ShareNumber> corrupt;
    std::set<ShareNumber> incompatible;
    bool responded = false;
    std::vector<std::string> report;
  };
  using Buckets = std::map<ShareNumber, std::shared_ptr<IRemoteReference>>;
  // What get_buckets answered (no buckets and not responded on failure).
  struct BucketsAnswer {
    Buckets buckets;
    bool responded = false;
    std::vector<std::string> report;
  };
  // What add_lease came to: the report line of a failure worth reporting, and
  // whether the server missed its deadline.
  struct LeaseOutcome {
    std::optional<std::string> problem;
    bool missed_deadline = false;
  };
  enum class Verdict { good, corrupt, incompatible, lost, missed_deadline };

  Deferred<BucketsAnswer> get_buckets(std::shared_ptr<IServer> server);
  Deferred<LeaseOutcome> add_lease(std::shared_ptr<IServer> server,
                                   std::shared_ptr<IStorageServer> storage);
  // The per-server check (check mode) or verification (verify mode).
  Deferred<ServerAnswer> ask_server(std::shared_ptr<IServer> server);
  Deferred<Verdict> verify_share(std::shared_ptr<IServer> server, ShareNumber shnum,
                                 std::shared_ptr<IRemoteReference> bucket);
  Deferred<void> read_whole_share(std::shared_ptr<IServer> server,
                                  std::shared_ptr<IRemoteReference> bucket, ShareNumber shnum);
  std::shared_ptr<const CheckResults> format_results(const std::vector<ServerAnswer>& answers);
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::OPERATIONAL);

  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::vector<std::shared_ptr<IServer>> servers_;
  bool verify_;
  bool add_lease_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  std::shared_ptr<IMonitor> monitor_;
  util::EventLoop& clock_;
  std::string log_prefix_;
  Bytes file_renewal_secret_;
  Bytes file_cancel_secret_;
};

}  // namespace merva::immutable
