// The client node (`_Client`) and its creation from a node directory.
//
// `create_client(basedir)` reads merva.cfg with the client's rules and
// builds, in this order: the I2P and Tor providers, the connection handlers,
// the main tub (behind the protocol switch unless [storage]force_rpc), the
// introducer clients of the introducer list, the storage broker, the client
// node, the storage plug-ins and the node's storage; then it attaches the
// providers, the introducer clients and the broker as child services.
// Nothing starts until the caller starts the returned node.
//
// The client node's constructor sets up, in this order: the node base (log
// tub, main tub), the statistics provider, the secrets and the node key, the
// key generator, the web API token, the history, the terminator, the
// uploader, the access blacklist, the node maker, the static servers of
// private/servers.yaml, the upload helper, the SFTP server when
// [sftpd]enabled, the exit-trigger timer, and the web gateway when
// [node]web.port is set.
// Child services start in the order they were added and stop in reverse.
//
// Callers: the run command (create_client), the front ends (the operations
// of _Client). Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/client/client.hpp"
#include "node/client/history.hpp"
#include "node/client/key_generator.hpp"
#include "node/client/secret_holder.hpp"
#include "node/client/storage_client.hpp"
#include "node/core/endpoint_config.hpp"
#include "node/core/node.hpp"
#include "node/core/stats.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/crypto/ed25519.hpp"
#include "node/dirnode/blacklist.hpp"
#include "node/dirnode/nodemaker.hpp"
#include "node/immutable/helper.hpp"
#include "node/immutable/uploader.hpp"
#include "node/introducer/client.hpp"
#include "node/node/terminator.hpp"
#include "node/storage/server.hpp"
#include "node/util/connection_status.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/pollmixin.hpp"
#include "node/util/service.hpp"
#include "node/util/value.hpp"

