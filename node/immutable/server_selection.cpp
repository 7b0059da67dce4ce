// Server selection for upload: see server_selection.hpp.
#include "node/immutable/server_selection.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/immutable/happiness_upload.hpp"
#include "node/util/base32.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/hashutil.hpp"

namespace merva::immutable {
namespace {

// The object a server may watch for the loss of the uploading connection.
class Canary final : public Interface {};

// b'text': the display form of a byte string in log lines and failure texts.
std::string bytes_display(std::string_view text) { return "b'" + std::string(text) + "'"; }

std::string short_si(BytesView storage_index) {
  return to_text(util::b2a(storage_index)).substr(0, 5);
}

// The opening bracket makes the size 1, so a larger size means a number is already there: {0, 3}
// gives "[0, 3]" and an empty set "[]".
std::string join_numbers(const std::set<ShareNumber>& shares) {
  std::string out = "[";
  for (ShareNumber s : shares) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(s);
  }
  return out + "]";
}

std::string text_of(std::exception_ptr e) { return util::describe_failure(e).to_text(); }

// Releases a bucket that no tracker keeps; a failure is only logged.
void abort_writer(const std::shared_ptr<IRemoteReference>& writer) {
  (void)writer->call_remote("abort", {}).then([](Value) {}, [](std::exception_ptr failure) {
    util::err(failure, "Error from remote call to abort an immutable write bucket", {},
              {.level = util::LogLevel::UNUSUAL});
  });
}

// The share numbers of `shares` that the file has (below N); a server may
// report others, which count for nothing.
std::set<ShareNumber> of_this_file(std::set<ShareNumber> shares, std::uint32_t total_shares) {
  std::erase_if(shares, [total_shares](ShareNumber s) { return s >= total_shares; });
  return shares;
}

// Log2 of the next power of two of n, plus one: the share-hash chain length.
std::uint64_t share_hash_count(std::uint32_t n) {
  // For n = 10 the loop stops at depth 4, as 16 is the first power of two not below 10, and the
  // result is 5. For n = 1 it stops at once and gives 1. The 64-bit shift keeps large n from
  // overflowing.
  std::uint64_t depth = 0;
  while ((std::uint64_t{1} << depth) < n) ++depth;
  return depth + 1;
}

// "maximum-immutable-share-size" of the storage protocol part of a version record.
std::optional<std::uint64_t> max_immutable_share_size(const std::optional<Value>& version) {
  // An empty result is no error: get_shareholders() treats a server without a readable limit as
  // read-only.
  if (!version || !version->is_map()) return std::nullopt;
  const Value* protocol = version->find(Value(storage_protocol_v1()));
  if (protocol == nullptr || !protocol->is_map()) return std::nullopt;
  // The name is looked up as a byte string and then as text. A value of the wrong type or range
  // under the first key does not end the search; the second key is still tried.
  for (const Value& key :
       {Value(to_bytes("maximum-immutable-share-size")), Value("maximum-immutable-share-size")}) {
    const Value* v = protocol->find(key);
    // The range is tested in 128 bits before narrowing, so a negative number or one above
    // UINT64_MAX is passed over instead of wrapping.
    if (v != nullptr && v->is_integer() && v->as_int128() >= 0 &&
        v->as_int128() <= Int128(UINT64_MAX)) {
      return v->as_uint64();
    }
  }
  return std::nullopt;
}

}  // namespace

// --- ServerTracker -------------------------------------------------------------

ServerTracker::ServerTracker(std::shared_ptr<IServer> server, std::uint64_t sharesize,
                             std::uint64_t blocksize, std::uint64_t num_segments,
                             std::uint64_t num_share_hashes, Bytes storage_index,
                             Bytes bucket_renewal_secret, Bytes bucket_cancel_secret,
                             std::uint64_t uri_extension_size)
    : server_(std::move(server)),
      sharesize_(sharesize),
      blocksize_(blocksize),
      num_segments_(num_segments),
      num_share_hashes_(num_share_hashes),
      uri_extension_size_(uri_extension_size),
      storage_index_(std::move(storage_index)),
      renew_secret_(std::move(bucket_renewal_secret)),
      cancel_secret_(std::move(bucket_cancel_secret)) {
  // This proxy has no writer and no server; it is built only to work out the size. It takes the
  // same dimensions as the proxies made in query(), so the space asked for matches what they will
  // write.
  allocated_size_ = make_write_bucket_proxy(nullptr, nullptr, sharesize_, blocksize_, num_segments_,
                                            num_share_hashes_, uri_extension_size_)
                        ->get_allocated_size();
}

