// The share reader: `Share` stands for one share number of one immutable file
// on one server, and `CommonShare` holds what every copy of that share number
// has in common (its block hash tree).
//
// The share finder creates a reader from a bucket reader the server handed
// out; segment fetchers ask it for the block of a segment. It reads only the
// byte ranges it still needs, in as few requests as it can (with guessed
// offsets in the first round trip when the server tolerates over-reads),
// validates everything against the file's hash trees before use (header
// offsets, URI extension block, share hash chain, block hashes, ciphertext
// hashes, the block), reports each request's outcome through an event
// stream, advises the server when its share is corrupt, and abandons itself
// when the share proves bad or the server fails (a failed read ends every
// reader on that server, through the node). An abandoned reader answers
// each block request DEAD at once.
//
// Every read has a time-out (REQUEST_TIMEOUT): a server that never answers
// ends as a failed server. A block request still open after OVERDUE_TIMEOUT
// is reported "OVERDUE" once, so the fetcher asks another share meanwhile.
// Every offset and length taken from the share is checked before arithmetic;
// the URI extension block's length is bounded like the layout reader's.
//
// Loop-thread only; the hash of each block is computed on MervaCPU, one
// block of a share at a time, while the loop goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "node/core/hashtree.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/downloader/common.hpp"
#include "node/immutable/layout.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"
#include "node/util/spans.hpp"

namespace merva::immutable::downloader {

class DownloadNode;

// The share's header or regions do not make sense.
class LayoutInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Bytes the reader needs lie beyond the end of the stored share.
class DataUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CommonShare {
 public:
  CommonShare(std::uint64_t best_numsegs, std::string si_prefix, ShareNumber shnum,
              std::optional<util::MessageId> logparent = std::nullopt);

  // Rebuilds the tree when the count differs; marks it authoritative.
  void set_authoritative_num_segments(std::uint64_t numsegs);
  bool is_authoritative() const { return authoritative_; }
  bool need_block_hash_root() const;
  // The methods below need the real number of segments (std::logic_error).
  void set_block_hash_root(const Bytes& roothash);
  std::set<std::uint64_t> get_desired_block_hashes(std::uint64_t segnum) const;
  std::set<std::uint64_t> get_needed_block_hashes(std::uint64_t segnum) const;
  // BadHashError or NotEnoughHashesError when they do not validate.
  void process_block_hashes(const std::map<std::uint64_t, Bytes>& hashes);
  // Checks the block hash of segment `segnum` (util::block_hash of its
  // block) against the tree.
  void check_block_hash(std::uint64_t segnum, Bytes hash);
  // "CommonShare(%s-sh%d)".
  std::string repr() const;

 private:
  void require_authoritative(std::string_view op) const;
  std::string si_prefix_;
  ShareNumber shnum_;
  std::optional<util::MessageId> logparent_;
  std::uint64_t num_leaves_;
  IncompleteHashTree tree_;
  bool authoritative_ = false;
};

class Share : public IShare, public std::enable_shared_from_this<Share> {
 public:
  // `rref` is the server's bucket reader ("read", "advise_corrupt_share");
  // `node` the file's download node.
  Share(std::shared_ptr<IRemoteReference> rref, std::shared_ptr<IServer> server,
        std::shared_ptr<const CHKFileVerifierURI> verifycap,
        std::shared_ptr<CommonShare> commonshare, const std::shared_ptr<DownloadNode>& node,
        std::shared_ptr<DownloadStatus> download_status, ShareNumber shnum, double dyhb_rtt,
        std::optional<util::MessageId> logparent = std::nullopt);

  std::shared_ptr<BlockObserver> get_block(std::uint64_t segnum) override;
  ShareNumber get_shnum() const override { return shnum_; }
  std::shared_ptr<IServer> get_server() const override { return server_; }
  double get_dyhb_rtt() const override { return dyhb_rtt_; }
  bool is_alive() const override { return alive_; }
  std::string repr() const override;
  // Blocks asked of this reader and not yet delivered.
  std::size_t blocks_requested() const { return requested_blocks_.size(); }

