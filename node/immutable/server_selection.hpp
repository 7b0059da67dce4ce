// Server selection for an immutable upload: which storage servers take the N
// shares of a file so that the placement reaches the happiness threshold.
//
// `Merva2ServerSelector` asks at most 2N servers of the broker's order which
// shares they hold, computes a placement (`PeerSelector`, over the happiness
// placement), asks each chosen server to allocate buckets, and repeats while
// that improves matters. It hands back the trackers that allocated buckets,
// or fails with UploadUnhappinessError after aborting every bucket it got.
// Every query has a 15-second time-out on the given clock (shorter only in
// tests).
//
// Beyond the plain passes: buckets that a tracker allocated in an earlier
// pass count as placed shares in later ones (they are neither asked for again
// nor made homeless), a share that ends up with buckets at two servers keeps
// only the first and the others are aborted, and a repair (threshold 0) runs
// exactly one pass.
//
// Callers: the CHK uploader (and through it the upload helper and the
// repairer). Loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/client/secret_holder.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/immutable/downloader/common.hpp"
#include "node/immutable/happinessutil.hpp"
#include "node/immutable/layout.hpp"
#include "node/immutable/upload.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

// Seconds each existence and allocation query may take.
inline constexpr double SERVER_QUERY_TIMEOUT = 15;

// One candidate server during one selection, with the buckets it allocated.
class ServerTracker {
 public:
  ServerTracker(std::shared_ptr<IServer> server, std::uint64_t sharesize, std::uint64_t blocksize,
                std::uint64_t num_segments, std::uint64_t num_share_hashes, Bytes storage_index,
                Bytes bucket_renewal_secret, Bytes bucket_cancel_secret,
                std::uint64_t uri_extension_size);

  const std::shared_ptr<IServer>& get_server() const { return server_; }
  Bytes get_serverid() const { return server_->get_serverid(); }
  std::string get_name() const { return server_->get_name(); }
  std::uint64_t allocated_size() const { return allocated_size_; }
  const std::map<ShareNumber, std::shared_ptr<WriteBucketProxy>>& buckets() const {
    return buckets_;
  }
  std::set<ShareNumber> bucket_shares() const;

  // allocate_buckets for `sharenums`: (shares the server already holds,
  // shares newly allocated); the new writers join buckets(). Fails with
  // util::TimeoutError when the server takes longer than `timeout` seconds
  // of `clock`: a later answer is dropped and the buckets it brings are
  // aborted, so the tracker may be gone by then; the same when the query is
  // cancelled. Writers for shares that were not asked for are aborted too.
  Deferred<std::pair<std::set<ShareNumber>, std::set<ShareNumber>>> query(
      std::set<ShareNumber> sharenums, util::EventLoop& clock, double timeout);
  // get_buckets: the shares the server holds.
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> ask_about_existing_shares();
  // Aborts every bucket, or those of `sharenums`; they leave buckets().
  void abort();
  void abort_some_buckets(const std::set<ShareNumber>& sharenums);
  // The selection is given up: the buckets held are aborted, and so are
  // those of answers still on their way.
  void abandon();

  // "<ServerTracker for server b'name' and SI b'abcde'>"
  std::string repr() const;

 private:
  std::shared_ptr<IStorageServer> storage_server() const;

  std::shared_ptr<IServer> server_;
  std::uint64_t sharesize_, blocksize_, num_segments_, num_share_hashes_, uri_extension_size_;
  Bytes storage_index_;
  Bytes renew_secret_, cancel_secret_;
  std::uint64_t allocated_size_;
  std::map<ShareNumber, std::shared_ptr<WriteBucketProxy>> buckets_;
  bool abandoned_ = false;
};

// "%s: %s" of a share number and its writer's server name.
std::string str_shareloc(ShareNumber shnum, const WriteBucketProxy& bucket);
// "sh0: abcdefgh+ijklmnop, sh1: ..." with the first 8 base32 characters of each id.
std::string pretty_print_shnum_to_servers(const ShareMap& map);

// What is known of the servers during one selection, and the placement.
class PeerSelector : public IPeerSelector {
 public:
  PeerSelector(std::uint64_t num_segments, std::uint32_t total_shares, std::uint32_t needed_shares,
               std::uint32_t min_happiness);