namespace merva::node {

// A storage server as a plug-in offers it: what to announce, and the object
// to register on the main tub.
struct AnnounceableStorageServer {
  Value announcement;
  std::shared_ptr<rpc::Referenceable> storage_server;
};

// A copy of `announceable` whose announcement is the old one updated with
// the entries of `information` (a mapping).
AnnounceableStorageServer _add_to_announcement(const Value& information,
                                               const AnnounceableStorageServer& announceable);

class _Client final : public Node,
                      public IStatsProducer,
                      public immutable::IUploaderClient,
                      public util::PollMixin {
 public:
  static constexpr std::string_view STOREDIR = "storage";
  static constexpr std::string_view NODETYPE = "client";
  static constexpr std::string_view EXIT_TRIGGER_FILE = "exit_trigger";
  static constexpr std::string_view OLDEST_SUPPORTED_VERSION = "1.0.0";
  // An exit trigger untouched for longer than this (seconds) stops the node.
  static constexpr double EXIT_TRIGGER_MAX_AGE = 120;
  static constexpr double EXIT_TRIGGER_INTERVAL = 1.0;
  // Share counts may not exceed what the mutable share headers hold (N is
  // one byte there).
  static constexpr std::uint32_t MAX_SHARES = 255;

  // Configuration errors fail the construction: share counts that are not
  // integers or outside 1 <= needed <= total <= 255 and 1 <= happy <= total
  // (util::UnknownConfigError), a private/servers.yaml that is neither empty
  // nor a YAML mapping, the helper enabled
  // without a listening tub, SFTP enabled without its key files or with an
  // accounts file or host key that cannot be read.
  _Client(util::EventLoop& loop, NodeConfig config, std::unique_ptr<rpc::Tub> main_tub,
          std::shared_ptr<NetworkProvider> i2p_provider,
          std::shared_ptr<NetworkProvider> tor_provider,
          std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients,
          std::shared_ptr<client::StorageFarmBroker> storage_farm_broker);
  ~_Client() override;

  std::string_view nodetype() const override { return NODETYPE; }

  // --- Storage ---
  // Does nothing unless [storage]enabled. Otherwise the tub must listen
  // (std::invalid_argument "config error: storage is enabled, but tub is not
  // listening ('tub.port=' is empty)"); registers the anonymous server and
  // each plug-in server at stable FURLs and has every introducer client
  // publish the "storage" announcement.
  void init_storage(std::vector<AnnounceableStorageServer> announceable_storage_servers);
  // The node's one storage server (child service "storage"), made from the
  // [storage] options on the first call. util::UnknownConfigError for any
  // option value it cannot run with: an unparseable reserved space, boolean,
  // duration or date, an expiration mode other than "age" or "cutoff-date",
  // an expiration mode or cutoff date that is required and missing.
  std::shared_ptr<storage::StorageServer> get_anonymous_storage_server();
  // The storage server's NURLs when it is served over HTTPS, else none.
  const std::optional<std::set<std::string>>& storage_nurls() const { return storage_nurls_; }

  // --- Operations of the front ends ---
  Deferred<std::shared_ptr<IUploadResults>> upload(std::shared_ptr<IUploadable> uploadable);

  // IUploaderClient
  DefaultEncodingParameters get_encoding_parameters() const override { return encoding_params_; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return storage_broker_; }
  std::shared_ptr<client::SecretHolder> get_secret_holder() const override {
    return secret_holder_;
  }
  rpc::Tub* get_tub() const override { return tub(); }

  const std::shared_ptr<client::StorageFarmBroker>& storage_broker() const {
    return storage_broker_;
  }
  const std::shared_ptr<client::History>& get_history() const { return history_; }
  const std::shared_ptr<StatsProvider>& stats_provider() const { return stats_provider_; }
  const std::shared_ptr<Terminator>& terminator() const { return terminator_; }
  const std::shared_ptr<immutable::Uploader>& uploader() const { return uploader_; }
  // The upload helper with [helper]enabled, else null.
  const std::shared_ptr<immutable::Helper>& helper() const { return helper_; }
  const std::shared_ptr<const client::KeyGenerator>& key_generator() const {
    return key_generator_;
  }
  // SDMF_VERSION or MDMF_VERSION, from [client]mutable.format.
  int mutable_file_default() const { return mutable_file_default_; }
  const std::vector<std::shared_ptr<introducer::IntroducerClient>>& introducer_clients() const {
    return introducer_clients_;
  }
  // The web gateway service (child service "webish"), or null without
  // [node]web.port.
  std::shared_ptr<util::Service> get_web_service() const;

  // Makes the web gateway of a client node from [node]web.port. The node
  // program installs it (the gateway's package lies above this one); without
  // one, a configured web port is logged as unavailable.
  using WebServerFactory =
      std::function<std::shared_ptr<util::Service>(_Client& client, const std::string& webport)>;
  static void set_web_server_factory(WebServerFactory factory);

  // Makes the SFTP server from the [sftpd] options (the accounts file made
  // absolute against the node directory, none when unset). The node program
  // installs it, as it installs the web gateway.
  struct SFTPOptions {
    std::optional<std::string> accountfile;
    std::string port;
    std::string host_pubkey_file;
    std::string host_privkey_file;
  };
  using SFTPServerFactory =
      std::function<std::shared_ptr<util::Service>(_Client& client, const SFTPOptions& options)>;
  static void set_sftp_server_factory(SFTPServerFactory factory);

  // --- Nodes of caps, new files and directories (through the node maker) ---
  // The node of the write cap, else of the read cap (NodeMaker::create_from_cap).
  NodePtr create_node_from_uri(std::optional<Bytes> write_uri,
                               std::optional<Bytes> read_uri = std::nullopt,
                               bool deep_immutable = false,
                               std::string_view name = UNKNOWN_CHILD_NAME);
  // A new mutable directory (version none: the default mutable format).
  Deferred<std::shared_ptr<IDirectoryNode>> create_dirnode(
      std::optional<Children> initial_children = std::nullopt,
      std::optional<int> version = std::nullopt,
      std::optional<MutableKeypair> unique_keypair = std::nullopt);
  // A new immutable directory of deeply immutable children.
  Deferred<std::shared_ptr<IDirectoryNode>> create_immutable_dirnode(
      Children children, std::optional<Bytes> convergence = std::nullopt);
  Deferred<std::shared_ptr<IMutableFileNode>> create_mutable_file(
      InitialContents contents = {}, std::optional<int> version = std::nullopt,
      std::optional<MutableKeypair> unique_keypair = std::nullopt);
  const std::shared_ptr<dirnode::NodeMaker>& nodemaker() const { return nodemaker_; }
  const std::shared_ptr<dirnode::Blacklist>& blacklist() const { return blacklist_; }
  // The web resources of the enabled client storage plug-ins, by name.
  std::map<std::string, std::shared_ptr<web::Resource>> get_client_storage_plugin_web_resources()
      const {
    return storage_broker_->get_client_storage_plugin_web_resources(config());
  }

  // IStatsProducer: {"node.uptime": seconds since construction}.
  ValueMap get_stats() const override;

  // private/api_auth_token as it is now, stripped (read on every call).
  Bytes get_auth_token() const;
  // The verifying key string without "pub-": "v0-" and base32.
  std::string get_long_nodeid() const;
  // The base32 of the 20-byte node id.
  std::string get_long_tubid() const;
  const Bytes& get_renewal_secret() const { return secret_holder_->get_renewal_secret(); }
  const Bytes& get_cancel_secret() const { return secret_holder_->get_cancel_secret(); }
  const crypto::ed25519::PublicKey& node_public_key() const { return node_key_->second; }

  // Each introducer client's status, in the order of the introducer list.
  std::vector<util::ConnectionStatus> introducer_connection_statuses() const;
  bool connected_to_introducer() const;

  // Fires once the broker is connected to at least `num_clients` servers
  // (checked every 0.5 s).
  Deferred<void> debug_wait_for_client_connections(std::size_t num_clients);

  // What the exit trigger does when it fires: stop the loop, which stops
  // the node in order. Tests replace it.
  void set_exit_action(std::function<void()> action) { exit_action_ = std::move(action); }

 private:
  void init_secrets();
  void init_client();
  void init_client_storage_broker();
  void init_helper();
  void init_sftp_server();
  void init_exit_trigger();
  void init_web();
  void create_auth_token() const;
  void check_exit_trigger();

  double started_timestamp_;
  DefaultEncodingParameters encoding_params_;
  std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients_;
  std::shared_ptr<client::StorageFarmBroker> storage_broker_;
  std::shared_ptr<StatsProvider> stats_provider_;
  std::shared_ptr<client::SecretHolder> secret_holder_;
  // Set by the constructor (after the statistics provider).
  std::optional<crypto::ed25519::SigningKeypair> node_key_;
  std::shared_ptr<const client::KeyGenerator> key_generator_ =
      std::make_shared<client::KeyGenerator>();
  std::shared_ptr<client::History> history_;
  std::shared_ptr<Terminator> terminator_;
  std::shared_ptr<immutable::Uploader> uploader_;
  std::shared_ptr<immutable::Helper> helper_;
  int mutable_file_default_ = 0;
  std::shared_ptr<dirnode::Blacklist> blacklist_;
  std::shared_ptr<dirnode::NodeMaker> nodemaker_;
  std::optional<std::set<std::string>> storage_nurls_;
  std::function<void()> exit_action_;
};
using Client = _Client;

// --- Creation ---

// Reads <basedir>/merva.cfg with the client's validation ("client.port" is
// the default port-number file).
NodeConfig read_config(std::string_view basedir, std::string_view portnumfile = "client.port",
                       const std::vector<std::string>& generated_files = {});
// The same reader over text in memory.
NodeConfig config_from_string(std::string_view basedir, std::string_view portnumfile,
                              std::string_view config_str);

// [storage]enabled, and that together with [storage]anonymous (both true by
// default).
using client::anonymous_storage_enabled;
using client::storage_enabled;

// One introducer client per entry of the introducer list, in its order,
// each with the announcement sequencer of this configuration.
std::vector<std::shared_ptr<introducer::IntroducerClient>> create_introducer_clients(
    const NodeConfig& config, rpc::Tub& main_tub);

// The storage broker, subscribed to every introducer client. MissingPlugin
// when a client plug-in of [client]storage.plugins is not installed.
std::shared_ptr<client::StorageFarmBroker> create_storage_farm_broker(
    util::EventLoop& loop, const NodeConfig& config, const ConnectionHandlers& handlers,
    const NodeTubOptions& tub_options,
    const std::vector<std::shared_ptr<introducer::IntroducerClient>>& introducer_clients,
    const std::shared_ptr<NetworkProvider>& tor_provider);

// The enabled storage plug-ins' servers, in order of plug-in name.
struct _StoragePlugins {
  std::vector<AnnounceableStorageServer> announceable_storage_servers;

  // [storage]plugins split at "," (empty names dropped, blanks kept); an
  // enabled name without an installed plug-in fails with UnknownConfigError
  // "Storage plugins {...} are enabled but not known on this system.".
  static Deferred<_StoragePlugins> from_config(
      std::function<std::shared_ptr<storage::StorageServer>()> get_anonymous_storage_server,
      const NodeConfig& config);
};

// The client node of `config`, not yet started; any failure of the creation
// is the result's failure.
Deferred<std::shared_ptr<_Client>> create_client_from_config(NodeConfig config);

// Makes `basedir` and private/ (mode 0700, with its README) when missing,
// reads the configuration and continues with create_client_from_config.
Deferred<std::shared_ptr<_Client>> create_client(std::string basedir = ".");

}  // namespace merva::node