  // The observer's cancel step.
  void cancel_request(BlockObserver& observer);

  // Another reader's read from this server failed: this one is abandoned
  // with that failure before it is asked anything more.
  void server_failed(std::exception_ptr failure);

  // For tests: the actual offsets once the header has been parsed.
  const std::optional<ShareOffsets>& actual_offsets() const { return offsets_; }

 private:
  struct Request {
    std::uint64_t segnum;
    std::set<std::shared_ptr<BlockObserver>> observers;
    util::DelayedCall overdue_timer;
  };

  void schedule_loop();
  void loop();
  // Runs `step`; a share that proves bad, or any other failure, abandons
  // the reader.
  void guarded(const std::function<void()>& step);
  void do_loop(DownloadNode& node);
  bool satisfy(DownloadNode& node);
  bool parse_offsets();
  bool take_UEB(DownloadNode& node);
  bool take_share_hashes(DownloadNode& node);
  bool take_block_hashes(std::uint64_t segnum);
  bool take_ciphertext_hashes(DownloadNode& node, std::uint64_t segnum);
  bool take_block(DownloadNode& node, std::uint64_t segnum);
  // The block of the first request, hashed: checked against the tree and
  // delivered (or reported corrupt).
  void block_hashed(DownloadNode& node, std::uint64_t segnum, std::uint64_t start,
                    SharedView block, Bytes hash);
  std::pair<util::Spans, util::Spans> desire(DownloadNode& node);
  // The hashes the segments from `hashes_ahead_` to HASH_AHEAD past the
  // last requested one will need, added to `want` (see desire).
  void want_hashes_ahead(DownloadNode& node, const ShareOffsets& o, util::Spans& want);
  void send_requests(const util::Spans& ask);
  void got_data(std::uint64_t start, std::uint64_t length, Bytes data);
  void abandon(std::exception_ptr failure);
  void signal_corruption(std::uint64_t start, std::uint64_t length, std::string_view why);
  void deliver(Request& request, BlockEvent event);
  void drop_first_request();
  // The URI extension block's length field, once it has arrived; checked.
  std::optional<std::uint64_t> ueb_length(const ShareOffsets& o, unsigned fieldsize);
  // Reads hash pieces at base + n*32 for every n; none until all arrived.
  std::optional<std::map<std::uint64_t, Bytes>> take_hashes(std::uint64_t base,
                                                            const std::set<std::uint64_t>& nums);
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::NOISY);

  std::shared_ptr<IRemoteReference> rref_;
  std::shared_ptr<IServer> server_;
  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::shared_ptr<CommonShare> commonshare_;
  std::weak_ptr<DownloadNode> node_;
  std::shared_ptr<DownloadStatus> ds_;
  ShareNumber shnum_;
  double dyhb_rtt_;
  std::optional<util::MessageId> logparent_;
  util::EventLoop& loop_;
  std::string si_prefix_;  // 8 base32 characters of the storage index
  bool alive_ = true;
  std::exception_ptr failure_;  // why it was abandoned
  bool loop_scheduled_ = false;
  bool overrun_ = false;
  bool hashing_ = false;  // a block of the first request is being hashed
  // The first segment whose hashes were not asked ahead; the largest
  // uint64 once the whole hash regions were.
  std::uint64_t hashes_ahead_ = 0;

  std::uint64_t guessed_segment_size_;
  ShareOffsets guessed_offsets_;
  unsigned guessed_fieldsize_;
  std::optional<std::uint32_t> version_;
  std::optional<ShareOffsets> offsets_;
  unsigned fieldsize_ = 4;

  util::Spans pending_;
  util::DataSpans received_;
  util::Spans unavailable_;
  std::list<Request> requested_blocks_;  // the first is the active request
};

}  // namespace merva::immutable::downloader