  void add_peer_with_share(BytesView peerid, ShareNumber shnum) override;
  void add_peer(BytesView peerid);
  // A bucket this upload holds there: the placement keeps it where it is, but
  // it is not a preexisting share.
  void add_allocated_share(BytesView peerid, ShareNumber shnum);
  // Not supported: std::logic_error.
  void add_peers(const std::set<Bytes>& peerids) override;
  // Adds to the read-only set; an id that was not writable raises
  // std::out_of_range after the addition.
  void mark_readonly_peer(BytesView peerid) override;
  void mark_bad_peer(BytesView peerid) override;
  ShareMap get_sharemap_of_preexisting_shares() const;
  std::map<ShareNumber, Bytes> get_share_placements() override;

  const std::set<Bytes>& peers() const { return peers_; }
  const std::set<Bytes>& readonly_peers() const { return readonly_peers_; }
  const std::set<Bytes>& bad_peers() const { return bad_peers_; }
  std::uint64_t happiness() const { return happiness_; }

 private:
  std::uint64_t num_segments_;
  std::uint32_t total_shares_, needed_shares_, min_happiness_;
  std::map<Bytes, std::set<ShareNumber>> existing_shares_;
  std::map<Bytes, std::set<ShareNumber>> allocated_shares_;
  std::set<Bytes> peers_, readonly_peers_, bad_peers_;
  std::map<ShareNumber, Bytes> placements_;
  std::uint64_t happiness_ = 0;
};

struct QueryStatistics {
  std::uint64_t total = 0, good = 0, bad = 0, full = 0, error = 0, contacted = 0;
  std::string repr() const;
};

// The outcome of a selection: the trackers that hold buckets (each share at
// one tracker only), and share number -> servers that held it before.
struct Shareholders {
  std::vector<std::shared_ptr<ServerTracker>> trackers;
  ShareMap preexisting;
};

// Held by shared_ptr: a selection its caller gave up (a cancelled upload)
// runs on until its queries end, and keeps itself alive meanwhile.
class Merva2ServerSelector : public std::enable_shared_from_this<Merva2ServerSelector> {
 public:
  // `clock` times the queries (the current loop when null); each may take
  // `query_timeout` seconds.
  Merva2ServerSelector(std::string upload_id, std::optional<util::MessageId> log_parent = {},
                       std::shared_ptr<IUploadStatus> upload_status = nullptr,
                       util::EventLoop* clock = nullptr,
                       double query_timeout = SERVER_QUERY_TIMEOUT);

  // Fails with NoServersError or UploadUnhappinessError.
  Deferred<Shareholders> get_shareholders(std::shared_ptr<IStorageBroker> storage_broker,
                                          std::shared_ptr<client::SecretHolder> secret_holder,
                                          Bytes storage_index, std::uint64_t share_size,
                                          std::uint64_t block_size, std::uint64_t num_segments,
                                          std::uint32_t total_shares, std::uint32_t needed_shares,
                                          std::uint32_t min_happiness,
                                          std::uint64_t uri_extension_size);

  // For a caller that no longer waits for get_shareholders (cancelled, or
  // failed): every bucket allocated, now or by an answer still to come, is
  // aborted, so none is left open on a server until its connection drops.
  void abandon();

  const QueryStatistics& query_stats() const { return stats_; }
  // "<Merva2ServerSelector for upload b'abcde'>"
  std::string repr() const;

 private:
  struct Run;
  Deferred<bool> allocate(std::shared_ptr<Run> run, std::shared_ptr<ServerTracker> tracker,
                          std::set<ShareNumber> ask);
  std::string progress_message(const Run& run) const;
  ShareMap merged_map(const Run& run) const;
  void set_status(const std::string& text);
  util::MessageId log(std::string_view text, util::LogLevel level = util::LogLevel::OPERATIONAL);

  std::string upload_id_;
  util::LogMixin logger_;
  std::shared_ptr<UploadStatus> status_;
  util::EventLoop* clock_;
  double query_timeout_;
  QueryStatistics stats_;
  std::optional<std::string> last_failure_;
  std::shared_ptr<Run> run_;  // the latest selection's
};

}  // namespace merva::immutable
