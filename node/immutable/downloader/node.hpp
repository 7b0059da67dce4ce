// DownloadNode: the download engine of one immutable file, owned by the
// file's CiphertextFileNode.
//
// It serves ranged ciphertext reads (one Segmentation per read) and single
// segment requests, owns the share finder, runs a segment fetcher for each
// of the oldest requested segments (MAX_FETCHERS at most) over the share
// readers the finder creates, validates and keeps the
// URI extension block (UEB), keeps the share hash tree and the ciphertext
// hash tree, decodes each segment on the CPU pool (where the ciphertext
// segment hash is computed too), checks it against the ciphertext hash tree
// and delivers it to every request waiting for it.
//
// Until the UEB arrives it works with sizes guessed from the cap, so the
// first reads can go out at once; a wrong guess costs round trips, never a
// wrong result. Shares, the UEB and both trees survive between reads.
// Every delivery to a request happens on a later turn of the loop.
//
// Loop-thread only; hold it in a std::shared_ptr (made by `create`).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "node/client/history.hpp"
#include "node/client/secret_holder.hpp"
#include "node/core/hashtree.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/downloader/common.hpp"
#include "node/immutable/downloader/fetcher.hpp"
#include "node/immutable/downloader/segmentation.hpp"
#include "node/util/consumer.hpp"
#include "node/util/deferred.hpp"
#include "node/util/log.hpp"
#include "node/util/observer.hpp"

