/*
 * Collects blocks of one segment from k different share numbers and hands them to the node, or
 * tells it why that failed. New shares, the end of the supply and block reports only change state
 * and schedule a turn of the loop, which alone decides what to request next. A chosen share leaves
 * the candidates and is active until its report makes it a block, overdue or gone. The fetcher
 * stops itself before it gives the node an outcome, so later reports are ignored.
 */
#include "node/immutable/downloader/fetcher.hpp"

#include <algorithm>

#include "node/util/eventloop.hpp"

namespace merva::immutable::downloader {

namespace {

std::string join_shares(const std::vector<std::shared_ptr<IShare>>& shares) {
  std::string out;
  for (const auto& s : shares) {
    if (!out.empty()) out += ",";
    out += s->repr();
  }
  return out;
}

}  // namespace

SegmentFetcher::SegmentFetcher(std::weak_ptr<IFetcherNode> node, std::uint64_t segnum, unsigned k,
                               std::optional<util::MessageId> logparent)
    : node_(std::move(node)), segnum_(segnum), k_(k), logparent_(logparent) {}

util::MessageId SegmentFetcher::log(std::string_view text, util::LogFields fields,
                                    util::LogLevel level) {
  return util::msg(text, std::move(fields), {.level = level, .parent = logparent_});
}

void SegmentFetcher::add_shares(const std::vector<std::shared_ptr<IShare>>& shares) {
  for (const auto& s : shares) candidates_.push_back(s);
  // Fastest round trip first, then lowest share number: share 4 at 0.05 s goes before share 1 at
  // 0.2 s. find_and_start_share() relies on this order to break ties between equally busy servers.
  std::stable_sort(candidates_.begin(), candidates_.end(), [](const auto& a, const auto& b) {
    return std::pair(a->get_dyhb_rtt(), a->get_shnum()) <
           std::pair(b->get_dyhb_rtt(), b->get_shnum());
  });
  schedule_loop();
}

void SegmentFetcher::no_more_shares() {
  no_more_shares_ = true;
  schedule_loop();
}

// The observers are moved out and running_ cleared before any cancel, so a report raised by a
// cancel changes nothing. blocks_ is not cleared here.
void SegmentFetcher::stop() {
  if (!running_) return;
  auto observers = std::move(observers_);
  observers_.clear();
  running_ = false;
  for (auto& [share, observer] : observers) observer->cancel();
  candidates_.clear();
  shares_from_server_.clear();
  active_.clear();
}

// At most one turn is queued, and it keeps the fetcher alive until it runs. The flag is cleared
// before loop(), so changes made during a turn can queue another.
void SegmentFetcher::schedule_loop() {
  if (loop_scheduled_) return;
  loop_scheduled_ = true;
  util::eventually([self = shared_from_this()] {
    self->loop_scheduled_ = false;
    self->loop();
  });
}

void SegmentFetcher::loop() {
  if (!running_) return;
  auto node = node_.lock();
  if (!node) {
    stop();
    return;
  }
  try {
    do_loop(*node);
  } catch (...) {
    auto failure = std::current_exception();
    util::err(failure, "error in SegmentFetcher loop", {}, {.parent = logparent_});
    stop();
    node->fetch_failed(*this, failure);
  }
}

// Counts distinct share numbers, not requests. With a block for 0, an active request for 2 and an
// overdue one for 5, the result is 2 without overdue and 3 with it.
std::size_t SegmentFetcher::count_shnums(bool with_overdue) const {
  std::set<ShareNumber> shnums;
  for (const auto& [shnum, _] : blocks_) shnums.insert(shnum);
  for (const auto& [shnum, _] : active_) shnums.insert(shnum);
  if (with_overdue) {
    for (const auto& [shnum, readers] : overdue_) {
      if (!readers.empty()) shnums.insert(shnum);
    }
  }
  return shnums.size();
}

void SegmentFetcher::do_loop(IFetcherNode& node) {
  auto [numsegs, authoritative] = node.get_num_segments();
  // An estimated segment count never rejects the request. With 4 segments the valid numbers are 0
  // to 3, so 4 fails.
  if (authoritative && segnum_ >= numsegs) {
    stop();
    node.fetch_failed(
        *this, std::make_exception_ptr(BadSegmentNumberError(
                   "segnum=" + std::to_string(segnum_) + ", numsegs=" + std::to_string(numsegs))));
    return;
  }
  // Overdue requests are left out of the count, so each one that lowers it below k gets a
  // replacement if a candidate allows.
  while (count_shnums(false) < k_) {
    bool want_more_diversity = false;
    if (find_and_start_share(node, want_more_diversity)) continue;
    if (want_more_diversity) {
      // Only the per-server limit held back a usable candidate, so it is raised by one and the
      // search repeated.
      ++max_per_server_;
      log("SegmentFetcher(%(si)s) increasing diversity limit to %(limit)d",
          {{"si", node.get_si_prefix()}, {"limit", max_per_server_}});
      if (!no_more_shares_) node.want_more_shares();
      continue;
    }
    if (!no_more_shares_) {
      // With the supply ended, overdue requests may still answer: the fetch fails only when even
      // they cannot bring the count to k. Otherwise the turn ends and the next report or new share
      // starts another.
      node.want_more_shares();
    } else if (count_shnums(true) < k_) {
      no_shares_left(node);
    }
    return;
  }
  // Leaving the loop above means k numbers are held or active, not that all have arrived. A late
  // overdue answer can take the number of blocks above k.
  if (blocks_.size() >= k_) {
    auto blocks = std::move(blocks_);
    stop();
    node.process_blocks(segnum_, std::move(blocks));
  }
}

bool SegmentFetcher::find_and_start_share(IFetcherNode& node, bool& want_more_diversity) {
  // A reader abandoned since it was added (its server failed) would only
  // answer DEAD.
  std::erase_if(candidates_, [](const auto& share) { return !share->is_alive(); });
  auto best = candidates_.end();
  std::size_t best_load = 0;
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    const auto& share = *it;
    ShareNumber shnum = share->get_shnum();
    // Overdue numbers are not skipped, so a copy on another server can stand in for a slow one.
    if (blocks_.contains(shnum) || active_.contains(shnum)) continue;
    const IServer& server = *share->get_server();
    if (shares_from_server_[&server].size() >= max_per_server_) {
      want_more_diversity = true;
      continue;
    }
    // Candidates are in round-trip order: a later one wins only when less busy.
    const std::size_t load = node.blocks_asked_of(server);
    if (best == candidates_.end() || load < best_load) {
      best = it;
      best_load = load;
      // No later candidate can be less busy than an idle server.
      if (load == 0) break;
    }
  }
  if (best == candidates_.end()) return false;
  // The busy server is used anyway, but more shares are requested in case a less busy one turns
  // up.
  if (best_load > 0 && !no_more_shares_) node.want_more_shares();
  const auto chosen = *best;
  candidates_.erase(best);
  const ShareNumber shnum = chosen->get_shnum();
  // The request is recorded before the subscription, so a report delivered at once would find its
  // entries.
  active_[shnum] = chosen;
  shares_from_server_[chosen->get_server().get()].insert(chosen);
  auto observer = chosen->get_block(segnum_);
  observers_[chosen] = observer;
  // Weak both ways: the reader holds the observer, which holds this.
  std::weak_ptr<SegmentFetcher> weak = shared_from_this();
  std::weak_ptr<IShare> weak_share = chosen;
  observer->subscribe([weak, weak_share, shnum](const BlockEvent& event) {
    auto self = weak.lock();
    auto reader = weak_share.lock();
    if (self && reader) self->block_request_activity(reader, shnum, event);
  });
  return true;
}