std::set<ShareNumber> ServerTracker::bucket_shares() const {
  std::set<ShareNumber> out;
  for (const auto& [shnum, bucket] : buckets_) out.insert(shnum);
  return out;
}

std::shared_ptr<IStorageServer> ServerTracker::storage_server() const {
  auto ss = server_->get_storage_server();
  // Thrown for a server that has no storage connection. Both kinds of query come through here, and
  // their callers in the selector treat it like any other failed query.
  if (!ss) throw std::runtime_error(repr() + ": not connected");
  return ss;
}

// Asks the server for buckets and returns two sets: the shares it says it already has, and those
// for which a bucket was opened and kept in buckets_. The first set is passed on unfiltered; the
// second only holds numbers from sharenums. Throws on a failure or a timeout.
Deferred<std::pair<std::set<ShareNumber>, std::set<ShareNumber>>> ServerTracker::query(
    std::set<ShareNumber> sharenums, util::EventLoop& clock, double timeout) {
  auto ss = storage_server();
  Deferred<AllocateBucketsResult> asked =
      ss->allocate_buckets(storage_index_, renew_secret_, cancel_secret_, sharenums,
                           allocated_size_, std::make_shared<Canary>());
  // Neither timeout_call nor a cancel stops the call; once the query has
  // given up, nothing but this observer sees the answer (and it must not
  // touch the tracker).
  auto expired = std::make_shared<bool>(false);
  // The observer is attached before the Deferred is moved into timeout_call. It shares the flag
  // through a shared_ptr because a late answer can arrive when this coroutine's frame is gone.
  asked.peek(
      [expired](const AllocateBucketsResult& late) {
        // An answer in time is handled by the coroutine below, so the observer must leave its
        // writers alone. A late one has no other taker, and its buckets are released here.
        if (!*expired) return;
        for (const auto& [shnum, writer] : late.allocated) abort_writer(writer);
      },
      nullptr);
  AllocateBucketsResult answer;
  try {
    answer = co_await util::timeout_call(clock, std::move(asked), timeout);
  } catch (...) {
    *expired = true;
    throw;
  }
  std::set<ShareNumber> allocated;
  for (auto& [shnum, writer] : answer.allocated) {
    // abandon() may have run during the wait, when these writers were not yet in buckets_ and its
    // abort could not reach them. A bucket for a share that was not asked for is released too, so
    // it cannot enter the placement.
    if (abandoned_ || !sharenums.contains(shnum)) {
      abort_writer(writer);
      continue;
    }
    buckets_[shnum] =
        make_write_bucket_proxy(writer, server_, sharesize_, blocksize_, num_segments_,
                                num_share_hashes_, uri_extension_size_);
    allocated.insert(shnum);
  }
  co_return std::make_pair(std::move(answer.alreadygot), std::move(allocated));
}

Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>>
ServerTracker::ask_about_existing_shares() {
  return storage_server()->get_buckets(storage_index_);
}

// bucket_shares() returns a separate set, so the loop in abort_some_buckets() can erase from
// buckets_ while walking the numbers.
void ServerTracker::abort() { abort_some_buckets(bucket_shares()); }

void ServerTracker::abandon() {
  // Set once and not cleared: buckets held now are aborted below, and those that a running query
  // brings later are aborted when its answer arrives.
  abandoned_ = true;
  abort();
}

// Numbers without a bucket here are skipped. A bucket leaves buckets_ as soon as its abort is
// sent, so bucket_shares() and the happiness count stop including it without waiting for the
// server.
void ServerTracker::abort_some_buckets(const std::set<ShareNumber>& sharenums) {
  for (ShareNumber shnum : sharenums) {
    auto it = buckets_.find(shnum);
    if (it == buckets_.end()) continue;
    // The proxy logs a failed remote abort; nothing waits for it.
    (void)it->second->abort();
    buckets_.erase(it);
  }
}

