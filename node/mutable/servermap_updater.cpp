// The server map updater. See servermap_updater.hpp.
#include "node/mutable/servermap_updater.hpp"

#include <algorithm>

#include "node/core/hashtree.hpp"
#include "node/rpc/lost_connection.hpp"
#include "node/rpc/remote.hpp"
#include "node/util/base32.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/mathutil.hpp"

namespace merva::mutable_ {

namespace {

// Reads the start of the shares on a file's storage servers, checks them and enters the good ones
// in the server map until the mode's stopping rule is met. update() picks the first servers, query
// reads one server, handle_share checks its shares side by side, and check_for_done then finishes
// or sends more queries. The sets of servers still owed, in flight, spare, empty and bad carry the
// state between these steps. That state can change across a co_await, so it is tested again
// afterwards. Once running_ is false, done_ has its one outcome, the map or a fatal error.
constexpr std::string_view MAPUPDATE_FACILITY = "merva.mutable.mapupdate";
// The old checkstring a bad share is recorded with: enough for either format.
constexpr std::size_t BAD_SHARE_CHECKSTRING = 75;

// Checks what an in-place update will reuse of one share against the
// version's signed root hash: the stored block hash tree must be whole and
// consistent, its root must reach the root hash through the share's hash
// chain, and the blocks of the first and last rewritten segments must be
// the tree's leaves. CorruptShareError-free: throws BadHashError (or
// BadShareError) for any mismatch.
void validate_update_data(const VersionInfo& v, std::uint32_t shnum, const UpdateData& data,
                          const ShareHashChain& sharehashes, std::uint64_t start_segment,
                          std::uint64_t end_segment) {
  // A zero segment size means an empty file and would divide by zero. For 300000 bytes in segments
  // of 131072 this gives 3 segments, padded to 4 leaves, so the tree must hold 2 * 4 - 1 = 7
  // hashes.
  const std::uint64_t segments = v.segsize == 0 ? 0 : util::div_ceil(v.datalen, v.segsize);
  const std::uint64_t leaves = roundup_pow2(std::max<std::uint64_t>(segments, 1));
  if (data.blockhashes.size() != 2 * leaves - 1) {
    throw BadShareError("block hash tree of " + std::to_string(data.blockhashes.size()) +
                        " hashes for " + std::to_string(segments) + " segments");
  }
  // The tree is stored root first and leaves last, so the leaf row is the tail of the list: the
  // last 4 of 7 hashes in the example above.
  const std::vector<Bytes> row(data.blockhashes.end() - static_cast<std::ptrdiff_t>(leaves),
                               data.blockhashes.end());
  // Rebuilding from the leaves and comparing node by node proves that the stored root belongs to
  // these leaves. Without it, the root checked below would say nothing about the leaf row that
  // check_leaf uses.
  const HashTree rebuilt(row);
  for (std::uint64_t i = 0; i < data.blockhashes.size(); ++i) {
    if (rebuilt[i] != data.blockhashes[i]) {
      throw BadHashError("block hash tree node " + std::to_string(i) + " is inconsistent");
    }
  }
  auto check_leaf = [&](std::uint64_t segnum, const std::pair<Bytes, Bytes>& block_and_salt) {
    if (segnum >= segments) return;  // past the old end: nothing is reused
    const Bytes leaf = block_leaf_hash(v.is_sdmf(), block_and_salt.first, block_and_salt.second);
    if (leaf != row.at(segnum)) {
      throw BadHashError("block of segment " + std::to_string(segnum) + " does not match its leaf");
    }
  };
  check_leaf(start_segment, data.start);
  check_leaf(end_segment, data.end);
  IncompleteHashTree share_tree(v.N);
  // The signed root goes in first, so the second call has to reconcile the hash chain and this
  // share's block tree root with it and throws on a mismatch. Nothing here touches the updater,
  // which lets the function run on a pool thread.
  share_tree.set_hashes({{0, v.root_hash}});
  std::map<std::uint64_t, Bytes> chain(sharehashes.begin(), sharehashes.end());
  share_tree.set_hashes(chain, {{shnum, data.blockhashes.front()}});
}

}  // namespace

ServermapUpdater::ServermapUpdater(
    std::shared_ptr<MutableFileNode> filenode, std::shared_ptr<IStorageBroker> storage_broker,
    std::shared_ptr<Monitor>, std::shared_ptr<ServerMap> servermap, std::string_view mode,
    bool add_lease, std::optional<std::pair<std::uint64_t, std::uint64_t>> update_range)
    : node_(std::move(filenode)),
      broker_(std::move(storage_broker)),
      servermap_(std::move(servermap)),
      mode_(mode),
      add_lease_(add_lease),
      storage_index_(node_->storage_index()),
      status_(std::make_shared<UpdateStatus>()),
      read_size_(mode == MODE_CHECK ? 1000 : 4000),
      need_privkey_((mode == MODE_WRITE || mode == MODE_REPAIR) && !node_->is_readonly() &&
                    !node_->get_privkey()) {
  status_->set_storage_index(storage_index_);
  status_->set_progress(0.0);
  status_->set_mode(mode_);
  // The range is taken up in MODE_WRITE alone; in the other modes it is ignored and no update data
  // is fetched.
  if (mode == MODE_WRITE && update_range) {
    fetch_update_data_ = true;
    start_segment_ = update_range->first;
    end_segment_ = update_range->second;
  }
  log_parent_ =
      util::msg("SharemapUpdater(%(si)s): starting (%(mode)s)",
                {{"si", to_text(util::b2a(storage_index_)).substr(0, 5)}, {"mode", mode_}},
                {.facility = MAPUPDATE_FACILITY});
}

util::MessageId ServermapUpdater::log(std::string_view text, util::LogFields fields,
                                      util::LogLevel level, util::Umid umid) {
  return util::msg(
      text, std::move(fields),
      {.level = level, .facility = MAPUPDATE_FACILITY, .parent = log_parent_, .umid = umid});
}

template <class T>
Deferred<T> ServermapUpdater::timed(Deferred<T> d, double seconds) {
  // A request that has not finished within the limit fails like one the server refused, so a
  // silent server cannot hold up the update for good.
  return util::timeout_call(util::EventLoop::current(), std::move(d), seconds);
}

Deferred<std::shared_ptr<ServerMap>> ServermapUpdater::update() {
  started_ = servermap_now();
  status_->set_active(true);
  valid_versions_.clear();
  queries_completed_ = 0;
  full_serverlist_ = broker_->get_servers_for_psi(storage_index_);
  extra_servers_.assign(full_serverlist_.begin(), full_serverlist_.end());
  k_ = node_->get_required_shares();
  N_ = node_->get_total_shares();
  epsilon_ = k_;
  // With k=3 and N=10, a write first asks 13 servers, and a read or MODE_ANYTHING asks 6.
  // MODE_CHECK and MODE_REPAIR ignore this number and ask the full list.
  servers_to_query_ = mode_ == MODE_WRITE ? N_ + epsilon_ : k_ + epsilon_;

  std::vector<ServerPtr> initial;
  if (mode_ == MODE_CHECK || mode_ == MODE_REPAIR) {
    initial = full_serverlist_;
    must_query_ = ServerSet(full_serverlist_.begin(), full_serverlist_.end());
    extra_servers_.clear();
  } else {
    // Servers the old map knows to hold shares must answer before the update can end, so that
    // stale entries are not trusted merely because enough other servers replied.
    must_query_ = servermap_->all_servers();
    ServerSet chosen = must_query_;
    for (const ServerPtr& s : full_serverlist_) {
      if (must_query_.contains(s)) initial.push_back(s);
    }
    // Spare servers are taken from the front of the list. One that is already chosen is popped
    // without being queued twice, and if the old map alone reaches the target, none is taken.
    while (chosen.size() < servers_to_query_ && !extra_servers_.empty()) {
      ServerPtr s = extra_servers_.front();
      extra_servers_.pop_front();
      if (chosen.insert(s).second) initial.push_back(s);
    }
    // A must-query server that was not taken from the list stays in it.
    for (const ServerPtr& s : must_query_) {
      if (std::find(full_serverlist_.begin(), full_serverlist_.end(), s) ==
          full_serverlist_.end()) {
        initial.push_back(s);  // known from the old map, no longer listed by the broker
      }
    }
  }
  status_->set_status("Sending " + std::to_string(initial.size()) + " initial queries");
  const double send_start = servermap_now();
  for (ServerPtr& s : initial) send_query(std::move(s));
  status_->timings.initial_queries = servermap_now() - send_start;
  // With no servers at all, no query will ever come back to trigger the check, so it is made here.
  // done() fires the result on a later turn, after done_ has been returned.
  if (initial.empty()) check_for_done();
  return done_;
}

// Nobody waits for a query. Server failures are dealt with inside it, so what arrives here is an
// unexpected error in processing the answer, and it ends the whole update.
void ServermapUpdater::send_query(ServerPtr server) {
  auto self = shared_from_this();
  (void)query(std::move(server), read_size_).on_failure([self](std::exception_ptr failure) {
    self->fatal_error(failure);
  });
}

Deferred<void> ServermapUpdater::query(ServerPtr server, std::uint64_t read_size) {
  // Keeps the updater alive while the coroutine is suspended, since the caller may let go of it
  // before the last answer arrives.
  auto self = shared_from_this();
  outstanding_.insert(server);
  const double sent = servermap_now();
  ReadData answer;
  std::shared_ptr<IStorageServer> storage;
  std::exception_ptr failure;
  try {
    storage = server->get_storage_server();
    if (!storage) {
      co_await util::fire_eventually();  // failures, like answers, come on a later turn
      throw rpc::DeadReferenceError("server " + server->get_name() + " is not connected");
    }
    std::optional<std::pair<Bytes, Bytes>> lease_secrets;
    if (add_lease_) {
      lease_secrets.emplace(node_->get_renewal_secret(*server), node_->get_cancel_secret(*server));
    }
    std::vector<ShareNumber> every_share;
    ReadVector readv{{0, read_size}};
    // The read is started before the lease request, so both travel at once, and it is awaited
    // after it. A failed lease is at most logged; only the read decides whether the query
    // succeeded.
    Deferred<ReadData> read =
        timed(storage->slot_readv(storage_index_, every_share, readv), node_->timeouts.query);
    if (lease_secrets) {
      Deferred<void> lease =
          timed(storage->add_lease(storage_index_, lease_secrets->first, lease_secrets->second),
                node_->timeouts.query);
      try {
        co_await std::move(lease);
      } catch (...) {
        const std::exception_ptr e = std::current_exception();
        bool remote = false, ignored = false;
        // Rethrown to sort it by type. A dead connection and three remote errors, known by name,
        // are passed over in silence; other remote errors and local ones are logged under separate
        // marks.
        try {
          std::rethrow_exception(e);
        } catch (const rpc::DeadReferenceError&) {
          ignored = true;
        } catch (const rpc::RemoteException& r) {
          remote = true;
          ignored = r.type_name() == "KeyError" || r.type_name() == "IndexError" ||
                    r.type_name() == "NameError";
        } catch (...) {
        }
        util::LogFields fields{{"name", server->get_name()}, {"f_value", failure_value(e)}};
        if (ignored) {
        } else if (remote) {
          log("error in add_lease from [%(name)s]: %(f_value)s", std::move(fields),
              util::LogLevel::WEIRD, "iqg3mw");
        } else {
          log("local error in add_lease to [%(name)s]: %(f_value)s", std::move(fields),
              util::LogLevel::WEIRD, "ZWh6HA");
        }
      }
    }
    answer = co_await std::move(read);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The failed server is taken off the waiting sets first. Otherwise the check that follows
    // would still see it as owed and the update would never end.
    query_failed(server, failure);
    check_for_done();
    co_return;
  }
  // An answer that arrives after the update has ended counts the server as reachable and is timed
  // as "late", but its shares are dropped, because the map has already been handed over.
  if (!running_) {
    count_answered(server);
    status_->add_per_server_time(server, "late", sent, servermap_now() - sent);
    co_return;
  }
  status_->add_per_server_time(server, "query", sent, servermap_now() - sent);
  if (answer.empty()) {
    empty_servers_.insert(server);
  } else {
    good_servers_.insert(server);
  }
  log("got result from [%(name)s], %(numshares)d shares",
      {{"name", server->get_name()}, {"numshares", answer.size()}});
  // The shares are handled side by side and then awaited in turn. handle_share turns bad data into
  // a marked share and does not throw for it, so one corrupt share does not stop its neighbours.
  std::vector<Deferred<void>> shares;
  for (auto& [shnum, pieces] : answer) {
    Bytes data = pieces.empty() ? Bytes{} : std::move(pieces.front());
    shares.push_back(handle_share(server, storage, shnum, std::move(data)));
  }
  for (auto& d : shares) co_await std::move(d);
  // Done only once the shares have been processed. Counting the server earlier would let another
  // query's check finish the update while these shares were still missing from the map.
  count_answered(server);
  check_for_done();
}

Deferred<void> ServermapUpdater::handle_share(ServerPtr server,
                                              std::shared_ptr<IStorageServer> storage,
                                              std::uint32_t shnum, Bytes data) {
  auto self = shared_from_this();
  // Fewer bytes than asked for means the share ends there: 2500 of 4000 is the whole share.
  // Exactly 4000 may be cut off, so it does not count as everything.
  const bool everything = data.size() < read_size_;
  auto reader =
      std::make_shared<MDMFSlotReadProxy>(storage, storage_index_, shnum, data, everything);
  const double key_timeout = node_->timeouts.key;
  VersionInfo verinfo;
  Bytes signature;
  try {
    if (!node_->get_pubkey()) {
      const Bytes pubkey = co_await timed(reader->get_verification_key(), key_timeout);
      // The key comes from a server and is accepted only because its hash matches the fingerprint
      // the node already holds. The signature check in accept_share depends on this step.
      if (util::ssk_pubkey_fingerprint_hash(pubkey) != node_->get_fingerprint()) {
        throw CorruptShareError(server, shnum, "pubkey doesn't match fingerprint");
      }
      // Tested again because another share may have supplied the key during the wait above.
      if (!node_->get_pubkey()) {
        node_->_populate_pubkey(crypto::rsa::create_verifying_key_from_string(pubkey));
      }
    }
    verinfo = co_await timed(reader->get_verinfo(), key_timeout);
    signature = co_await timed(reader->get_signature(), key_timeout);
  } catch (...) {
    mark_bad(server, shnum, data, std::current_exception());
    co_return;
  }
  // Both fetches start before either is awaited. They catch their own failures, so a missing
  // signing key or missing update data does not make the share bad.
  std::vector<Deferred<void>> extras;
  if (need_privkey_) extras.push_back(fetch_privkey(server, reader));
  if (fetch_update_data_) extras.push_back(fetch_update_data(server, reader, verinfo));
  for (auto& d : extras) co_await std::move(d);
  try {
    servermap_->proxies[{verinfo, server->get_serverid(), storage_index_, shnum}] = reader;
    co_await util::fire_eventually();
    accept_share(server, shnum, verinfo, signature);
  } catch (...) {
    mark_bad(server, shnum, data, std::current_exception());
  }
}

void ServermapUpdater::accept_share(const ServerPtr& server, std::uint32_t shnum,
                                    const VersionInfo& verinfo, const Bytes& signature) {
  // After the update has ended the map belongs to the caller and must not gain shares.
  if (!running_) return;
  // The signature is verified for the first share of a version and the version remembered until
  // the next update(). Ten shares of one version therefore cost one RSA check, not ten.
  if (!valid_versions_.contains(verinfo)) {
    const auto& pubkey = node_->get_pubkey();
    if (!pubkey) throw CorruptShareError(server, shnum, "no verification key to check it with");
    // One RSA verification per version and update: cheap enough for the loop.
    try {
      crypto::rsa::verify_signature(*pubkey, signature, verinfo.prefix);
    } catch (const std::exception&) {
      throw CorruptShareError(server, shnum, "signature is invalid");
    }
    valid_versions_.insert(verinfo);
  }
  // A share found bad earlier stays out even though its signature is valid, since its blocks may
  // be what failed. add_new_share would clear the mark, so it must not be reached.
  if (servermap_->get_bad_shares().contains({server, shnum})) {
    log("but we've been told this is a bad share", {{"shnum", shnum}});
    return;
  }
  servermap_->add_new_share(server, shnum, verinfo, servermap_now());
  servers_with_shares_.insert(server);
}

// Runs for several shares at once while the key is missing; the first valid key wins.
// need_privkey_ is therefore tested again after each wait, and a failure here is noted as a
// problem without marking the share bad.
Deferred<void> ServermapUpdater::fetch_privkey(ServerPtr server,
                                               std::shared_ptr<MDMFSlotReadProxy> reader) {
  auto self = shared_from_this();
  try {
    Bytes encprivkey = co_await timed(reader->get_encprivkey(), node_->timeouts.key);
    if (!need_privkey_) co_return;  // another share supplied it meanwhile
    const std::optional<Bytes> writekey = node_->get_writekey();
    if (!writekey) co_return;  // a read-only node has no use for the key
    // Named, not temporaries: GCC 12 mishandles those inside co_await.
    Deferred<std::optional<crypto::rsa::PrivateKey>> checking = util::defer_to_thread(
        [](Bytes key, Bytes enc) { return checked_privkey(key, enc); }, *writekey, encprivkey);
    std::optional<crypto::rsa::PrivateKey> privkey = co_await std::move(checking);
    if (!privkey) {
      log("invalid privkey from %(name)r shnum %(shnum)d",
          {{"name", server->get_name()}, {"shnum", reader->shnum}}, util::LogLevel::WEIRD,
          "aJVccw");
      co_return;
    }
    // The decryption check ran on a pool thread, and another share may have filled in the key
    // meanwhile. From here to clearing the flag there is no wait, so the node is filled once and
    // both forms of the key come from one share.
    if (!need_privkey_) co_return;
    node_->_populate_encprivkey(std::move(encprivkey));
    node_->_populate_privkey(std::move(*privkey));
    need_privkey_ = false;
    status_->set_privkey_from(server);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    outstanding_.erase(server);
    if (running_) {
      log("error during privkey query: %(f_value)s", {{"f_value", failure_value(failure)}},
          rpc::is_lost_connection(failure) ? util::LogLevel::UNUSUAL : util::LogLevel::WEIRD,
          "McoJ5w");
      servermap_->add_problem(failure);
      last_failure_ = failure;
    }
  }
}

Deferred<void> ServermapUpdater::fetch_update_data(ServerPtr server,
                                                   std::shared_ptr<MDMFSlotReadProxy> reader,
                                                   VersionInfo verinfo) {
  auto self = shared_from_this();
  const double t = node_->timeouts.key;
  // The same segment count as in validate_update_data. For 300000 bytes in segments of 131072,
  // segments 0 to 2 exist, and an update reaching segment 3 gets an empty pair for it without
  // asking the server.
  const std::uint64_t segments =
      verinfo.segsize == 0 ? 0 : util::div_ceil(verinfo.datalen, verinfo.segsize);
  auto block_of = [&](std::uint64_t segnum) {
    // A segment past the old end (an append) reuses nothing: no block.
    if (segnum >= segments) return succeed(std::pair<Bytes, Bytes>());
    return timed(reader->get_block_and_salt(segnum), t);
  };
  try {
    Deferred<std::vector<Bytes>> blockhashes = timed(reader->get_blockhashes(), t);
    Deferred<ShareHashChain> sharehashes = timed(reader->get_sharehashes(), t);
    Deferred<std::pair<Bytes, Bytes>> start = block_of(start_segment_);
    Deferred<std::pair<Bytes, Bytes>> end = block_of(end_segment_);
    // All four are waited for, so none is left failing unseen.
    UpdateData data;
    ShareHashChain chain;
    std::exception_ptr first_failure;
    auto note = [&](std::exception_ptr e) {
      // Later failures are dropped and the earliest in waiting order is rethrown once the four
      // requests have settled.
      if (!first_failure) first_failure = e;
    };
    try {
      data.blockhashes = co_await std::move(blockhashes);
    } catch (...) {
      note(std::current_exception());
    }
    try {
      chain = co_await std::move(sharehashes);
    } catch (...) {
      note(std::current_exception());
    }
    try {
      data.start = co_await std::move(start);
    } catch (...) {
      note(std::current_exception());
    }
    try {
      data.end = co_await std::move(end);
    } catch (...) {
      note(std::current_exception());
    }
    if (first_failure) std::rethrow_exception(first_failure);
    // Hashing the tree goes to the pool to keep the loop free. The data moves there and comes back
    // only if it matched the signed root, so unchecked data never reaches the map.
    data = co_await util::defer_to_thread(
        [](VersionInfo v, std::uint32_t shnum, UpdateData d, ShareHashChain c, std::uint64_t s,
           std::uint64_t e) {
          validate_update_data(v, shnum, d, c, s, e);
          return d;
        },
        verinfo, reader->shnum, std::move(data), chain, start_segment_, end_segment_);
    servermap_->set_update_data_for_share_and_verinfo(reader->shnum, verinfo, std::move(data));
  } catch (...) {
    // The share keeps no update data; an in-place update without it rewrites
    // the whole file.
    log("no update data for shnum %(shnum)d from [%(name)s]: %(f_value)s",
        {{"shnum", reader->shnum},
         {"name", server->get_name()},
         {"f_value", failure_value(std::current_exception())}},
        util::LogLevel::UNUSUAL);
  }
}

void ServermapUpdater::mark_bad(const ServerPtr& server, std::uint32_t shnum, const Bytes& data,
                                std::exception_ptr failure) {
  log("bad share: %(f_value)s", {{"f_value", failure_value(failure)}}, util::LogLevel::WEIRD,
      "h5llHg");
  notify_server_corruption(server, shnum, failure_value(failure));
  // One bad share puts the whole server among the bad ones, and check_write_boundary then passes
  // over it even if its other shares are good.
  bad_servers_.insert(server);
  last_failure_ = failure;
  // The checkstring is taken from the start of the data, and short answers are kept as they are:
  // 40 bytes give 40, and an empty answer gives an empty checkstring.
  const std::size_t keep = std::min<std::size_t>(data.size(), BAD_SHARE_CHECKSTRING);
  servermap_->mark_bad_share(server, shnum, Bytes(data.begin(), data.begin() + keep));
  servermap_->add_problem(failure);
}

void ServermapUpdater::notify_server_corruption(const ServerPtr& server, std::uint32_t shnum,
                                                const std::string& reason) {
  advise_corrupt_mutable_share(server, storage_index_, shnum, reason);
}

void ServermapUpdater::query_failed(const ServerPtr& server, std::exception_ptr failure) {
  if (!running_) return;
  log("error during query: %(f_value)s", {{"f_value", failure_value(failure)}},
      rpc::is_lost_connection(failure) ? util::LogLevel::UNUSUAL : util::LogLevel::WEIRD, "IHXuQg");
  // A server that failed is no longer waited for, even if the old map listed it. It still counts
  // as a completed query below, so a read with many dead servers can reach its target number.
  must_query_.erase(server);
  outstanding_.erase(server);
  bad_servers_.insert(server);
  servermap_->add_problem(failure);
  servermap_->mark_server_unreachable(server);
  last_failure_ = failure;
  ++queries_completed_;
}

void ServermapUpdater::count_answered(const ServerPtr& server) {
  outstanding_.erase(server);
  must_query_.erase(server);
  servermap_->mark_server_reachable(server);
  ++queries_completed_;
}

void ServermapUpdater::check_for_done() {
  if (!running_) return;
  // While a required server is outstanding nothing is decided and no further queries go out; its
  // own answer or failure will call this again.
  if (!must_query_.empty()) return;  // a server that must answer has not
  // With nobody left to ask, the update ends whatever was found, even with no recoverable version.
  // The caller has to judge that from the map.
  if (outstanding_.empty() && extra_servers_.empty()) return done();
  const auto recoverable = servermap_->recoverable_versions();
  if (mode_ == MODE_ANYTHING) {
    if (!recoverable.empty()) return done();
    return send_more_queries(MAX_IN_FLIGHT);
  }
  // These modes put the full list into must_query_, so reaching this point means that each server
  // has answered or failed.
  if (mode_ == MODE_CHECK || mode_ == MODE_REPAIR) return done();
  if (mode_ == MODE_READ) {
    // A read goes on while a newer version might still turn out recoverable. With k=3, if seq 5 is
    // recoverable and a single share of seq 6 has been seen, more servers are asked in case they
    // hold the rest of seq 6.
    if (queries_completed_ < servers_to_query_ || recoverable.empty() ||
        !servermap_->unrecoverable_newer_versions().empty()) {
      return send_more_queries(MAX_IN_FLIGHT);
    }
    return done();
  }
  if (mode_ == MODE_WRITE) {
    if (recoverable.empty()) return send_more_queries(MAX_IN_FLIGHT);
    return check_write_boundary();
  }
  send_more_queries(MAX_IN_FLIGHT);
}

// The share boundary of a write: EPSILON servers that answered with no
// share after the last one that holds an accepted share.
void ServermapUpdater::check_write_boundary() {
  std::size_t empty_after_last = 0;
  std::size_t unknown_before = 0;  // "?" servers met on the way
  bool seen_share = false;
  // Walks the servers in the broker's order for this file. With an epsilon of 3, the answers 1 0 1
  // 0 0 0 reach the boundary at the sixth server, because the second 1 resets the count. Bad
  // servers neither add to the run of empty ones nor break it.
  for (const ServerPtr& s : full_serverlist_) {
    if (bad_servers_.contains(s)) continue;  // "x"
    if (servers_with_shares_.contains(s)) {  // "1"
      seen_share = true;
      empty_after_last = 0;
    } else if (empty_servers_.contains(s)) {  // "0"
      if (seen_share && ++empty_after_last == epsilon_) {
        if (unknown_before == 0) {
          // The boundary is found, but a write also needs the signing key, so further servers are
          // asked until one supplies it or none are left.
          if (need_privkey_) return send_more_queries(MAX_IN_FLIGHT);
          return done();
        }
        // A server before the boundary has not answered and might hold a share. The limit covers
        // queries already in flight: with one such server still outstanding nothing new is sent,
        // and the update waits for it.
        return send_more_queries(unknown_before);
      }
    } else {  // "?"
      ++unknown_before;
    }
  }
  send_more_queries(MAX_IN_FLIGHT);
}

void ServermapUpdater::send_more_queries(std::size_t limit) {
  std::vector<ServerPtr> taken;
  // The limit is on queries in flight, not on new ones: with a limit of 5 and 3 outstanding, 2 are
  // taken. Servers are gathered first and counted through taken, since they join outstanding_ only
  // when their query starts.
  while (outstanding_.size() + taken.size() < limit && !extra_servers_.empty()) {
    taken.push_back(extra_servers_.front());
    extra_servers_.pop_front();
  }
  for (ServerPtr& s : taken) send_query(std::move(s));
}

void ServermapUpdater::done() {
  // Several queries can find the update complete, and only the first may go on, because done_ must
  // not fire twice.
  if (!running_) return;
  running_ = false;
  const double now = servermap_now();
  status_->set_finished(now);
  status_->timings.total = now - started_;
  status_->set_progress(1.0);
  status_->set_status("Finished");
  status_->set_active(false);
  // The recorded time is when the update began, not when it ended, so the map never claims to be
  // fresher than its oldest answer.
  servermap_->set_last_update(mode_, started_);
  log("servermap: %(summary)s", {{"summary", servermap_->summarize_versions()}},
      util::LogLevel::OPERATIONAL);
  // Fired on a later turn, so the caller's code never runs in the middle of a query. The lambda
  // holds its own handles and does not need the updater to live on.
  util::eventually([done = done_, map = servermap_]() mutable { done.callback(map); });
}

void ServermapUpdater::fatal_error(std::exception_ptr failure) {
  // Logged even after the update has ended, when the outcome can no longer be changed and the log
  // is the only trace of the error.
  log("fatal error", {{"f_value", failure_value(failure)}}, util::LogLevel::WEIRD, "1cNvlw");
  if (!running_) return;
  running_ = false;
  status_->set_active(false);
  util::eventually([done = done_, failure]() mutable { done.errback(failure); });
}

}  // namespace merva::mutable_