namespace merva::immutable::downloader {

class ShareFinder;
class Share;

// The size table of a segment size s (a multiple of k) for a file.
struct SizeTable {
  std::uint64_t tail_segment_size = 0;
  std::uint64_t padded_tail = 0;
  std::uint64_t num_segments = 0;
  std::uint64_t block_size = 0;
  std::uint64_t tail_block_size = 0;
};
SizeTable calculate_sizes(std::uint64_t file_size, unsigned k, std::uint64_t segment_size);

class DownloadNode : public ISegmentSource,
                     public IFetcherNode,
                     public IStoppable,
                     public std::enable_shared_from_this<DownloadNode> {
 public:
  // Segments fetched at once: a read's read-ahead.
  static constexpr std::size_t MAX_FETCHERS = Segmentation::READ_AHEAD;

  // `secret_holder`, `terminator` and `history` may be null. Registers the
  // node with the terminator; sends nothing until the first request.
  static std::shared_ptr<DownloadNode> create(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                                              std::shared_ptr<IStorageBroker> storage_broker,
                                              std::shared_ptr<client::SecretHolder> secret_holder,
                                              std::shared_ptr<ITerminator> terminator,
                                              std::shared_ptr<client::History> history,
                                              std::shared_ptr<DownloadStatus> download_status);
  ~DownloadNode() override;

  // --- For the file node and the segmentation ---
  // Ciphertext bytes [offset, offset + size) to the consumer (size none: to
  // the end); the result is the consumer. `transform` (none: the ciphertext
  // as it is) makes each piece's bytes on MervaCPU.
  Deferred<std::shared_ptr<IConsumer>> read(std::shared_ptr<IConsumer> consumer,
                                            std::uint64_t offset = 0,
                                            std::optional<std::uint64_t> size = std::nullopt,
                                            PieceTransform transform = nullptr);
  std::pair<Deferred<Segment>, std::shared_ptr<Cancel>> get_segment(
      std::uint64_t segnum, std::optional<util::MessageId> logparent = std::nullopt) override;
  Deferred<std::uint64_t> get_segsize();
  std::pair<std::uint64_t, bool> get_num_segments() const override;
  void stop() override;

  // --- For the share finder ---
  void got_shares(const std::vector<std::shared_ptr<Share>>& shares);
  void no_more_shares();

  // --- For the segment fetcher ---
  void want_more_shares() override;
  std::size_t blocks_asked_of(const IServer& server) const override;
  void process_blocks(std::uint64_t segnum, Blocks blocks) override;
  void fetch_failed(SegmentFetcher& fetcher, std::exception_ptr failure) override;

  // --- For the share readers ---
  // A read from `server` failed (its connection lost, or no answer in
  // time): every reader on it is abandoned, so no fetcher asks it again.
  void server_failed(const IServer& server, std::exception_ptr failure);
  SizeTable calculate_sizes(std::uint64_t segment_size) const;
  bool have_UEB() const { return have_UEB_; }
  // The real sizes: valid once have_UEB().
  std::uint64_t segment_size() const { return segment_size_; }
  std::uint64_t num_segments() const { return have_UEB_ ? num_segments_ : guessed_num_segments_; }
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t tail_block_size() const { return tail_block_size_; }
  std::uint64_t guessed_segment_size() const override { return guessed_segment_size_; }
  std::uint64_t guessed_num_segments() const { return guessed_num_segments_; }
  IncompleteHashTree& share_hash_tree() { return share_hash_tree_; }
  // BadHashError when the bytes do not hash to the cap's UEB hash;
  // LayoutInvalid when they cannot be used.
  void validate_and_store_UEB(BytesView ueb);
  void process_share_hashes(const std::map<std::uint64_t, Bytes>& hashes);
  std::set<std::uint64_t> get_desired_ciphertext_hashes(std::uint64_t segnum) const;
  std::set<std::uint64_t> get_needed_ciphertext_hashes(std::uint64_t segnum) const;
  void process_ciphertext_hashes(const std::map<std::uint64_t, Bytes>& hashes);

  // --- Shared ---
  std::optional<std::uint64_t> real_segment_size() const override;
  const std::string& get_si_prefix() const override { return si_prefix_; }
  const std::shared_ptr<const CHKFileVerifierURI>& verifycap() const { return verifycap_; }
  const std::shared_ptr<DownloadStatus>& download_status() const { return ds_; }
  std::optional<util::MessageId> logparent() const { return logparent_; }
  // Every share reader the finder has delivered.
  const std::vector<std::shared_ptr<Share>>& shares() const { return shares_; }

 private:
  struct SegmentRequest {
    std::uint64_t segnum;
    Deferred<Segment> d;
    std::shared_ptr<Cancel> cancel;
    std::shared_ptr<SegmentEvent> ev;
    std::optional<util::MessageId> logparent;
  };
  struct Decoded {
    Bytes segment;
    Bytes hash;
    double decode_time;
  };

  DownloadNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
               std::shared_ptr<IStorageBroker> storage_broker,
               std::shared_ptr<client::History> history,
               std::shared_ptr<DownloadStatus> download_status);
  void start_new_segment();
  void cancel_request(Cancel& cancel);
  void blocks_decoded(const std::shared_ptr<SegmentFetcher>& fetcher, std::uint64_t segnum,
                      double start, std::exception_ptr failure, Decoded* decoded);
  void deliver(SegmentRequest& request, std::optional<Segment> segment, std::exception_ptr failure);

  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<client::History> history_;
  std::shared_ptr<DownloadStatus> ds_;
  std::string si_prefix_;
  std::optional<util::MessageId> logparent_;
  unsigned k_;
  unsigned n_;
  std::shared_ptr<const Bytes> decode_matrix_;  // the codec's generator matrix for (k, N)

  IncompleteHashTree share_hash_tree_;
  std::uint64_t guessed_segment_size_;
  std::uint64_t guessed_num_segments_;
  IncompleteHashTree ciphertext_hash_tree_;
  std::uint64_t ciphertext_hash_tree_leaves_;

  bool have_UEB_ = false;
  std::uint64_t segment_size_ = 0;
  std::uint64_t tail_segment_size_ = 0;
  std::uint64_t padded_tail_ = 0;
  std::uint64_t num_segments_ = 0;
  std::uint64_t block_size_ = 0;
  std::uint64_t tail_block_size_ = 0;

  std::deque<SegmentRequest> segment_requests_;
  // One fetcher per segment being fetched, for the oldest requests.
  std::map<std::uint64_t, std::shared_ptr<SegmentFetcher>> active_fetchers_;
  util::OneShotObserverList<std::uint64_t> segsize_observers_;
  std::shared_ptr<ShareFinder> finder_;
  std::vector<std::shared_ptr<Share>> shares_;
};

}  // namespace merva::immutable::downloader