std::string ServerTracker::repr() const {
  return "<ServerTracker for server " + bytes_display(get_name()) + " and SI " +
         bytes_display(short_si(storage_index_)) + ">";
}

std::string str_shareloc(ShareNumber shnum, const WriteBucketProxy& bucket) {
  return std::to_string(shnum) + ": " + bucket.get_servername();
}

// Shares are separated by commas and the servers of one share by plus signs, each server cut to
// eight base32 characters: share 0 at A and B and share 1 at A gives "sh0: A+B, sh1: A".
std::string pretty_print_shnum_to_servers(const ShareMap& map) {
  std::string out;
  for (const auto& [shnum, ids] : map) {
    if (!out.empty()) out += ", ";
    out += "sh" + std::to_string(shnum) + ": ";
    bool first = true;
    for (const Bytes& id : ids) {
      if (!first) out += "+";
      first = false;
      out += to_text(util::b2a(id)).substr(0, 8);
    }
  }
  return out;
}

// --- PeerSelector ----------------------------------------------------------------

PeerSelector::PeerSelector(std::uint64_t num_segments, std::uint32_t total_shares,
                           std::uint32_t needed_shares, std::uint32_t min_happiness)
    : num_segments_(num_segments),
      total_shares_(total_shares),
      needed_shares_(needed_shares),
      min_happiness_(min_happiness) {}

void PeerSelector::add_peer_with_share(BytesView peerid, ShareNumber shnum) {
  existing_shares_[Bytes(peerid.begin(), peerid.end())].insert(shnum);
}

// Kept apart from existing_shares_ so that the map of preexisting shares leaves out this upload's
// own buckets. get_share_placements() joins the two. Adding the same pair again changes nothing,
// which lets each pass add all buckets anew.
void PeerSelector::add_allocated_share(BytesView peerid, ShareNumber shnum) {
  allocated_shares_[Bytes(peerid.begin(), peerid.end())].insert(shnum);
}

void PeerSelector::add_peer(BytesView peerid) {
  peers_.insert(Bytes(peerid.begin(), peerid.end()));
}

void PeerSelector::add_peers(const std::set<Bytes>&) {
  throw std::logic_error("PeerSelector::add_peers is not implemented");
}

// Expects a peer that is still writable. The id is put in readonly_peers_ before the test, so a
// second call throws but the peer stays read-only; allocate() relies on catching that throw.
void PeerSelector::mark_readonly_peer(BytesView peerid) {
  Bytes id(peerid.begin(), peerid.end());
  readonly_peers_.insert(id);
  if (peers_.erase(id) == 0) throw std::out_of_range("not a writable peer");
}

// Takes the peer out of both sets that are given to the placement. An id in neither set is
// ignored.
void PeerSelector::mark_bad_peer(BytesView peerid) {
  Bytes id(peerid.begin(), peerid.end());
  if (peers_.erase(id) != 0 || readonly_peers_.erase(id) != 0) bad_peers_.insert(id);
}

// Turns the map round: A holding {0, 1} and B holding {1} becomes 0 at A and 1 at A and B.
ShareMap PeerSelector::get_sharemap_of_preexisting_shares() const {
  ShareMap out;
  for (const auto& [peer, shares] : existing_shares_) {
    for (ShareNumber s : shares) out[s].insert(peer);
  }
  return out;
}

// Works out a placement for all N shares each time, not just for the homeless ones. The shares
// already held are merged into a copy, so existing_shares_ keeps only what servers reported. The
// placement and its happiness are also stored in the object.
std::map<ShareNumber, Bytes> PeerSelector::get_share_placements() {
  std::set<ShareNumber> shares;
  for (ShareNumber s = 0; s < total_shares_; ++s) shares.insert(s);
  std::map<Bytes, std::set<ShareNumber>> held = existing_shares_;
  for (const auto& [peer, s] : allocated_shares_) held[peer].insert(s.begin(), s.end());
  placements_ = share_placement(peers_, readonly_peers_, shares, held);
  happiness_ = calculate_happiness(placements_);
  auto b32 = [](const Bytes& id) { return to_text(util::b2a(id)); };
  std::vector<std::string> peers, readonly;
  for (const Bytes& p : peers_) peers.push_back(b32(p));
  for (const Bytes& p : readonly_peers_) readonly.push_back(b32(p));
  util::LogFields existing, mappings;
  for (const auto& [peer, s] : existing_shares_) {
    existing.emplace_back(to_text(peer),
                          util::LogValue(std::vector<ShareNumber>(s.begin(), s.end())));
  }
  for (const auto& [shnum, peer] : placements_) {
    mappings.emplace_back(std::to_string(shnum), util::LogValue(b32(peer)));
  }
  util::log_message("immutable:upload:get-share-placements",
                    {{"total_shares", total_shares_},
                     {"peers", peers},
                     {"readonly_peers", readonly},
                     {"existing_shares", util::LogValue::map(std::move(existing))},
                     {"happiness_mappings", util::LogValue::map(std::move(mappings))},
                     {"happiness", happiness_}});
  return placements_;
}

