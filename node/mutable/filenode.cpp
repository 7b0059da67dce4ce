// The mutable file node. See filenode.hpp.
#include "node/mutable/filenode.hpp"

#include <set>
#include <stdexcept>

#include "node/client/server_object.hpp"
#include "node/core/errors.hpp"
#include "node/core/uri.hpp"
#include "node/mutable/checker.hpp"
#include "node/mutable/common.hpp"
#include "node/mutable/publish.hpp"
#include "node/mutable/repairer.hpp"
#include "node/mutable/retrieve.hpp"
#include "node/mutable/servermap_updater.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/mutable/version.hpp"
#include "node/util/consumer.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/hashutil.hpp"

namespace merva::mutable_ {

namespace {

constexpr std::size_t SEED_SIZE = 20;

// Passes a seed through once its length is right, so that a seed of another size is refused and
// not hashed into a secret. `what` names the seed in the error: a 32-byte one gives "lease seed is
// 32 bytes, not 20".
Bytes checked_seed(Bytes seed, const IServer& server, std::string_view what) {
  if (seed.size() != SEED_SIZE) {
    throw BadServerSeedError("server " + server.get_name() + ": " + std::string(what) + " is " +
                             std::to_string(seed.size()) + " bytes, not 20");
  }
  return seed;
}

}  // namespace

// A new node has no cap or keys yet: init_from_cap or create_with_keys must follow before it can
// be used. k and N start from the default encoding.
MutableFileNode::MutableFileNode(std::shared_ptr<IStorageBroker> storage_broker,
                                 std::shared_ptr<client::SecretHolder> secret_holder,
                                 DefaultEncoding default_encoding_parameters,
                                 std::shared_ptr<client::History> history)
    : storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      default_encoding_(default_encoding_parameters),
      required_shares_(default_encoding_parameters.k),
      total_shares_(default_encoding_parameters.n),
      history_(std::move(history)) {}

// Derives the node's identity from a cap. The format, write key and signing key are cleared first,
// so nothing of an earlier cap's write access remains; only the two writeable kinds set
// `writekey_` again. A cap of another kind leaves `format_` empty. The node must already be owned
// by a shared_ptr, or shared_from_this() throws.
std::shared_ptr<MutableFileNode> MutableFileNode::init_from_cap(
    std::shared_ptr<const IURI> filecap) {
  cap_ = std::move(filecap);
  format_.reset();
  writekey_.reset();
  privkey_.reset();
  // Generic so that one body serves four cap classes; what they share is the read key, storage
  // index and fingerprint.
  auto take = [this](const auto& cap, int format) {
    format_ = format;
    readkey_ = cap.readkey();
    storage_index_ = cap.storage_index();
    fingerprint_ = cap.fingerprint();
  };
  if (const auto* w = dynamic_cast<const WriteableMDMFFileURI*>(cap_.get())) {
    take(*w, MDMF_VERSION);
    writekey_ = w->writekey();
  } else if (const auto* w = dynamic_cast<const WriteableSSKFileURI*>(cap_.get())) {
    take(*w, SDMF_VERSION);
    writekey_ = w->writekey();
  } else if (const auto* r = dynamic_cast<const ReadonlyMDMFFileURI*>(cap_.get())) {
    take(*r, MDMF_VERSION);
  } else if (const auto* r = dynamic_cast<const ReadonlySSKFileURI*>(cap_.get())) {
    take(*r, SDMF_VERSION);
  }
  return shared_from_this();
}

// Wraps ready contents in a maker that ignores the node, so both forms of creation run through the
// same steps.
Deferred<void> MutableFileNode::create_with_keys(
    std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey> keypair,
    std::shared_ptr<IMutableUploadable> contents, int version) {
  ContentsMaker given = [contents](std::shared_ptr<MutableFileNode>) { return succeed(contents); };
  return create_with_keys(std::move(keypair), std::move(given), version);
}

// Creates the file in a fixed order: derive the keys, build the write cap from them, ask for the
// contents, publish. The publish needs the cap and both RSA keys in place, and nothing is sent
// before it.
Deferred<void> MutableFileNode::create_with_keys(
    std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey> keypair, ContentsMaker make_contents,
    int version) {
  // Held for the whole coroutine, whose frame has only a raw `this`; the other coroutines of this
  // class do the same.
  auto self = shared_from_this();
  // Both keys are copied out here because the pair itself is moved into the pool call below.
  const crypto::rsa::PublicKey pubkey = keypair.first;
  const crypto::rsa::PrivateKey privkey = keypair.second;
  // DER encoding, hashing and encryption run on a pool thread. The lambda captures nothing of the
  // node, so the members are written only back here, after the await.
  MutableKeys keys = co_await util::defer_to_thread(
      [](std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey> pair) {
        return derive_mutable_keys(pair);
      },
      std::move(keypair));
  encprivkey_ = keys.encprivkey;
  if (version == MDMF_VERSION) {
    init_from_cap(std::make_shared<WriteableMDMFFileURI>(keys.writekey, keys.fingerprint));
  } else {
    init_from_cap(std::make_shared<WriteableSSKFileURI>(keys.writekey, keys.fingerprint));
  }
  // Must come after init_from_cap, which clears `privkey_`. publish_now refuses to run while
  // `pubkey_` is empty.
  pubkey_ = pubkey;
  privkey_ = privkey;
  // The maker gets the node once its cap and keys are set, so the first contents may depend on
  // them.
  Deferred<std::shared_ptr<IMutableUploadable>> made = make_contents(self);
  std::shared_ptr<IMutableUploadable> contents = co_await std::move(made);
  // A maker may yield null, which creates an empty file.
  if (!contents) contents = std::make_shared<MutableData>(Bytes{});
  // The null map tells Publish that there is no earlier state to build on. This calls publish_now
  // directly and does not queue on `serializer_`.
  Deferred<std::shared_ptr<IPublishStatus>> published = publish_now(std::move(contents), nullptr);
  co_await std::move(published);
}

// The secret depends on both the file's write key and the server's seed, so each server gets a
// different one. Throws for a read-only node, for a server that is not a StorageServerObject, and
// for a seed of the wrong length.
Bytes MutableFileNode::get_write_enabler(const IServer& server) const {
  if (!writekey_) throw std::logic_error("a write enabler needs the file's write key");
  const auto* object = dynamic_cast<const client::StorageServerObject*>(&server);
  if (object == nullptr) {
    throw BadServerSeedError("server " + server.get_name() + " has no write-enabler seed");
  }
  return util::ssk_write_enabler_hash(
      *writekey_, checked_seed(object->get_rpc_write_enabler_seed(), server, "write-enabler seed"));
}

// Derived in two steps: the client's secret with the storage index gives a per-file secret, and
// that with the server's lease seed gives the one for this server. No write key is involved, so a
// read-only node can compute it too.
Bytes MutableFileNode::get_renewal_secret(const IServer& server) const {
  const Bytes file =
      util::file_renewal_secret_hash(secret_holder_->get_renewal_secret(), storage_index_);
  return util::bucket_renewal_secret_hash(
      file, checked_seed(server.get_lease_seed(), server, "lease seed"));
}

// Same two steps as the renewal secret, but from the client's cancel secret and with the cancel
// hashes, so the two secrets differ for the same file and server.
Bytes MutableFileNode::get_cancel_secret(const IServer& server) const {
  const Bytes file =
      util::file_cancel_secret_hash(secret_holder_->get_cancel_secret(), storage_index_);
  return util::bucket_cancel_secret_hash(
      file, checked_seed(server.get_lease_seed(), server, "lease seed"));
}

// --- Caps ----------------------------------------------------------------------------

std::shared_ptr<const ParsedURI> MutableFileNode::get_readcap() const {
  return cap_ ? cap_->get_readonly() : nullptr;
}

// Repair writes shares, so the cap for it is the node's own write cap, and there is none for a
// read-only node.
std::shared_ptr<const IURI> MutableFileNode::get_repair_cap() const {
  return is_readonly() ? nullptr : cap_;
}

std::shared_ptr<const IVerifierURI> MutableFileNode::get_verify_cap() const {
  return cap_ ? cap_->get_verify_cap() : nullptr;
}

std::optional<Bytes> MutableFileNode::get_uri() const {
  if (!cap_) return std::nullopt;
  return cap_->to_string();
}

// Empty for a read-only node, where get_uri() would still return the read cap.
std::optional<Bytes> MutableFileNode::get_write_uri() const {
  if (is_readonly()) return std::nullopt;
  return get_uri();
}

std::optional<Bytes> MutableFileNode::get_readonly_uri() const {
  if (!cap_) return std::nullopt;
  return cap_->get_readonly()->to_string();
}

// A writeable node is not changed: a second node is built on the same broker, secrets and history
// and given the read-only cap, so it holds no write key or signing key.
std::shared_ptr<MutableFileNode> MutableFileNode::get_readonly() {
  if (is_readonly()) return shared_from_this();
  auto node = std::make_shared<MutableFileNode>(storage_broker_, secret_holder_, default_encoding_,
                                                history_);
  return node->init_from_cap(cap_->get_readonly());
}

// --- Maps and versions ----------------------------------------------------------------

Deferred<std::shared_ptr<ServerMap>> MutableFileNode::fresh_servermap(std::string mode) {
  auto self = shared_from_this();
  auto map = std::make_shared<ServerMap>();
  auto updater = std::make_shared<ServermapUpdater>(self, storage_broker_,
                                                    std::make_shared<Monitor>(), map, mode);
  if (history_) history_->notify_mapupdate(updater->get_status());
  co_await updater->update();
  // Fills in the size only while it is unknown or 0, so a size recorded by a read or a write is
  // not replaced by what this map happens to see.
  if (!most_recent_size_ || *most_recent_size_ == 0) {
    if (auto best = map->best_recoverable_version()) most_recent_size_ = best->datalen;
  }
  co_return map;
}

// The queued form, for callers outside. Jobs already running on `serializer_` call fresh_servermap
// directly, so that a job does not wait for another one queued behind it.
Deferred<std::shared_ptr<ServerMap>> MutableFileNode::get_servermap(std::string mode) {
  auto self = shared_from_this();
  return serializer_.run<std::shared_ptr<ServerMap>>(
      [self, mode] { return self->fresh_servermap(mode); });
}

// Settles which map and version an operation works on. The map returned may be a new one, so
// callers must go on with the returned pair and not with the map they passed in.
Deferred<std::pair<std::shared_ptr<ServerMap>, VersionInfo>> MutableFileNode::find_version(
    std::shared_ptr<ServerMap> servermap, std::optional<VersionInfo> version, std::string mode) {
  auto self = shared_from_this();
  // A read of a version the caller chose from its own map (a check's or a
  // repair's) uses that map whatever its mode: a fresh read-mode map stops
  // asking once some version is recoverable, and may hold too few shares of
  // this one (a competing version of the same sequence number, say).
  const bool chosen_from_map = mode == MODE_READ && servermap && version &&
                               servermap->recoverable_versions().contains(*version);
  // A map made in another mode is replaced, as it may have asked too few servers: a MODE_READ map
  // passed in for a write leads to a fresh MODE_WRITE one. A MODE_CHECK map passed to a read stays
  // if it holds the chosen version as recoverable.
  if (!servermap || (servermap->get_last_update().first != mode && !chosen_from_map)) {
    Deferred<std::shared_ptr<ServerMap>> fresh = fresh_servermap(mode);
    servermap = co_await std::move(fresh);
  }
  // A version asked for by name is not swapped for another: if the map cannot recover it, the call
  // fails with UnrecoverableFileError even when other versions are recoverable. Only a caller that
  // names none gets the best one.
  if (version) {
    if (!servermap->recoverable_versions().contains(*version)) version.reset();
  } else {
    version = servermap->best_recoverable_version();
  }
  if (!version) throw UnrecoverableFileError("no recoverable versions");
  co_return std::make_pair(servermap, *version);
}

// The version object is given no write key here, even when the node has one; get_mutable_version
// is the way to a writeable one.
Deferred<std::shared_ptr<MutableFileVersion>> MutableFileNode::get_readable_version(
    std::shared_ptr<ServerMap> servermap, std::optional<VersionInfo> version) {
  auto self = shared_from_this();
  Deferred<std::pair<std::shared_ptr<ServerMap>, VersionInfo>> finding =
      find_version(std::move(servermap), std::move(version), std::string(MODE_READ));
  auto [map, found] = co_await std::move(finding);
  auto v = std::make_shared<MutableFileVersion>(self, map, found, std::nullopt);
  v->set_downloader_hints(downloader_hints_);
  co_return v;
}

// On a read-only node this falls back to a readable version and does not fail, so holding the
// result does not prove that the file can be written.
Deferred<std::shared_ptr<MutableFileVersion>> MutableFileNode::get_mutable_version(
    std::shared_ptr<ServerMap> servermap, std::optional<VersionInfo> version) {
  auto self = shared_from_this();
  if (is_readonly()) {
    Deferred<std::shared_ptr<MutableFileVersion>> readable =
        get_readable_version(std::move(servermap), version);
    co_return co_await std::move(readable);
  }
  Deferred<std::pair<std::shared_ptr<ServerMap>, VersionInfo>> finding =
      find_version(std::move(servermap), std::move(version), std::string(MODE_WRITE));
  auto [map, found] = co_await std::move(finding);
  auto v = std::make_shared<MutableFileVersion>(self, map, found, writekey_);
  v->set_downloader_hints(downloader_hints_);
  co_return v;
}

Deferred<std::shared_ptr<IReadable>> MutableFileNode::get_best_readable_version() {
  auto self = shared_from_this();
  co_return co_await get_readable_version();
}

Deferred<std::shared_ptr<IMutableFileVersion>> MutableFileNode::get_best_mutable_version() {
  auto self = shared_from_this();
  co_return co_await get_mutable_version();
}

// Replaces the recorded size each time, unlike fresh_servermap, because the best version has just
// been looked up.
Deferred<std::optional<std::uint64_t>> MutableFileNode::get_current_size() {
  auto self = shared_from_this();
  const std::uint64_t size = co_await get_size_of_best_version();
  most_recent_size_ = size;
  co_return size;
}

Deferred<std::uint64_t> MutableFileNode::get_size_of_best_version() {
  auto self = shared_from_this();
  auto version = co_await get_readable_version();
  co_return *version->get_size();
}

Deferred<Bytes> MutableFileNode::download_version(std::shared_ptr<ServerMap> servermap,
                                                  const VersionInfo& version) {
  return download_version(std::move(servermap), version, false);
}

// Reads exactly the version given, or fails; older or newer ones are not tried. `fetch_privkey` is
// handed on to the download.
Deferred<Bytes> MutableFileNode::download_version(std::shared_ptr<ServerMap> servermap,
                                                  const VersionInfo& version, bool fetch_privkey) {
  auto self = shared_from_this();
  Deferred<std::shared_ptr<MutableFileVersion>> finding =
      get_readable_version(std::move(servermap), version);
  auto v = co_await std::move(finding);
  co_return co_await v->download_to_data(fetch_privkey);
}

// Tries the recoverable versions from newest to oldest until one can be read whole, and returns
// which one it was along with the data, as the caller cannot assume it got the newest. Only
// NotEnoughSharesError leads on to the next version; other failures end the call.
Deferred<std::pair<VersionInfo, Bytes>> MutableFileNode::download_newest_readable(
    std::shared_ptr<ServerMap> servermap, bool fetch_privkey) {
  auto self = shared_from_this();
  // A version is tried once at most, even if the map still calls it recoverable after its failure;
  // without this set the loop could pick it again and again.
  std::set<VersionInfo> tried;
  std::exception_ptr last_failure;
  while (true) {
    // A failed read marks its bad shares in the map, so what is recoverable
    // is asked again each time.
    std::optional<VersionInfo> version;
    // With versions 3, 4 and 5 recoverable the first round reads 5; if that runs out of shares,
    // the next scan passes over it and settles on 4.
    for (const VersionInfo& v : servermap->recoverable_versions()) {
      if (!tried.contains(v)) version = v;  // ascending: the last untried is the newest
    }
    if (!version) break;
    tried.insert(*version);
    // A new consumer for each attempt, so bytes from a version that failed midway do not end up in
    // front of the next one's.
    auto consumer = std::make_shared<util::MemoryConsumer>();
    auto r = std::make_shared<Retrieve>(self, storage_broker_, servermap, *version, fetch_privkey);
    if (history_) history_->notify_retrieve(r->get_status(), version->datalen);
    try {
      Deferred<std::shared_ptr<IConsumer>> reading = r->download(consumer, 0, std::nullopt);
      co_await std::move(reading);
      co_return std::make_pair(*version, consumer->joined());
    } catch (const NotEnoughSharesError&) {
      last_failure = std::current_exception();
    }
  }
  // If something was tried, the caller sees the last attempt's NotEnoughSharesError, which
  // download_best_version reacts to. UnrecoverableFileError means that the map had nothing to try.
  if (last_failure) std::rethrow_exception(last_failure);
  throw UnrecoverableFileError("no recoverable versions");
}

// Reads through a read-mode map and, if that ends in NotEnoughSharesError, once more through a new
// map. The whole read is one job on `serializer_`, so both attempts belong to the same turn.
Deferred<Bytes> MutableFileNode::download_best_version() {
  auto self = shared_from_this();
  return serializer_.run<Bytes>([self]() -> Deferred<Bytes> {
    // The handler is empty on purpose: co_await is not allowed inside a catch block, so the second
    // attempt stands after it. UnrecoverableFileError is not caught and gives no second attempt.
    try {
      Deferred<std::shared_ptr<ServerMap>> mapping = self->fresh_servermap(std::string(MODE_READ));
      auto map = co_await std::move(mapping);
      Deferred<std::pair<VersionInfo, Bytes>> reading = self->download_newest_readable(map, false);
      auto [version, data] = co_await std::move(reading);
      self->most_recent_size_ = version.datalen;
      co_return std::move(data);
    } catch (const NotEnoughSharesError&) {
    }
    // Once more, through a write-mode map (read mode for a read-only node).
    Deferred<std::shared_ptr<ServerMap>> mapping =
        self->fresh_servermap(std::string(self->is_readonly() ? MODE_READ : MODE_WRITE));
    // This attempt has no handler, so its failure is the caller's.
    auto map = co_await std::move(mapping);
    Deferred<std::pair<VersionInfo, Bytes>> reading = self->download_newest_readable(map, false);
    auto [version, data] = co_await std::move(reading);
    self->most_recent_size_ = version.datalen;
    co_return std::move(data);
  });
}

// --- Writes ----------------------------------------------------------------------------

Deferred<std::shared_ptr<IPublishStatus>> MutableFileNode::overwrite(
    std::shared_ptr<IMutableUploadable> new_contents) {
  auto self = shared_from_this();
  return serializer_.run<std::shared_ptr<IPublishStatus>>(
      [self, new_contents]() -> Deferred<std::shared_ptr<IPublishStatus>> {
        // Looked up inside the job, so the write starts from a map and version found when its turn
        // comes, not when overwrite() was called.
        auto v = co_await self->get_mutable_version();
        // Asked before the write, while the contents are still unused, but recorded only after it
        // has succeeded; a failed overwrite leaves the old size in place.
        const std::uint64_t size = co_await new_contents->get_size();
        Deferred<std::shared_ptr<IPublishStatus>> written = v->overwrite(new_contents);
        auto status = co_await std::move(written);
        self->most_recent_size_ = size;
        co_return status;
      });
}

Deferred<std::shared_ptr<IPublishStatus>> MutableFileNode::upload(
    std::shared_ptr<IMutableUploadable> new_contents, std::shared_ptr<ServerMap> servermap) {
  // Unlike overwrite(), this looks up no version: it publishes on the map the caller supplies.
  auto self = shared_from_this();
  return serializer_.run<std::shared_ptr<IPublishStatus>>(
      [self, new_contents, servermap] { return self->publish_now(new_contents, servermap); });
}

// The unqueued publish that upload() and create_with_keys() share. The caller must see to it that
// no other operation of this node runs beside it.
Deferred<std::shared_ptr<IPublishStatus>> MutableFileNode::publish_now(
    std::shared_ptr<IMutableUploadable> new_contents, std::shared_ptr<ServerMap> servermap) {
  auto self = shared_from_this();
  // Creation sets the verification key itself; a node made from a cap starts without one, and the
  // message names what has to run first.
  if (!pubkey_) throw std::logic_error("update_servermap must be called before publish");
  auto p = std::make_shared<Publish>(self, storage_broker_, std::move(servermap));
  const std::uint64_t size = co_await new_contents->get_size();
  if (history_) history_->notify_publish(p->get_status(), size);
  Deferred<PublishResult> published = p->publish(std::move(new_contents));
  co_await std::move(published);
  most_recent_size_ = size;
  co_return p->get_status();
}

Deferred<std::shared_ptr<IPublishStatus>> MutableFileNode::modify(Modifier modifier) {
  return modify(std::move(modifier), default_backoffer());
}

// The lookup and the modify are one job, so this node's other queued operations do not come
// between reading the old contents and writing the new. The backoffer is handed on to the version
// object, which does the work.
Deferred<std::shared_ptr<IPublishStatus>> MutableFileNode::modify(Modifier modifier,
                                                                  Backoffer backoffer) {
  auto self = shared_from_this();
  return serializer_.run<std::shared_ptr<IPublishStatus>>(
      [self, modifier, backoffer]() -> Deferred<std::shared_ptr<IPublishStatus>> {
        auto v = co_await self->get_mutable_version();
        Deferred<std::shared_ptr<IPublishStatus>> modified = v->modify(modifier, backoffer);
        co_return co_await std::move(modified);
      });
}

// --- Checking and repair --------------------------------------------------------------

Deferred<std::shared_ptr<const ICheckResults>> MutableFileNode::check(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  // No mode is given, so the checker uses its default, MODE_CHECK.
  auto checker = std::make_shared<MutableChecker>(shared_from_this(), storage_broker_, history_,
                                                  std::move(monitor));
  // The then() only changes the result type: a Deferred of the concrete record does not convert to
  // one of the interface, though the pointer inside it does. The capture also holds the checker
  // until the result is there.
  return checker->check(verify, add_lease)
      .then(
          [checker](std::shared_ptr<const CheckResults> r) -> std::shared_ptr<const ICheckResults> {
            return r;
          });
}

Deferred<std::shared_ptr<const ICheckAndRepairResults>> MutableFileNode::check_and_repair(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  // Uses the same conversion as check(). The inner class chooses the mode itself and decides
  // whether a repair takes place.
  auto c = std::make_shared<MutableCheckAndRepairer>(shared_from_this(), storage_broker_, history_,
                                                     std::move(monitor));
  return c->check(verify, add_lease)
      .then([c](std::shared_ptr<const CheckAndRepairResults> r)
                -> std::shared_ptr<const ICheckAndRepairResults> { return r; });
}

Deferred<std::shared_ptr<RepairResults>> MutableFileNode::repair(
    std::shared_ptr<const ICheckResults> check_results, bool force,
    std::shared_ptr<IMonitor> monitor) {
  // The repairer takes its facts from `check_results`, so these should come from a recent check of
  // this same file.
  auto repairer = std::make_shared<Repairer>(shared_from_this(), std::move(check_results),
                                             storage_broker_, history_, std::move(monitor));
  return repairer->start(force);
}

}  // namespace merva::mutable_
