// The storage broker; see storage_client.hpp.
#include "node/client/storage_client.hpp"

#include <algorithm>

#include "node/core/grid_manager.hpp"
#include "node/util/base32.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/log.hpp"

namespace merva::client {

using util::LogLevel;

namespace {
// Keeps one object per storage server id and decides which servers to offer for a file. Static
// definitions and introducer announcements both go through make_storage_server, which builds an
// HTTPS or an RPC object, and then add_server, which registers it and starts connecting. Status
// changes lead back to check_connected_high_water_mark, which releases those waiting in
// when_connected_enough. Callbacks given to servers and to the introducer hold a weak pointer to
// alive_ and do nothing once it has expired. Static servers belong before use_introducer, because
// an announcement is ignored only when its id is already recorded as static.
constexpr std::string_view BROKER_FACILITY = "merva.storage_broker";

// A missing or non-map value gives an empty map, meaning no overrides. One entry that is not text
// to text rejects the whole definition.
std::map<std::string, std::string> text_map(const Value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->is_map()) return out;
  for (const auto& [key, value] : v->as_map()) {
    if (!key.is_text() || !value.is_text()) {
      throw AnnouncementError("\"connections\" must map hint types to handler names");
    }
    out[key.as_text()] = value.as_text();
  }
  return out;
}

// The force_rpc setting wins over anything announced. Without it, a non-empty list of NURLs
// selects HTTPS, and an empty list counts as none.
bool uses_http(const Value& ann, const NodeConfig* config) {
  if (config != nullptr && config->get_config_bool("client", "force_rpc", false)) return false;
  const Value* nurls = ann.find("anonymous-storage-NURLs");
  return nurls != nullptr && nurls->is_sequence() && nurls->size() > 0;
}
}  // namespace

// Eight base32 characters carry 40 bits, so the short name shows the first five bytes of the id.
std::string StubServer::get_name() const { return get_longname().substr(0, 8); }
std::string StubServer::get_longname() const { return to_text(util::b2a(serverid_)); }

// An empty handler map falls back to tcp handled by "tcp". The loop is the one current at
// construction, and it is later handed to HTTPS servers.
StorageFarmBroker::StorageFarmBroker(bool permute_peers, TubMaker tub_maker,
                                     const NodeConfig* node_config,
                                     StorageClientConfig storage_client_config,
                                     std::map<std::string, std::string> default_connection_handlers,
                                     std::shared_ptr<rpc::HintHandler> tor)
    : loop_(util::EventLoop::current()),
      tub_maker_(std::move(tub_maker)),
      node_config_(node_config),
      storage_client_config_(std::move(storage_client_config)),
      default_connection_handlers_(default_connection_handlers.empty()
                                       ? std::map<std::string, std::string>{{"tcp", "tcp"}}
                                       : std::move(default_connection_handlers)),
      tor_(std::move(tor)) {
  if (!permute_peers) throw std::invalid_argument("StorageFarmBroker: permute_peers must be true");
}

// Only builds the object and hooks up its status observer. Nothing is registered or connected
// until add_server, so a throw from here leaves the broker's server list unchanged.
std::shared_ptr<StorageServerObject> StorageFarmBroker::make_storage_server(
    const Bytes& server_id, const Value& definition) {
  return util::with_action(
      "storage-client:broker:make-storage-server", {{"server_id", server_id}},
      [&](util::Action&) -> std::shared_ptr<StorageServerObject> {
        if (!definition.is_map()) throw AnnouncementError("a server definition must be a mapping");
        const Value* ann = definition.find("ann");
        if (ann == nullptr || !ann->is_map()) {
          throw AnnouncementError("a server definition needs an \"ann\" mapping");
        }
        std::vector<SignedCertificate> certificates;
        if (const Value* certs = ann->find("grid-manager-certificates")) {
          if (!certs->is_sequence()) {
            throw AnnouncementError("\"grid-manager-certificates\" must be a list");
          }
          for (const Value& cert : certs->items()) {
            certificates.push_back(SignedCertificate::from_value(cert));
          }
        }
        // Certificates are checked against the id with "pub-" in front: server "v0-abc" is looked
        // up as "pub-v0-abc".
        GridManagerVerifier verifier =
            create_grid_manager_verifier(storage_client_config_.grid_manager_keys, certificates,
                                         concat({as_bytes_view("pub-"), server_id}));
        std::shared_ptr<StorageServerObject> server;
        if (uses_http(*ann, node_config_)) {
          server = make_http_server(server_id, *ann, verifier);
        } else {
          // "connections" is read from beside "ann", not from inside it. Announcements are wrapped
          // with "ann" alone, so only static definitions can carry handler overrides.
          server = std::make_shared<NativeStorageServer>(
              server_id, *ann, tub_maker_, text_map(definition.find("connections")), node_config_,
              storage_client_config_, verifier);
        }
        std::weak_ptr<bool> alive = alive_;
        server->on_status_changed([this, alive](StorageServerObject&) {
          if (!alive.expired()) check_connected_high_water_mark();
        });
        return server;
      });
}

