// Uploader service and literal uploads: see uploader.hpp.
#include "node/immutable/uploader.hpp"

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/assisted_uploader.hpp"
#include "node/immutable/chk_uploader.hpp"
#include "node/rpc/schema.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/log.hpp"

namespace merva::immutable {

// Uploads a plaintext source and delivers results that include its read cap. Small files are
// packed into the cap itself by the literal uploader; larger ones are encrypted and go through the
// helper if one is connected, otherwise directly to the storage servers. The service keeps
// `helper_` current: starting it opens the connection, a version check admits the helper, and a
// disconnect or stop clears it. Uploads with the same storage index take turns through
// `uploading_`. Uploading needs a running service whose parent is an IUploaderClient, and the
// source is closed on success and failure alike.
LiteralUploader::LiteralUploader() {
  status_->set_helper(false);
  status_->set_progress(0, 1.0);
  status_->set_active(false);
}

// The size is fetched first because the read demands exactly that many bytes and fails if the
// source ends early. Share maps, extension data and verify cap stay unset in the results, as the
// cap alone holds the contents.
Deferred<std::shared_ptr<UploadResults>> LiteralUploader::start(
    std::shared_ptr<IUploadable> uploadable) {
  const std::uint64_t size = co_await uploadable->get_size();
  status_->set_size(size);
  std::vector<Bytes> pieces = co_await read_this_many_bytes(uploadable, size);
  Bytes data;
  for (const Bytes& p : pieces) append(data, p);
  UploadResultsFields fields;
  fields.file_size = size;
  auto results = std::make_shared<UploadResults>(std::move(fields));
  results->set_uri(LiteralFileURI(std::move(data)).to_string());
  status_->set_status("Finished");
  status_->set_progress(1, 1.0);
  status_->set_progress(2, 1.0);
  status_->set_results(results);
  co_return results;
}

namespace {

constexpr const char* UPLOAD_FACILITY = "merva.upload";

// The record of a helper that has no get_version: it is taken to speak the
// first helper protocol.
Value helper_version_defaults() {
  // The empty map under the protocol key is enough to pass the check in `got_helper`, which only
  // asks whether the key is present.
  return Value(ValueMap{
      {Value(helper_protocol_v1()), Value(ValueMap{})},
      {Value(to_bytes("application-version")), Value(to_bytes("unknown: no get_version()"))}});
}

}  // namespace

Uploader::Uploader(std::optional<std::string> helper_furl,
                   std::shared_ptr<StatsProvider> stats_provider,
                   std::shared_ptr<client::History> history, double server_query_timeout)
    : helper_furl_(std::move(helper_furl)),
      stats_provider_(std::move(stats_provider)),
      history_(std::move(history)),
      server_query_timeout_(server_query_timeout) {
  set_name("uploader");
}

Uploader::~Uploader() {
  if (helper_reconnector_) helper_reconnector_->stopConnecting();
}

void Uploader::start_service() {
  util::MultiService::start_service();
  // Without a helper address, a client parent or a tub, no connection is attempted and `helper_`
  // stays null, so non-literal uploads go direct.
  if (!helper_furl_) return;
  auto* client = dynamic_cast<IUploaderClient*>(parent());
  rpc::Tub* tub = client != nullptr ? client->get_tub() : nullptr;
  if (tub == nullptr) return;
  // The callback captures a raw `this` and can outlive the object, so it tests this weak pointer
  // before touching any member.
  std::weak_ptr<bool> alive = alive_;
  helper_reconnector_ =
      tub->connect_to(*helper_furl_, [this, alive](std::shared_ptr<rpc::RemoteReference> rref) {
        if (alive.expired()) return;
        static_cast<void>(got_helper(std::move(rref)));
      });
}

Deferred<void> Uploader::stop_service() {
  // Reconnecting is stopped before the helper is dropped, so that no fresh connection puts one
  // back.
  if (helper_reconnector_) helper_reconnector_->stopConnecting();
  helper_reconnector_.reset();
  helper_.reset();
  return util::MultiService::stop_service();
}

Deferred<void> Uploader::got_helper(std::shared_ptr<rpc::RemoteReference> helper) {
  // Taken before the first suspension, since the Uploader may be destroyed while the version query
  // is pending.
  std::weak_ptr<bool> alive = alive_;
  util::msg("got helper connection, getting versions", {}, {.facility = UPLOAD_FACILITY});
  Value version;
  try {
    version = co_await rpc::get_version_or_default(helper, helper_version_defaults());
  } catch (...) {
    // The connection went before the helper answered; the reconnector tries again.
    if (!alive.expired()) util::err(std::current_exception(), "Uploader._got_helper");
    co_return;
  }
  // The state may have changed during the wait. Expiry is tested first because `running()` already
  // reads the object.
  if (alive.expired() || !running()) co_return;
  if (!version.is_map() || !version.contains(Value(helper_protocol_v1()))) {
    util::err(std::make_exception_ptr(
                  InsufficientVersionError(to_text(helper_protocol_v1()), std::move(version))),
              "helper is not usable", {}, {.facility = UPLOAD_FACILITY});
    co_return;
  }
  helper_ = helper;
  // Held weakly so that the callback registered on the reference does not keep that same reference
  // alive.
  std::weak_ptr<rpc::RemoteReference> weak = helper;
  helper->notifyOnDisconnect([this, alive, weak] {
    if (alive.expired()) return;
    // Only the current helper is cleared. If a newer connection has already replaced it, a late
    // disconnect notice from the old one changes nothing.
    if (helper_ != nullptr && weak.lock() == helper_) helper_.reset();
  });
}

Deferred<std::shared_ptr<IUploadResults>> Uploader::upload(
    std::shared_ptr<IUploadable> uploadable) {
  std::shared_ptr<IUploadResults> results = co_await upload(std::move(uploadable), nullptr);
  co_return results;
}

Deferred<std::shared_ptr<UploadResults>> Uploader::upload(std::shared_ptr<IUploadable> uploadable,
                                                          util::EventLoop* clock) {
  std::shared_ptr<UploadResults> results;
  try {
    // The pointer is passed on as a copy, not moved, because both exits below still need it for
    // `close`.
    results = co_await upload_inner(uploadable, clock);
  } catch (...) {
    uploadable->close();
    throw;
  }
  uploadable->close();
  co_return results;
}

Deferred<std::shared_ptr<UploadResults>> Uploader::upload_inner(
    std::shared_ptr<IUploadable> uploadable, util::EventLoop* clock) {
  auto* client = dynamic_cast<IUploaderClient*>(parent());
  if (client == nullptr || !running()) {
    throw util::AssertionError("Uploader.upload: the service is not attached to a running client");
  }
  const std::uint64_t size = co_await uploadable->get_size();
  // Must come before the EncryptAnUploadable is built, whose constructor rejects a source without
  // its defaults.
  uploadable->set_default_encoding_parameters(client->get_encoding_parameters());
  // Counted before any data is sent, so the counters include literal uploads and uploads that
  // later fail.
  if (stats_provider_) {
    stats_provider_->count("uploader.files_uploaded", 1);
    stats_provider_->count("uploader.bytes_uploaded", static_cast<std::int64_t>(size));
  }
  // The threshold is inclusive: a file of exactly that size is literal, one byte more is not. This
  // branch returns before the history is reached, so literal uploads are not recorded there.
  if (size <= URI_LIT_SIZE_THRESHOLD) {
    LiteralUploader literal;
    std::shared_ptr<UploadResults> results = co_await literal.start(uploadable);
    co_return results;
  }
  auto encrypted = std::make_shared<EncryptAnUploadable>(uploadable);
  // The road is chosen once: a helper lost during the upload fails it.
  std::shared_ptr<AssistedUploader> assisted;
  std::shared_ptr<CHKUploader> chk;
  std::shared_ptr<UploadStatus> status;
  if (helper_) {
    assisted = std::make_shared<AssistedUploader>(helper_, client->get_storage_broker());
    status = assisted->get_upload_status();
  } else {
    chk = std::make_shared<CHKUploader>(client->get_storage_broker(), client->get_secret_holder(),
                                        clock, server_query_timeout_);
    status = chk->get_upload_status();
  }
  if (history_) history_->add_upload(status);
  // The key pass behind the storage index reports to the upload's status.
  encrypted->set_upload_status(status);
  const Bytes storage_index = co_await encrypted->get_storage_index();
  // From here the index is held, and both exits below must call `end_turn`; a missed one would
  // leave later uploads of the same index waiting forever.
  co_await take_turn(storage_index);
  std::shared_ptr<UploadResults> results;
  try {
    if (assisted) {
      results = co_await assisted->start(encrypted, storage_index);
    } else {
      results = co_await chk->start(encrypted);
    }
  } catch (...) {
    end_turn(storage_index);
    throw;
  }
  end_turn(storage_index);
  // The verify cap supplies the extension hash, share counts and size, but not the key. That comes
  // from the plaintext source, so the read cap is put together here for both roads.
  const Bytes key = co_await uploadable->get_encryption_key();
  auto verifycap = CHKFileVerifierURI::init_from_string(results->get_verifycapstr());
  results->set_uri(CHKFileURI(key, verifycap->uri_extension_hash(), verifycap->needed_shares(),
                              verifycap->total_shares(), verifycap->size())
                       .to_string());
  co_return results;
}

Deferred<void> Uploader::take_turn(const Bytes& storage_index) {
  // The lookup is repeated after every wait, because another waiter may have taken the turn. If A
  // holds it while B and C wait, B resumes first and registers itself, then C finds B's entry and
  // waits again. Nothing suspends between the failed lookup and the `emplace`, so two uploads
  // cannot both get in. `storage_index` is a reference, so the caller must keep it alive across
  // the waits.
  for (auto it = uploading_.find(storage_index); it != uploading_.end();
       it = uploading_.find(storage_index)) {
    // Keeps the observer alive during the wait, as `end_turn` removes its map entry.
    std::shared_ptr<util::OneShotObserverList<>> earlier = it->second;
    co_await earlier->when_fired();
  }
  uploading_.emplace(storage_index, std::make_shared<util::OneShotObserverList<>>());
}

void Uploader::end_turn(const Bytes& storage_index) {
  // The entry is taken out before firing, so a resumed waiter finds the index free. The extracted
  // node keeps the observer alive while it fires, and an index that is not registered is ignored.
  auto turn = uploading_.extract(storage_index);
  // The waiters resume here; the first takes the next turn.
  if (turn) turn.mapped()->fire();
}

}  // namespace merva::immutable