void SegmentFetcher::no_shares_left(IFetcherNode& node) {
  auto text = [](std::exception_ptr f) { return f ? failure_text(f) : std::string("None"); };
  std::exception_ptr failure;
  std::vector<std::shared_ptr<IShare>> pending;
  for (const auto& [_, s] : active_) pending.push_back(s);
  std::vector<std::shared_ptr<IShare>> overdue;
  for (const auto& [_, readers] : overdue_)
    overdue.insert(overdue.end(), readers.begin(), readers.end());
  // "No shares" is reported only when nothing is held, pending, overdue or unused; any of these
  // makes it "not enough shares". The message is built before stop() empties the lists it names.
  if (candidates_.empty() && pending.empty() && overdue.empty() && blocks_.empty()) {
    failure = std::make_exception_ptr(NoSharesError("no shares (need " + std::to_string(k_) +
                                                    "). Last failure: " + text(last_failure_)));
  } else {
    std::string complete;
    for (const auto& [shnum, _] : blocks_) {
      if (!complete.empty()) complete += ",";
      complete += "sh" + std::to_string(shnum);
    }
    failure = std::make_exception_ptr(NotEnoughSharesError(
        "ran out of shares: complete=" + complete + " pending=" + join_shares(pending) +
        " overdue=" + join_shares(overdue) + " unused=" + join_shares(candidates_) + " need " +
        std::to_string(k_) + ". Last failure: " + text(last_failure_)));
  }
  log("SegmentFetcher: %(failure)s", {{"failure", failure_text(failure)}}, util::LogLevel::UNUSUAL);
  stop();
  node.fetch_failed(*this, failure);
}

void SegmentFetcher::block_request_activity(const std::shared_ptr<IShare>& share, ShareNumber shnum,
                                            const BlockEvent& event) {
  if (!running_) return;
  const auto& state = std::get<std::string>(event.at("state"));
  // A final state frees the server's slot. OVERDUE is not final: the reader keeps its observer and
  // its place under the server's limit, and may still deliver.
  if (state == COMPLETE || state == CORRUPT || state == DEAD || state == BADSEGNUM) {
    observers_.erase(share);
    shares_from_server_[share->get_server().get()].erase(share);
    auto it = active_.find(shnum);
    // After an overdue report the active entry may belong to a replacement reader of the same
    // share number, which must stay.
    if (it != active_.end() && it->second == share) active_.erase(it);
    auto ov = overdue_.find(shnum);
    if (ov != overdue_.end()) ov->second.erase(share);
  }
  if (state == COMPLETE) {
    blocks_[shnum] = std::get<SharedView>(event.at("block"));
  } else if (state == OVERDUE) {
    auto it = active_.find(shnum);
    if (it != active_.end() && it->second == share) active_.erase(it);
    overdue_[shnum].insert(share);
  } else if (state == DEAD) {
    last_failure_ = std::get<std::exception_ptr>(event.at("f"));
  }
  schedule_loop();
}

}  // namespace merva::immutable::downloader