std::shared_ptr<StorageServerObject> StorageFarmBroker::make_http_server(
    const Bytes& server_id, const Value& ann, GridManagerVerifier verifier) {
  return std::make_shared<HTTPNativeStorageServer>(server_id, ann, default_connection_handlers_,
                                                   loop_, std::move(verifier), tor_);
}

void StorageFarmBroker::add_server(const Bytes& server_id,
                                   std::shared_ptr<StorageServerObject> server) {
  // The server is registered and in servers_ before it starts connecting, so a callback fired
  // during start_connecting already finds it there.
  add_service(server);
  servers_[server_id] = server;
  std::weak_ptr<bool> alive = alive_;
  server->start_connecting([this, alive] {
    if (!alive.expired()) trigger_connections();
  });
}

void StorageFarmBroker::set_static_servers(const Value& servers) {
  util::with_action("storage-client:broker:set-static-servers", {}, [&](util::Action&) {
    if (!servers.is_map()) throw std::invalid_argument("static servers must be a mapping");
    // The pointers refer into servers and are used only during this call. Keys may be text or
    // bytes; they are brought to text and sorted, so servers are always added in order of id.
    std::vector<std::pair<std::string, const Value*>> entries;
    for (const auto& [id, definition] : servers.as_map()) {
      entries.emplace_back(id.is_text() ? id.as_text() : to_text(id.as_bytes()), &definition);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, definition] : entries) {
      Bytes server_id = to_bytes(id);
      std::shared_ptr<StorageServerObject> server;
      try {
        server = make_storage_server(server_id, *definition);
      } catch (...) {
        // Skipped, but never silently: a wrong definition is a configuration fault.
        util::err(std::current_exception(), "ignoring a static server definition that is wrong",
                  {{"server_id", id}}, {.level = LogLevel::WEIRD, .facility = BROKER_FACILITY});
        continue;
      }
      // Recorded only after the object was built, so an id whose static definition was wrong can
      // still be filled by an announcement.
      static_server_ids_.insert(server_id);
      add_server(server_id, std::move(server));
    }
  });
}

void StorageFarmBroker::use_introducer(introducer::IIntroducerClient& introducer_client) {
  std::weak_ptr<bool> alive = alive_;
  introducer_client.subscribe_to("storage", [this, alive](const Bytes& key_s, const Value& ann) {
    if (!alive.expired()) got_announcement(key_s, ann);
  });
}

void StorageFarmBroker::got_announcement(const Bytes& key_s, const Value& ann) {
  // The size test comes first because taking the first three bytes of a shorter key is not
  // allowed.
  if (key_s.size() < 3 || to_text(BytesView(key_s).first(3)) != "v0-") {
    throw std::invalid_argument("storage announcement key does not begin \"v0-\"");
  }
  if (!ann.is_map() || ann.find("service-name") == nullptr ||
      *ann.find("service-name") != Value("storage")) {
    throw std::invalid_argument("not a storage announcement");
  }
  if (static_server_ids_.contains(key_s)) {
    util::msg("ignoring announcement for static server '%(id)s'", {{"id", key_s}},
              {.level = LogLevel::UNUSUAL, .facility = BROKER_FACILITY});
    return;
  }
  auto old = servers_.find(key_s);
  // Repeating the same announcement keeps the existing object and its connection. Any difference
  // in content replaces the object.
  if (old != servers_.end() && old->second->get_announcement() == ann) return;
  // A failure here leaves the old object in place.
  auto server = make_storage_server(key_s, Value(ValueMap{{Value("ann"), ann}}));
  if (old != servers_.end()) {
    // This copy keeps the old object alive after the erase, which also invalidates the iterator.
    // The result of remove_service is not awaited, so the new server is added without waiting for
    // the old one to finish stopping.
    auto previous = old->second;
    servers_.erase(old);
    previous->stop_connecting();
    static_cast<void>(remove_service(*previous));
  }
  add_server(key_s, std::move(server));
}

void StorageFarmBroker::trigger_connections() {
  // Works on a copy, so a change to servers_ during try_to_connect cannot disturb the loop, and
  // the copied pointers keep each server alive.
  auto snapshot = servers_;
  for (auto& [id, server] : snapshot) server->try_to_connect();
}