std::string QueryStatistics::repr() const {
  return "QueryStatistics(total=" + std::to_string(total) + " good=" + std::to_string(good) +
         " bad=" + std::to_string(bad) + " full=" + std::to_string(full) +
         " error=" + std::to_string(error) + " contacted=" + std::to_string(contacted) + ")";
}

// --- Merva2ServerSelector ----------------------------------------------------------

struct Merva2ServerSelector::Run {
  PeerSelector peer_selector;
  std::uint32_t total_shares, needed_shares, min_happiness;
  // Shares with no home at present. It starts with all N; a placement takes shares out before
  // their query is sent, and allocate() puts back those that the server refused or that were lost
  // to an error.
  std::set<ShareNumber> homeless;
  std::vector<std::shared_ptr<ServerTracker>> all_trackers;  // candidate order
  std::set<ServerTracker*> readonly;                         // trackers no longer writable
  std::vector<std::shared_ptr<ServerTracker>> use_trackers;  // hold buckets, in order added
  ShareMap preexisting;
  // Only its size is used, for the failure text. A server is added when it reports or accepts a
  // share of this file.
  std::set<Bytes> serverids_with_shares;

  Run(std::uint64_t segs, std::uint32_t n, std::uint32_t k, std::uint32_t happy)
      : peer_selector(segs, n, k, happy), total_shares(n), needed_shares(k), min_happiness(happy) {
    for (ShareNumber s = 0; s < n; ++s) homeless.insert(s);
  }
  // Adds a tracker once and keeps the order of arrival. That order counts later: when two trackers
  // hold a bucket for the same share, the earlier one keeps it.
  void use(const std::shared_ptr<ServerTracker>& t) {
    if (std::find(use_trackers.begin(), use_trackers.end(), t) == use_trackers.end()) {
      use_trackers.push_back(t);
    }
  }
  // Comparing sizes is enough because readonly only holds trackers from all_trackers. With no
  // trackers at all it is false, so the passes end.
  bool writable_left() const { return readonly.size() < all_trackers.size(); }
};

Merva2ServerSelector::Merva2ServerSelector(std::string upload_id,
                                           std::optional<util::MessageId> log_parent,
                                           std::shared_ptr<IUploadStatus> upload_status,
                                           util::EventLoop* clock, double query_timeout)
    : upload_id_(std::move(upload_id)),
      logger_("merva.immutable.upload", log_parent),
      status_(writable_status(upload_status)),
      clock_(clock != nullptr ? clock : &util::EventLoop::current()),
      query_timeout_(query_timeout) {
  log("starting");
}

std::string Merva2ServerSelector::repr() const {
  return "<Merva2ServerSelector for upload " + bytes_display(upload_id_) + ">";
}

void Merva2ServerSelector::set_status(const std::string& text) {
  if (status_) status_->set_status(text);
}

util::MessageId Merva2ServerSelector::log(std::string_view text, util::LogLevel level) {
  return logger_.log("(" + upload_id_ + ") " + std::string(text), {}, {.level = level});
}

// Reads the trackers' buckets as they are now, so a map made before an abort is out of date and
// must be built again.
ShareMap Merva2ServerSelector::merged_map(const Run& run) const {
  std::vector<std::pair<Bytes, std::set<ShareNumber>>> buckets;
  for (const auto& t : run.use_trackers)
    buckets.emplace_back(t->get_serverid(), t->bucket_shares());
  return merge_servers(run.peer_selector.get_sharemap_of_preexisting_shares(), buckets);
}

