// ShareFinder: locates the shares of one immutable file for its download
// node. It asks storage servers, one query each and in the broker's order
// for the storage index, which shares they hold (`get_buckets`, a "DYHB"
// query in the status and the logs), creates one share reader per share
// reported, and hands the readers to the node.
//
// It works only while the node is hungry, keeps at most
// `max_outstanding_requests` queries that are not overdue in flight (a query
// unanswered after OVERDUE_TIMEOUT no longer counts, so one more server is
// asked), fails a query that stays unanswered for REQUEST_TIMEOUT, and tells
// the node when no more shares can ever come. Every call into the node
// happens on a later turn of the loop.
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/core/uri.hpp"
#include "node/immutable/downloader/common.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::immutable::downloader {

class CommonShare;
class DownloadNode;

class ShareFinder : public std::enable_shared_from_this<ShareFinder> {
 public:
  static constexpr unsigned DEFAULT_MAX_OUTSTANDING_REQUESTS = 10;

  ShareFinder(std::shared_ptr<IStorageBroker> storage_broker,
              std::shared_ptr<const CHKFileVerifierURI> verifycap,
              const std::shared_ptr<DownloadNode>& node,
              std::shared_ptr<DownloadStatus> download_status,
              std::optional<util::MessageId> logparent = std::nullopt,
              unsigned max_outstanding_requests = DEFAULT_MAX_OUTSTANDING_REQUESTS);

  // The node wants more shares.
  void hungry();
  // The node knows the real number of segments: every common share takes it.
  void update_num_segments();
  // No new queries; those sent still deliver.
  void stop();

  std::size_t pending_requests() const { return pending_.size(); }
  std::size_t overdue_requests() const { return overdue_.size(); }

 private:
  struct RequestToken {
    std::shared_ptr<IServer> server;
  };
  using Token = std::shared_ptr<RequestToken>;

  void schedule_loop();
  void loop();
  void send_request(const std::shared_ptr<IServer>& server);
  void request_retired(const Token& token);
  void overdue(const Token& token);
  void got_response(const std::map<ShareNumber, std::shared_ptr<IRemoteReference>>& buckets,
                    const std::shared_ptr<IServer>& server, DYHBEvent& ev, double sent);
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::NOISY);

  bool running_ = true;
  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::weak_ptr<DownloadNode> node_;
  std::shared_ptr<DownloadStatus> ds_;
  std::optional<util::MessageId> logparent_;
  util::EventLoop& loop_;
  std::string si_prefix_;
  bool hungry_ = false;
  unsigned max_outstanding_requests_;
  // The servers still to be asked, in the broker's order; none before the
  // first hungry() and after they ran out.
  std::optional<std::vector<std::shared_ptr<IServer>>> servers_;
  std::size_t next_server_ = 0;
  bool asked_broker_ = false;
  std::set<Token> pending_;
  std::set<Token> overdue_;
  std::map<Token, util::DelayedCall> overdue_timers_;
  std::map<ShareNumber, std::shared_ptr<CommonShare>> commonshares_;
};

}  // namespace merva::immutable::downloader
