// The RPC storage server object; see native_storage_server.hpp.
#include "node/client/native_storage_server.hpp"

#include <algorithm>

#include "node/client/storage_adapters.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/rpc/connection_status.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/log.hpp"

namespace merva::client {

using util::LogLevel;

namespace {
// Turns a storage announcement into a server's names, seeds and FURL, and follows the RPC
// connection to that server. The constructor picks a configured plug-in, the anonymous FURL or an
// unsupported placeholder, and this choice decides whether `start_connecting` does anything. A new
// connection counts only after its version has arrived; then the version, the reference and the
// connected flag are set together. Adapters fetch the current reference through a callback, so
// they can be built before any connection exists. Callbacks that may outlive the object test a
// weak pointer first.
constexpr std::string_view NATIVE_SERVER_FACILITY = "merva.storage_broker";

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool is_alnum(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Bytes decode_base32(BytesView text, std::string_view what) {
  // Empty text is refused here, so a missing value cannot become an empty seed or tub id.
  if (text.empty() || !util::could_be_base32_encoded(text)) {
    throw AnnouncementError(std::string(what) + " is not base32 text of " +
                            std::to_string(text.size()) + " characters");
  }
  return util::a2b(text);
}

// The plug-in names an announcement offers, sorted, joined with ", ".
std::string offered_plugins(const Value& ann) {
  std::vector<std::string> names;
  if (const Value* options = ann.find("storage-options"); options && options->is_sequence()) {
    for (const Value& entry : options->items()) {
      // Entries that are not maps or have no text name are skipped, since the result is only shown
      // to people.
      const Value* name = entry.is_map() ? entry.find("name") : nullptr;
      if (name && name->is_text()) names.push_back(name->as_text());
    }
  }
  // Sorting makes the text independent of the announcement's order: "b" and "a" give "a, b".
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string announced_text(const Value* v) {
  if (v == nullptr) return "";
  if (v->is_text()) return v->as_text();
  if (v->is_bytes()) return to_text(v->as_bytes());
  // A value of the wrong type reads like a missing one. Callers that must tell the two apart check
  // the type first; for a FURL, the empty text is then refused by `parse_announcement`.
  return "";
}

}  // namespace

std::optional<std::uint64_t> available_space_from_version(const std::optional<Value>& version) {
  if (!version || !version->is_map()) return std::nullopt;
  const Value* protocol = version->find(Value(storage_protocol_v1()));
  if (protocol == nullptr || !protocol->is_map()) return std::nullopt;
  // Servers send byte-string keys; records made in this process may use text.
  for (const char* key : {"available-space", "maximum-immutable-share-size"}) {
    const Value* v = protocol->find(Value(to_bytes(key)));
    // The text key is tried only when the byte-string key is absent.
    if (v == nullptr) v = protocol->find(Value(key));
    // A value that is not an integer does not end the search. With the defaults below,
    // "available-space" holds no number, so the result is the maximum immutable share size,
    // 4294967295.
    if (v != nullptr && v->is_integer()) return v->as_uint64();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> StorageServerObject::get_available_space() const {
  // Uses the stored version, so the figure is as old as the last version answer.
  return available_space_from_version(get_version());
}

ParsedAnnouncement parse_announcement(BytesView server_id, std::string_view furl,
                                      const Value& ann) {
  ParsedAnnouncement out;
  constexpr std::string_view scheme = "pb://";
  std::size_t i = scheme.size();
  if (furl.substr(0, scheme.size()) == scheme) {
    while (i < furl.size() && (is_alnum(furl[i]) || furl[i] == '_')) ++i;
  }
  if (i == scheme.size() || i >= furl.size() || furl[i] != '@') {
    throw AnnouncementError("not a FURL of the form pb://<tubid>@...");
  }
  std::string tubid_text(furl.substr(scheme.size(), i - scheme.size()));
  // Lowered before decoding, so a tub id written in capitals gives the same bytes.
  std::transform(tubid_text.begin(), tubid_text.end(), tubid_text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.tubid = decode_base32(to_bytes(tubid_text), "the FURL's tub id");
  // Twenty bytes are 160 bits, which is 32 base32 characters of five bits. The "abc" above would
  // therefore fail here at the latest.
  if (out.tubid.size() != 20) {
    throw AnnouncementError("the FURL's tub id is " + std::to_string(out.tubid.size()) +
                            " bytes, not 20");
  }

  // The permutation seed has three sources in falling priority: the announced seed, the key inside
  // the server id, and a hash of the server id.
  if (const Value* seed = ann.is_map() ? ann.find("permutation-seed-base32") : nullptr) {
    // Checked here because `announced_text` would turn a wrong type into empty text and the error
    // would then name the wrong cause.
    if (!seed->is_text() && !seed->is_bytes()) {
      throw AnnouncementError("\"permutation-seed-base32\" is not text");
    }
    out.permutation_seed =
        decode_base32(to_bytes(announced_text(seed)), "\"permutation-seed-base32\"");
  } else if (server_id.size() == 55 &&
             std::string_view(reinterpret_cast<const char*>(server_id.data()), 3) == "v0-" &&
             std::all_of(server_id.begin() + 3, server_id.end(), is_alnum)) {
    // The 55 characters are "v0-" and 52 of base32, enough for a 32-byte key. Text that has this
    // shape but does not decode throws; it does not fall through to the hash.
    out.permutation_seed = decode_base32(server_id.subspan(3), "the server id's key");
  } else {
    util::msg(
        "unable to parse serverid '%(server_id)s as pubkey, hashing it to get permutation-seed, "
        "may not converge with other clients",
        {{"server_id", server_id}},
        {.level = LogLevel::UNUSUAL, .facility = NATIVE_SERVER_FACILITY});
    // The hash depends only on the server id, so the seed stays the same across restarts.
    out.permutation_seed = util::sha256(server_id);
  }

  // Needed for every seed source: an announced seed or the hash would otherwise let an empty id
  // through.
  if (server_id.empty()) throw AnnouncementError("empty server id");
  out.long_description = to_text(server_id);
  // "v0-abcdefghij" becomes "abcdefgh". A shorter id is used whole, as `substr` stops at the end
  // of the text.
  out.short_description = out.long_description.starts_with("v0-")
                              ? out.long_description.substr(3, 8)
                              : out.long_description.substr(0, 8);
  out.nickname = ann.is_map() ? announced_text(ann.find("nickname")) : "";
  return out;
}

Value storage_version_defaults() {
  // Has the nested shape of a real answer, with byte-string keys, so readers such as
  // `available_space_from_version` need no special case. The optional abilities are off, so
  // callers do not rely on something the server never declared.
  return Value(ValueMap{
      {Value(storage_protocol_v1()),
       Value(ValueMap{
           {Value(to_bytes("maximum-immutable-share-size")), Value(std::uint64_t{4294967295})},
           {Value(to_bytes("maximum-mutable-share-size")), Value(std::uint64_t{2000000000})},
           {Value(to_bytes("tolerates-immutable-read-overrun")), Value(false)},
           {Value(to_bytes("delete-mutable-shares-with-zero-length-writev")), Value(false)},
           {Value(to_bytes("available-space")), Value()}})},
      {Value(to_bytes("application-version")), Value(to_bytes("unknown: no get_version()"))}});
}

NativeStorageServer::NativeStorageServer(Bytes server_id, Value ann, TubMaker tub_maker,
                                         std::map<std::string, std::string> handler_overrides,
                                         const NodeConfig* node_config,
                                         const StorageClientConfig& config,
                                         GridManagerVerifier grid_manager_verifier)
    : server_id_(std::move(server_id)),
      announcement_(std::move(ann)),
      tub_maker_(std::move(tub_maker)),
      handler_overrides_(std::move(handler_overrides)),
      grid_manager_verifier_(std::move(grid_manager_verifier)) {
  std::weak_ptr<bool> alive = alive_;
  // Looks the reference up at each call, because none exists yet during construction and a
  // reconnection replaces it. An adapter that outlives this object gets null.
  auto get_rref = [this, alive]() -> std::shared_ptr<rpc::RemoteReference> {
    return alive.expired() ? nullptr : rref_;
  };
  // Takes an announcement that is already parsed, so a parse error throws before any of these
  // fields change. Setting `furl_` is what later lets `start_connecting` connect.
  auto adopt = [&](const ParsedAnnouncement& p, std::string furl) {
    nickname_ = p.nickname;
    permutation_seed_ = p.permutation_seed;
    tubid_ = p.tubid;
    name_ = p.short_description;
    longname_ = p.long_description;
    furl_ = std::move(furl);
  };
  // A configured plug-in that the server offers wins, in announcement order.
  auto plugins = config.get_configured_storage_plugins();
  if (const Value* options = announcement_.find("storage-options");
      options && options->is_sequence()) {
    for (const Value& entry : options->items()) {
      const Value* name = entry.is_map() ? entry.find("name") : nullptr;
      if (!name || !name->is_text()) continue;
      auto plugin = plugins.find(name->as_text());
      if (plugin == plugins.end()) continue;
      // Raised only once a plug-in matches, so a null configuration is fine for servers that use
      // none.
      if (node_config == nullptr)
        throw std::logic_error("storage plug-ins need the node configuration");
      // The plug-in's own FURL supplies the tub id and the address. If it is missing, the empty
      // text makes `parse_announcement` throw.
      std::string furl = announced_text(entry.find("storage-server-FURL"));
      adopt(parse_announcement(server_id_, furl, announcement_), furl);
      storage_server_ = plugin->second->get_storage_client(
          *node_config, entry, [get_rref]() -> std::shared_ptr<IRemoteReference> {
            auto ref = get_rref();
            return ref ? std::make_shared<RpcRemoteReference>(ref) : nullptr;
          });
      // The first match ends the search, and the anonymous FURL is not looked at.
      return;
    }
  }
  if (const Value* furl = announcement_.find("anonymous-storage-FURL")) {
    adopt(parse_announcement(server_id_, announced_text(furl), announcement_),
          announced_text(furl));
    storage_server_ = std::make_shared<_StorageServer>(get_rref);
    return;
  }
  // Nothing this client can use.
  Bytes empty_hash = util::sha256(BytesView());
  // `furl_` and `storage_server_` stay unset on this path, so the object can be listed but never
  // connects or hands out an adapter.
  permutation_seed_ = tubid_ = empty_hash;
  name_ = "<unsupported>";
  longname_ = to_text(server_id_) + ": missing plugin \"" + offered_plugins(announcement_) + "\"";
}

NativeStorageServer::~NativeStorageServer() {
  *alive_ = false;
  // Stops further connection attempts on behalf of an object that is going away.
  if (reconnector_) reconnector_->stopConnecting();
}

bool NativeStorageServer::upload_permitted() const {
  return !grid_manager_verifier_ || grid_manager_verifier_();
}

std::shared_ptr<IStorageServer> NativeStorageServer::get_storage_server() const {
  // Null until the first version answer. A lost connection leaves `rref_` in place, so the adapter
  // is still handed out then.
  return rref_ ? storage_server_ : nullptr;
}

void NativeStorageServer::start_connecting(std::function<void()> trigger_cb) {
  // Stored before connecting, since `got_connection` reads it.
  trigger_ = std::move(trigger_cb);
  if (!furl_) return;  // never connects
  tub_ = tub_maker_(handler_overrides_);
  std::weak_ptr<bool> alive = alive_;
  reconnector_ =
      tub_->connect_to(*furl_, [this, alive](std::shared_ptr<rpc::RemoteReference> rref) {
        if (alive.expired()) return;
        static_cast<void>(got_connection(std::move(rref)));
      });
}

Deferred<void> NativeStorageServer::got_connection(std::shared_ptr<rpc::RemoteReference> rref) {
  std::weak_ptr<bool> alive = alive_;
  util::msg("got connection to %(name)s, getting versions", {{"name", name_}},
            {.facility = NATIVE_SERVER_FACILITY});
  // Queued for a later turn and sent before the version is known, so the trigger may run while
  // `is_connected` is still false. The lambda copies the trigger and does not need this object.
  if (trigger_) util::eventually([trigger = trigger_] { trigger(); });
  Value version;
  // Held until after the lifetime check, because the error report reads `name_`.
  std::exception_ptr failure;
  try {
    version = co_await rpc::get_version_or_default(rref, storage_version_defaults());
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (failure) {
    util::err(failure, "storageclient._got_connection", {{"name", name_}},
              {.facility = NATIVE_SERVER_FACILITY});
    // The reference, version and flag keep their earlier values, so a connection without a usable
    // version is not adopted.
    co_return;
  }
  util::msg("%(name)s provided version info %(version)s",
            {{"name", name_}, {"version", version.repr()}},
            {.level = LogLevel::NOISY, .facility = NATIVE_SERVER_FACILITY});
  version_ = std::move(version);
  rref_ = rref;
  connected_ = true;
  // A strong pointer in the callback would let the reference keep itself alive through its own
  // disconnect list.
  std::weak_ptr<rpc::RemoteReference> weak = rref;
  rref->notifyOnDisconnect([this, alive, weak] {
    if (alive.expired()) return;
    // Only the current reference may clear the flag. If B has replaced A, a late disconnect of A
    // finds a different pointer in `rref_` and is ignored.
    if (weak.lock() == rref_) lost_connection();
  });
  notify_status_changed();
}

void NativeStorageServer::lost_connection() {
  util::msg("lost connection to %(name)s", {{"name", name_}}, {.facility = NATIVE_SERVER_FACILITY});
  // Only the flag falls; the last version stays readable, so the space figure survives a
  // disconnect.
  connected_ = false;
}

util::ConnectionStatus NativeStorageServer::get_connection_status() const {
  std::optional<double> last_received;
  if (rref_) {
    if (auto connection = rref_->connection()) last_received = connection->last_received();
  }
  // Before `start_connecting` there is no tub and so no clock; zero stands in.
  double now = tub_ ? tub_->loop().seconds() : 0;
  return rpc::from_rpc_reconnector(reconnector_.get(), last_received, now);
}

void NativeStorageServer::stop_connecting() {
  if (reconnector_) reconnector_->stopConnecting();
}

void NativeStorageServer::try_to_connect() {
  // Without a FURL, or before `start_connecting`, there is no reconnector and the call does
  // nothing.
  if (reconnector_) reconnector_->reset();
}

Deferred<void> NativeStorageServer::stop_service() {
  // The reconnector stops before the tub does, so that connections closed by the tub do not lead
  // to new attempts.
  stop_connecting();
  if (tub_) tub_->stop();
  return MultiService::stop_service();
}

}  // namespace merva::client