std::string Merva2ServerSelector::progress_message(const Run& run) const {
  std::string out;
  if (run.homeless.empty()) {
    out = "placed all " + std::to_string(run.total_shares) + " shares, ";
  } else {
    // With 10 shares and 2 homeless this says 8 out of 10 were placed. The subtraction cannot go
    // below zero, as homeless only holds numbers below total_shares.
    out = "placed " + std::to_string(run.total_shares - run.homeless.size()) + " shares out of " +
          std::to_string(run.total_shares) + " total (" + std::to_string(run.homeless.size()) +
          " homeless), ";
  }
  out += "want to place shares on at least " + std::to_string(run.min_happiness) +
         " servers such that any " + std::to_string(run.needed_shares) +
         " of them have enough shares to recover the file, sent " + std::to_string(stats_.total) +
         " queries to " + std::to_string(stats_.contacted) + " servers, " +
         std::to_string(stats_.good) + " queries placed some shares, " +
         std::to_string(stats_.bad) + " placed none (of which " + std::to_string(stats_.full) +
         " placed none due to the server being full and " + std::to_string(stats_.error) +
         " placed none due to an error)";
  return out;
}

// Does nothing before get_shareholders() has set run_. It goes through all trackers, not only
// those in use, because one with a query still running may yet receive buckets. run_ is kept after
// success, so the buckets handed out are aborted as well.
void Merva2ServerSelector::abandon() {
  if (!run_) return;
  for (const auto& tracker : run_->all_trackers) tracker->abandon();
}

// Sends one allocation query and books its result in the run and the statistics. A failed query is
// recorded and gives false instead of throwing, so one server cannot end the selection. The result
// is true if the server took or already had a share that helps.
Deferred<bool> Merva2ServerSelector::allocate(std::shared_ptr<Run> run,
                                              std::shared_ptr<ServerTracker> tracker,
                                              std::set<ShareNumber> ask) {
  // A cancel may end get_shareholders before this query: it keeps the
  // selector it reports to.
  auto keep = shared_from_this();
  std::pair<std::set<ShareNumber>, std::set<ShareNumber>> answer;
  try {
    answer = co_await tracker->query(ask, *clock_, query_timeout_);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    log(tracker->repr() + " got error during server selection: " + text_of(e),
        util::LogLevel::UNUSUAL);
    ++stats_.error;
    ++stats_.bad;
    // get_shareholders() took these shares out of homeless when it placed them here, so a failed
    // query has to return the whole request.
    run->homeless.insert(ask.begin(), ask.end());
    try {
      run->peer_selector.mark_readonly_peer(tracker->get_serverid());
    } catch (const std::out_of_range&) {
      // Already read-only or bad there.
    }
    last_failure_ = "last failure (from " + tracker->repr() + ") was: " + text_of(e);
    run->readonly.insert(tracker.get());
    co_return false;
  }
  // Only the reported shares need the filter: query() already limits the allocated ones to the
  // request, which comes from a placement of shares below N.
  const std::set<ShareNumber> already = of_this_file(std::move(answer.first), run->total_shares);
  const std::set<ShareNumber>& allocated = answer.second;
  log("response to allocate_buckets() from server " + bytes_display(tracker->get_name()) +
          ": alreadygot=" + join_numbers(already) + ", allocated=" + join_numbers(allocated),
      util::LogLevel::NOISY);
  bool progress = false;
  const Bytes id = tracker->get_serverid();
  for (ShareNumber s : already) {
    run->preexisting[s].insert(id);
    run->peer_selector.add_peer_with_share(id, s);
    // A placed share has already left homeless, so erase() alone would miss it. If share 3 was
    // asked for and the server answers that it has it, erase() gives 0 and the test on ask is what
    // counts it as progress.
    if (run->homeless.erase(s) != 0 || ask.contains(s)) progress = true;
  }
  if (!allocated.empty()) {
    run->use(tracker);
    progress = true;
  }
  if (!already.empty() || !allocated.empty()) run->serverids_with_shares.insert(id);
  // Shares neither held nor accepted go back to homeless, so a partial answer counts as progress
  // while the rest still needs a home.
  for (ShareNumber s : ask) {
    if (!already.contains(s) && !allocated.contains(s)) run->homeless.insert(s);
  }
  // An answer without progress is booked as a full server, also when a read-only server was asked
  // for nothing and had nothing to report. The rise in stats_.bad is what allows another placement
  // pass.
  if (progress) {
    ++stats_.good;
  } else {
    ++stats_.full;
    ++stats_.bad;
    run->readonly.insert(tracker.get());
  }
  co_return progress;
}

