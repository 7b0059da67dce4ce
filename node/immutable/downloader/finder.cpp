/*
 * Turns the node's hunger for shares into storage queries, one per loop turn, and useful answers
 * into share readers. hungry() raises a flag; loop() sends queries while the flag is up and the
 * limit allows; an answer, an error or an overdue timer schedules loop() again. An answer with at
 * least one usable share lowers the flag, so the node has to call hungry() again to get more.
 * `pending_`, `overdue_` and `overdue_timers_` are keyed by the same request token and have to
 * stay in step.
 */
#include "node/immutable/downloader/finder.hpp"

#include <algorithm>

#include "node/immutable/downloader/node.hpp"
#include "node/immutable/downloader/share.hpp"
#include "node/util/deferredutil.hpp"

namespace merva::immutable::downloader {

// Must run on the loop's thread, because `loop_` is taken from the current one. The prefix is read
// through `verifycap_`, since the parameter has been moved from by then.
ShareFinder::ShareFinder(std::shared_ptr<IStorageBroker> storage_broker,
                         std::shared_ptr<const CHKFileVerifierURI> verifycap,
                         const std::shared_ptr<DownloadNode>& node,
                         std::shared_ptr<DownloadStatus> download_status,
                         std::optional<util::MessageId> logparent,
                         unsigned max_outstanding_requests)
    : storage_broker_(std::move(storage_broker)),
      verifycap_(std::move(verifycap)),
      node_(node),
      ds_(std::move(download_status)),
      logparent_(logparent),
      loop_(util::EventLoop::current()),
      si_prefix_(downloader::si_prefix(verifycap_->storage_index())),
      max_outstanding_requests_(max_outstanding_requests) {}

util::MessageId ShareFinder::log(std::string_view text, util::LogFields fields,
                                 util::LogLevel level) {
  return util::msg(text, std::move(fields), {.level = level, .parent = logparent_});
}

void ShareFinder::hungry() {
  // The broker is asked once in the finder's life. Later calls go on from `next_server_`, so no
  // entry of its list is queried twice.
  if (!asked_broker_) {
    asked_broker_ = true;
    servers_ = storage_broker_->get_servers_for_psi(verifycap_->storage_index());
  }
  hungry_ = true;
  schedule_loop();
}

void ShareFinder::schedule_loop() {
  util::eventually([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->loop();
  });
}

void ShareFinder::loop() {
  if (!running_ || !hungry_) return;
  // `overdue_` is a subset of `pending_`, so the unsigned subtraction cannot wrap. With a limit of
  // 10, 12 pending of which 3 overdue count as 9, and one more query may go out.
  if (pending_.size() - overdue_.size() >= max_outstanding_requests_) return;
  std::shared_ptr<IServer> server;
  if (servers_) {
    if (next_server_ < servers_->size()) {
      server = (*servers_)[next_server_++];
    } else {
      // The list has run out: this same turn falls through to the test for the final announcement.
      servers_.reset();
    }
  }
  if (server) {
    send_request(server);
    schedule_loop();
    return;
  }
  // Overdue queries hold the announcement back too, although they no longer count against the
  // limit. Each retirement schedules another loop, which repeats this test.
  if (!pending_.empty()) return;  // an answer may still bring shares
  log("ShareFinder.loop: no_more_shares, ever");
  // `hungry_` stays set and `servers_` stays empty, so a later hungry() leads here again. That is
  // how a fetcher started after the first announcement gets to hear of it.
  util::eventually([weak = node_] {
    if (auto node = weak.lock()) node->no_more_shares();
  });
}

void ShareFinder::send_request(const std::shared_ptr<IServer>& server) {
  auto token = std::make_shared<RequestToken>(RequestToken{server});
  pending_.insert(token);
  double sent = now();
  auto ev = std::make_shared<DYHBEvent>(ds_->add_dyhb_request(server, sent));
  std::weak_ptr<ShareFinder> weak = weak_from_this();
  overdue_timers_[token] = loop_.call_later(OVERDUE_TIMEOUT, [weak, token] {
    if (auto self = weak.lock()) self->overdue(token);
  });
  Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> d;
  // A missing connection or a throw from the call becomes a failed Deferred, so the error handler
  // below retires the token. Otherwise it would stay in `pending_` and no_more_shares would never
  // be announced.
  try {
    auto storage_server = server->get_storage_server();
    if (!storage_server) {
      throw std::runtime_error("no connection to " + server->get_name());
    }
    d = util::timeout_call(loop_, storage_server->get_buckets(verifycap_->storage_index()),
                           REQUEST_TIMEOUT);
  } catch (...) {
    d = fail<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>>(std::current_exception());
  }
  d.add_callbacks(
      [weak, token, server, ev, sent](const auto& buckets) {
        auto self = weak.lock();
        if (!self) return;
        // Retired first, so that the slot is free even when handling the answer throws.
        self->request_retired(token);
        try {
          self->got_response(buckets, server, *ev, sent);
        } catch (...) {
          util::err(std::current_exception(), "error in send_request", {},
                    {.parent = self->logparent_});
        }
        self->schedule_loop();
      },
      [weak, token, server, ev](std::exception_ptr failure) {
        auto self = weak.lock();
        // The status event is closed even if the finder is already gone.
        ev->error(now());
        if (!self) return;
        self->request_retired(token);
        self->log("got error from [%(name)s]",
                  {{"name", server->get_name()}, {"failure", failure_text(failure)}},
                  util::LogLevel::UNUSUAL);
        self->schedule_loop();
      });
}

void ShareFinder::request_retired(const Token& token) {
  pending_.erase(token);
  overdue_.erase(token);
  auto it = overdue_timers_.find(token);
  if (it != overdue_timers_.end()) {
    if (it->second.active()) it->second.cancel();
    overdue_timers_.erase(it);
  }
}

void ShareFinder::overdue(const Token& token) {
  overdue_timers_.erase(token);
  if (!pending_.contains(token)) return;
  overdue_.insert(token);
  schedule_loop();
}

void ShareFinder::got_response(
    const std::map<ShareNumber, std::shared_ptr<IRemoteReference>>& buckets,
    const std::shared_ptr<IServer>& server, DYHBEvent& ev, double sent) {
  double received = now();
  std::vector<ShareNumber> shnums;
  for (const auto& [shnum, _] : buckets) shnums.push_back(shnum);
  ev.finished(shnums, received);
  double rtt = received - sent;
  if (buckets.empty()) {
    log("no shares from [%(name)s]", {{"name", server->get_name()}});
    return;
  }
  auto node = node_.lock();
  if (!node) return;
  std::vector<std::shared_ptr<Share>> shares;
  for (const auto& [shnum, bucket] : buckets) {
    // A share number the file cannot have would index past its share hash
    // tree: such a server's claim is not used.
    if (shnum >= verifycap_->total_shares() || !bucket) {
      log("ignoring share %(shnum)d from [%(name)s]: the file has %(n)d shares",
          {{"shnum", shnum}, {"name", server->get_name()}, {"n", verifycap_->total_shares()}},
          util::LogLevel::WEIRD);
      continue;
    }
    // Readers of the same share number on different servers use one CommonShare. One created after
    // the real segment count is known takes it here; earlier ones get it from
    // update_num_segments().
    auto& common = commonshares_[shnum];
    if (!common) {
      auto [numsegs, authoritative] = node->get_num_segments();
      common = std::make_shared<CommonShare>(numsegs, si_prefix_, shnum, logparent_);
      if (authoritative) common->set_authoritative_num_segments(numsegs);
    }
    shares.push_back(std::make_shared<Share>(bucket, server, verifycap_, common, node, ds_, shnum,
                                             rtt, logparent_));
  }
  if (shares.empty()) return;
  // Reached only with a usable share: an empty answer, or one whose shares were all ignored,
  // leaves the finder hungry and the search goes on.
  hungry_ = false;
  util::eventually([weak = node_, shares = std::move(shares)] {
    if (auto node = weak.lock()) node->got_shares(shares);
  });
}

void ShareFinder::update_num_segments() {
  auto node = node_.lock();
  if (!node) return;
  auto [numsegs, authoritative] = node->get_num_segments();
  if (!authoritative) throw std::logic_error("update_num_segments before the real count");
  for (auto& [_, common] : commonshares_) common->set_authoritative_num_segments(numsegs);
}

void ShareFinder::stop() {
  // `pending_` is left alone, so late answers still reach got_response(), but loop() now returns
  // at once and announces nothing.
  running_ = false;
  for (auto& [_, timer] : overdue_timers_) {
    if (timer.active()) timer.cancel();
  }
  overdue_timers_.clear();
}

}  // namespace merva::immutable::downloader