std::vector<std::shared_ptr<IServer>> StorageFarmBroker::get_servers_for_psi(
    BytesView peer_selection_index, bool for_upload) const {
  const auto& preferred = storage_client_config_.preferred_peers;
  struct Keyed {
    bool not_preferred;
    Bytes digest;
    std::shared_ptr<StorageServerObject> server;
  };
  std::vector<Keyed> keyed;
  for (const auto& [id, server] : servers_) {
    if (!server->is_connected()) continue;
    if (for_upload && !server->upload_permitted()) continue;
    // Preferred peers are matched by their full long name; the short display name does not count.
    bool is_preferred =
        std::find(preferred.begin(), preferred.end(), server->get_longname()) != preferred.end();
    keyed.push_back(
        {!is_preferred,
         util::permute_server_hash(peer_selection_index, server->get_permutation_seed()), server});
  }
  // Preferred servers come first, and each group is ordered by its hash with the selection index,
  // so the order varies from file to file but is repeatable. With digests A 10, B 90 and C 40 and
  // only B preferred, the result is B, A, C.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.not_preferred != b.not_preferred) return !a.not_preferred;
    return a.digest < b.digest;  // unsigned bytes
  });
  std::vector<std::shared_ptr<IServer>> out;
  for (auto& k : keyed) out.push_back(std::move(k.server));
  return out;
}

ServerSet StorageFarmBroker::get_connected_servers() const {
  ServerSet out;
  for (const auto& [id, server] : servers_) {
    if (server->is_connected()) out.insert(server);
  }
  return out;
}

ServerSet StorageFarmBroker::get_known_servers() const {
  ServerSet out;
  for (const auto& [id, server] : servers_) out.insert(server);
  return out;
}

std::set<Bytes> StorageFarmBroker::get_all_serverids() const {
  std::set<Bytes> out;
  for (const auto& [id, server] : servers_) out.insert(id);
  return out;
}

std::optional<std::string> StorageFarmBroker::get_nickname_for_serverid(BytesView serverid) const {
  auto found = servers_.find(Bytes(serverid.begin(), serverid.end()));
  if (found == servers_.end()) return std::nullopt;
  return found->second->get_nickname();
}

std::shared_ptr<StorageServerObject> StorageFarmBroker::server(BytesView serverid) const {
  auto found = servers_.find(Bytes(serverid.begin(), serverid.end()));
  return found == servers_.end() ? nullptr : found->second;
}

// Tries the exact server id, then the tub id of the RPC servers, and finally makes a stub, so the
// result is never null. HTTPS servers fail the cast and are not matched by tub id.
std::shared_ptr<IDisplayableServer> StorageFarmBroker::get_stub_server(BytesView serverid) const {
  if (auto known = server(serverid)) return known;
  for (const auto& [id, server] : servers_) {
    auto native = std::dynamic_pointer_cast<NativeStorageServer>(server);
    if (native && equal(native->get_tubid(), serverid)) return native;
  }
  return std::make_shared<StubServer>(Bytes(serverid.begin(), serverid.end()));
}

Deferred<void> StorageFarmBroker::when_connected_enough(std::size_t threshold) {
  Deferred<void> d;
  // The listener is stored before the check, so a threshold that is already met, including 0, is
  // released by this same call.
  threshold_listeners_.emplace_back(threshold, d);
  check_connected_high_water_mark();
  return d;
}

void StorageFarmBroker::check_connected_high_water_mark() {
  // The mark only rises. After three servers were connected and one is lost it stays at 3, so a
  // later wait for three is released although two remain.
  connected_high_water_mark_ = std::max(connected_high_water_mark_, get_connected_servers().size());
  std::vector<std::pair<std::size_t, Deferred<void>>> remaining;
  for (auto& [threshold, d] : threshold_listeners_) {
    if (threshold <= connected_high_water_mark_) {
      // Firing through eventually defers the listener's code until after this loop. Run directly,
      // it could call when_connected_enough and change the list being walked, or add an entry that
      // the assignment below would discard.
      util::eventually([listener = d]() mutable { listener.callback(); });
    } else {
      remaining.emplace_back(threshold, d);
    }
  }
  threshold_listeners_ = std::move(remaining);
}

std::map<std::string, std::shared_ptr<web::Resource>>
StorageFarmBroker::get_client_storage_plugin_web_resources(const NodeConfig& config) const {
  std::map<std::string, std::shared_ptr<web::Resource>> resources;
  // Resources are keyed by the configured plug-in name and requested again on each call; the
  // broker keeps none of them.
  for (const auto& [name, plugin] : storage_client_config_.get_configured_storage_plugins()) {
    resources.emplace(name, plugin->get_client_resource(config));
  }
  return resources;
}

}  // namespace merva::client