// Chooses servers in steps: take candidates from the broker, split them by the share size they
// accept, ask all what they hold, then place and allocate in passes until happiness is reached or
// stops improving. Duplicate buckets are dropped before the final judgement. Returns the trackers
// with open buckets or throws, NoServersError without candidates and UploadUnhappinessError below
// the threshold.
Deferred<Shareholders> Merva2ServerSelector::get_shareholders(
    std::shared_ptr<IStorageBroker> storage_broker,
    std::shared_ptr<client::SecretHolder> secret_holder, Bytes storage_index,
    std::uint64_t share_size, std::uint64_t block_size, std::uint64_t num_segments,
    std::uint32_t total_shares, std::uint32_t needed_shares, std::uint32_t min_happiness,
    std::uint64_t uri_extension_size) {
  auto keep = shared_from_this();
  stats_ = QueryStatistics{};
  last_failure_.reset();
  set_status("Contacting Servers..");
  auto run = std::make_shared<Run>(num_segments, total_shares, needed_shares, min_happiness);
  // Published so that abandon() can reach the trackers while this coroutine is waiting.
  run_ = run;
  const std::uint64_t num_share_hashes = share_hash_count(total_shares);
  const std::uint64_t allocated_size =
      make_write_bucket_proxy(nullptr, nullptr, share_size, 0, num_segments, num_share_hashes,
                              uri_extension_size)
          ->get_allocated_size();
  // Secrets are derived in two steps: here from the client's secret and the storage index, then
  // for each server from this result and its lease seed. Servers with different seeds thus get
  // different bucket secrets.
  const Bytes file_renewal =
      util::file_renewal_secret_hash(secret_holder->get_renewal_secret(), storage_index);
  const Bytes file_cancel =
      util::file_cancel_secret_hash(secret_holder->get_cancel_secret(), storage_index);

  std::vector<std::shared_ptr<IServer>> servers =
      storage_broker->get_servers_for_psi(storage_index);
  if (servers.empty()) throw NoServersError("client gave us zero servers");
  // Keeps the first 2N servers in the broker's order, so 20 for N = 10. N is converted to size_t
  // before the doubling.
  if (servers.size() > 2 * std::size_t{total_shares}) servers.resize(2 * std::size_t{total_shares});

  std::vector<std::shared_ptr<ServerTracker>> writable, readonly;
  for (const auto& server : servers) {
    Bytes seed = server->get_lease_seed();
    // Skipped before add_peer(), so the placement cannot choose a server for which no bucket
    // secrets can be made.
    if (seed.size() != 20) {
      log("server " + bytes_display(server->get_name()) + " has no 20-byte lease seed, passed over",
          util::LogLevel::UNUSUAL);
      continue;
    }
    auto tracker = std::make_shared<ServerTracker>(
        server, share_size, block_size, num_segments, num_share_hashes, storage_index,
        util::bucket_renewal_secret_hash(file_renewal, seed),
        util::bucket_cancel_secret_hash(file_cancel, seed), uri_extension_size);
    // Each server starts as writable, because mark_readonly_peer() below throws for a peer that is
    // not in the writable set.
    run->peer_selector.add_peer(server->get_serverid());
    std::optional<std::uint64_t> space = max_immutable_share_size(server->get_version());
    // A limit equal to the needed size is enough. A server with a smaller or unknown limit is
    // still asked for shares it already has.
    if (space && *space >= allocated_size) {
      writable.push_back(tracker);
    } else {
      run->peer_selector.mark_readonly_peer(server->get_serverid());
      readonly.push_back(tracker);
    }
  }
  run->all_trackers = writable;
  run->all_trackers.insert(run->all_trackers.end(), readonly.begin(), readonly.end());
  for (const auto& t : readonly) run->readonly.insert(t.get());

  // Existence queries, all at once.
  if (!readonly.empty()) set_status("Contacting readonly servers to find any existing shares");
  std::vector<Deferred<void>> asks;
  for (const auto& tracker : run->all_trackers) {
    log("asking server " + bytes_display(tracker->get_name()) + " for any existing shares",
        util::LogLevel::NOISY);
    // Read before the query starts, since a failure adds the tracker to run->readonly and would
    // hide which kind of server it was.
    const bool was_readonly = run->readonly.contains(tracker.get());
    // The coroutine takes everything as parameters and captures nothing: the lambda object is gone
    // at the end of this statement, while parameters are kept in the coroutine's frame until it
    // finishes.
    asks.push_back([](std::shared_ptr<Merva2ServerSelector> self, std::shared_ptr<Run> run,
                      std::shared_ptr<ServerTracker> tracker, bool was_readonly) -> Deferred<void> {
      const Bytes id = tracker->get_serverid();
      std::map<ShareNumber, std::shared_ptr<IRemoteReference>> buckets;
      try {
        buckets = co_await util::timeout_call(*self->clock_, tracker->ask_about_existing_shares(),
                                              self->query_timeout_);
      } catch (...) {
        std::exception_ptr e = std::current_exception();
        // Only a server that was thought writable is newly made read-only and noted as the last
        // failure. In both cases the peer is marked bad, which takes it out of the placement.
        if (was_readonly) {
          self->log(tracker->get_name() + " got error during existing shares check: " + text_of(e),
                    util::LogLevel::UNUSUAL);
        } else {
          run->readonly.insert(tracker.get());
          self->log(tracker->repr() + " got error during server selection: " + text_of(e),
                    util::LogLevel::UNUSUAL);
          self->last_failure_ = "last failure (from " + tracker->repr() + ") was: " + text_of(e);
        }
        run->peer_selector.mark_bad_peer(id);
        co_return;
      }
      std::set<ShareNumber> held;
      for (const auto& [shnum, reader] : buckets) held.insert(shnum);
      held = of_this_file(std::move(held), run->total_shares);
      // Recorded for both kinds of server, so that the first placement knows about shares already
      // in place.
      for (ShareNumber s : held) run->peer_selector.add_peer_with_share(id, s);
      // A read-only server's shares have their home at once. Those on a writable server leave
      // homeless later, when a placement assigns them or an allocation answer reports them.
      if (was_readonly) {
        if (!held.empty()) run->serverids_with_shares.insert(id);
        self->log("response to get_buckets() from server " + bytes_display(tracker->get_name()) +
                  ": alreadygot=" + join_numbers(held));
        for (ShareNumber s : held) {
          run->preexisting[s].insert(id);
          run->homeless.erase(s);
        }
      }
    }(keep, run, tracker, was_readonly));
  }
  // The first placement depends on what servers hold, so it waits for all answers. A server's
  // failure is caught inside its own query and does not fail the group.
  co_await util::gatherResults(std::move(asks));

  // Placement passes. The first always runs, also for a repair (threshold 0).
  std::uint64_t effective = 0;
  bool first_pass = true;
  while (first_pass || (effective < min_happiness && run->writable_left())) {
    const std::uint64_t bad_before = stats_.bad;
    const std::uint64_t previous = effective;
    // Buckets from earlier passes are placed shares: the placement keeps them.
    for (const auto& t : run->use_trackers) {
      for (ShareNumber s : t->bucket_shares()) {
        run->peer_selector.add_allocated_share(t->get_serverid(), s);
      }
    }
    std::map<ShareNumber, Bytes> placement = run->peer_selector.get_share_placements();
    std::vector<Deferred<bool>> queries;
    for (const auto& tracker : run->all_trackers) {
      const Bytes id = tracker->get_serverid();
      std::set<ShareNumber> placed_here;
      for (const auto& [shnum, server] : placement) {
        if (server == id) placed_here.insert(shnum);
      }
      // Taken out before the query is sent, on the assumption that the server will accept.
      // allocate() corrects this from the answer, so it must not run first.
      for (ShareNumber s : placed_here) run->homeless.erase(s);
      set_status("Contacting Servers [" + bytes_display(tracker->get_name()) + "] (first query), " +
                 std::to_string(run->homeless.size()) + " shares left..");
      // Ask only for what the tracker does not hold a bucket for already.
      std::set<ShareNumber> ask;
      const std::set<ShareNumber> have = tracker->bucket_shares();
      // With shares 1, 4 and 7 placed here and a bucket for 4 from an earlier pass, only 1 and 7
      // are asked for. The algorithm needs sorted input, which std::set gives.
      std::set_difference(placed_here.begin(), placed_here.end(), have.begin(), have.end(),
                          std::inserter(ask, ask.end()));
      const bool is_readonly = run->readonly.contains(tracker.get());
      // A writable tracker with nothing new to ask is left out. A read-only one is queried even
      // with an empty request, since its answer can still report shares it holds.
      if (ask.empty() && !is_readonly) continue;
      ++stats_.total;
      ++stats_.contacted;
      queries.push_back(allocate(run, tracker, std::move(ask)));
    }
    // All answers must be booked before happiness is measured, because each can change buckets,
    // existing shares and homeless.
    for (auto& q : queries) {
      // Each query catches its own failure; a throw here is a bug worth seeing.
      co_await std::move(q);
    }
    effective = servers_of_happiness(merged_map(*run));
    const bool had_pass = !first_pass;
    first_pass = false;
    // Stops when a later pass leaves happiness as it was, or when no query went badly and a new
    // placement would have nothing to correct. With a threshold of 7, going from 3 to 5 with a new
    // refusal allows another pass; staying at 3 does not. The first pass is exempt from the
    // comparison, as it has no earlier result.
    if ((had_pass && effective == previous) || stats_.bad == bad_before) break;
  }

  // A share with buckets at two servers keeps the first; the rest would only
  // hold space on those servers until their idle time-out.
  std::set<ShareNumber> claimed;
  for (const auto& t : run->use_trackers) {
    std::set<ShareNumber> surplus;
    for (ShareNumber s : t->bucket_shares()) {
      // insert() fails if an earlier tracker has claimed the share. With buckets {0, 1} at the
      // first and {1, 2} at the second, the second gives up 1 and keeps 2.
      if (!claimed.insert(s).second) surplus.insert(s);
    }
    if (!surplus.empty()) {
      log("aborting surplus buckets " + join_numbers(surplus) + " at " + t->repr());
      t->abort_some_buckets(surplus);
    }
  }
  // A tracker that lost all its buckets has nothing to upload and must not be returned as a
  // shareholder.
  std::erase_if(run->use_trackers, [](const auto& t) { return t->buckets().empty(); });

  // Measured again because dropping buckets can change which servers count. The decision below
  // rests on this value, not on the one from the last pass.
  ShareMap merged = merged_map(*run);
  effective = servers_of_happiness(merged);
  util::log_message("immutable:upload:get-shareholders:converged-happiness",
                    {{"effective_happiness", effective}});

  if (effective < min_happiness) {
    std::string text = "server selection failed for " + repr() + ": " +
                       failure_message(run->serverids_with_shares.size(), needed_shares,
                                       min_happiness, effective) +
                       " (" + progress_message(*run) +
                       "), merged=" + pretty_print_shnum_to_servers(merged);
    if (last_failure_) text += " (" + *last_failure_ + ")";
    log(text, util::LogLevel::UNUSUAL);
    // The caller gets an exception and no trackers, so the open buckets have to be given up here.
    for (const auto& t : run->use_trackers) t->abort();
    throw UploadUnhappinessError(text);
  }
  set_status("Placed all shares");
  std::string allocated;
  for (const auto& t : run->use_trackers) {
    allocated += t->repr() + ": " + join_numbers(t->bucket_shares()) + "; ";
  }
  log("server selection successful for " + repr() + ": " + progress_message(*run) + ": merged=" +
      pretty_print_shnum_to_servers(merged) + ", allocated=" + allocated + "preexisting=" +
      pretty_print_shnum_to_servers(run->peer_selector.get_sharemap_of_preexisting_shares()));
  // The trackers still hold their open buckets, and writing or aborting them is now up to the
  // caller. The second part lists only shares that servers reported as already held, not the new
  // buckets.
  co_return Shareholders{run->use_trackers,
                         run->peer_selector.get_sharemap_of_preexisting_shares()};
}

}  // namespace merva::immutable
