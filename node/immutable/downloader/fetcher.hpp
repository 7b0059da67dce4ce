// SegmentFetcher: gathers k validated blocks of one segment of an immutable
// file. The download node makes one for its first queued segment request,
// gives it the live share readers it knows, adds readers as the finder
// delivers them and tells it when no more will come.
//
// It asks one reader per distinct share number, one request per server at a
// time; only when every remaining candidate sits on a busy server does a
// server get a second concurrent request. Among the readers it may ask, it
// takes the one whose server has the fewest blocks asked of it by the whole
// download, the fastest-answering first among equals: otherwise every
// segment read ahead would queue on the same few fastest servers while the
// others idle. When even the least busy is busy, it also asks the node for
// more shares, so servers not yet asked can take the load.
//
// A reader whose request is overdue no longer counts, so another share
// takes its place while its late answer is still accepted; one abandoned
// (its server failed) is never asked again. It ends in exactly one way: k
// blocks to the node's `process_blocks`, or a failure to its
// `fetch_failed`; after that, or `stop()`, it does nothing more.
//
// Loop-thread only; its loop runs on later turns after every change.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/immutable/downloader/common.hpp"
#include "node/util/log.hpp"

namespace merva::immutable::downloader {

class SegmentFetcher;

using Blocks = std::map<ShareNumber, SharedView>;

// What a fetcher asks of the download node.
class IFetcherNode : public virtual Interface {
 public:
  // (number of segments, whether it is the real one rather than a guess).
  virtual std::pair<std::uint64_t, bool> get_num_segments() const = 0;
  virtual void want_more_shares() = 0;
  // Blocks asked of `server` and not yet answered, by every fetch of the
  // download.
  virtual std::size_t blocks_asked_of(const IServer& server) const = 0;
  virtual void process_blocks(std::uint64_t segnum, Blocks blocks) = 0;
  virtual void fetch_failed(SegmentFetcher& fetcher, std::exception_ptr failure) = 0;
  virtual const std::string& get_si_prefix() const = 0;
};

class SegmentFetcher : public std::enable_shared_from_this<SegmentFetcher> {
 public:
  SegmentFetcher(std::weak_ptr<IFetcherNode> node, std::uint64_t segnum, unsigned k,
                 std::optional<util::MessageId> logparent = std::nullopt);

  void add_shares(const std::vector<std::shared_ptr<IShare>>& shares);
  void no_more_shares();
  // Withdraws every request in flight and ends the fetcher.
  void stop();

  std::uint64_t segnum() const { return segnum_; }
  bool running() const { return running_; }
  unsigned max_per_server() const { return max_per_server_; }

 private:
  void schedule_loop();
  void loop();
  void do_loop(IFetcherNode& node);
  // Starts at most one reader; sets `want_more_diversity` when a candidate
  // was passed over only for its busy server.
  bool find_and_start_share(IFetcherNode& node, bool& want_more_diversity);
  std::size_t count_shnums(bool with_overdue) const;
  void no_shares_left(IFetcherNode& node);
  void block_request_activity(const std::shared_ptr<IShare>& share, ShareNumber shnum,
                              const BlockEvent& event);
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::NOISY);

  std::weak_ptr<IFetcherNode> node_;
  std::uint64_t segnum_;
  unsigned k_;
  std::optional<util::MessageId> logparent_;
  // Sorted by (round trip of the share query, share number).
  std::vector<std::shared_ptr<IShare>> candidates_;
  // Per server: its readers with a request in flight.
  std::map<const IServer*, std::set<std::shared_ptr<IShare>>> shares_from_server_;
  unsigned max_per_server_ = 1;
  std::map<ShareNumber, std::shared_ptr<IShare>> active_;
  std::map<ShareNumber, std::set<std::shared_ptr<IShare>>> overdue_;
  std::map<std::shared_ptr<IShare>, std::shared_ptr<BlockObserver>> observers_;
  Blocks blocks_;
  bool no_more_shares_ = false;
  std::exception_ptr last_failure_;
  bool running_ = true;
  bool loop_scheduled_ = false;
};

}  // namespace merva::immutable::downloader
