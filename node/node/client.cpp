// The running client node; see client.hpp.
#include "node/node/client.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

#include "node/core/interfaces.hpp"
#include "node/core/unknown.hpp"
#include "node/storage/http_common.hpp"
#include "node/util/abbreviate.hpp"
#include "node/util/base32.hpp"
#include "node/util/configutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"
#include "node/util/time_format.hpp"
#include "node/util/timer_service.hpp"
#include "node/util/yamlutil.hpp"

namespace merva::node {

namespace ed = crypto::ed25519;

namespace {

// Name of the token file among the node's private files. create_auth_token writes it and
// get_auth_token reads it, so both must go through this constant.
constexpr std::string_view API_AUTH_TOKEN_FILE = "api_auth_token";
constexpr std::string_view SERVERS_YAML = "servers.yaml";

// [section]option as a decimal integer, or `default_value` when unset.
std::int64_t get_config_int(const NodeConfig& config, std::string_view section,
                            std::string_view option, std::int64_t default_value) {
  // An unset option and an empty one differ: unset gives `default_value`, while "shares.total ="
  // with nothing after it is an error.
  std::optional<std::string> text = config.get_config_or_none(section, option);
  if (!text) return default_value;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  // std::from_chars skips no blanks and takes no leading "+", and it stops at the first character
  // that is not part of the number. Comparing `ptr` with `end` is what refuses trailing text: for
  // "10x" the value is 10 but `ptr` stands at "x". A number too big for 64 bits is refused through
  // `ec`.
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc() || ptr != end) {
    throw std::invalid_argument("config error: [" + std::string(section) + "]" +
                                std::string(option) + "= is not an integer: '" + *text + "'");
  }
  return value;
}

// The caller evaluates the condition and passes the result as `ok`; `option` and `value` serve
// just to name the culprit in the message.
void check_share_count(bool ok, std::string_view option, std::int64_t value) {
  if (!ok) {
    throw util::UnknownConfigError("config error: [client]" + std::string(option) + "=" +
                                   std::to_string(value) +
                                   " is out of range: the share counts must satisfy 1 <= "
                                   "shares.needed <= shares.total <= 255 and 1 <= shares.happy "
                                   "<= shares.total");
  }
}

// [storage]option parsed by `parse`; a value it refuses, or a required one
// that is missing, is a configuration error naming the option.
template <class Parse>
auto storage_option(std::string_view option, Parse parse) {
  // Parsers throw different exception types; this funnels them into UnknownConfigError, so callers
  // have one type to expect. The handler order matters: a missing entry keeps its own message, and
  // other failures get the option name put in front.
  try {
    return parse();
  } catch (const MissingConfigEntry& e) {
    throw util::UnknownConfigError(e.what());
  } catch (const std::exception& e) {
    throw util::UnknownConfigError("config error: [storage]" + std::string(option) + "= " +
                                   e.what());
  }
}

// Seconds since the epoch of the file's last change; none when it is gone.
std::optional<double> wall_clock_mtime(const std::string& path) {
  // The modification time comes in nanoseconds and is scaled to seconds, so that it can be
  // compared with wall_clock_now: 1,500,000,000 ns becomes 1.5.
  util::PathInfo info = util::get_pathinfo(path);
  if (!info.exists) return std::nullopt;
  return static_cast<double>(info.mtime_ns) / 1e9;
}

// Reads the system's real-time clock and not the loop's, because the result is compared with file
// times.
double wall_clock_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

AnnounceableStorageServer _add_to_announcement(const Value& information,
                                               const AnnounceableStorageServer& announceable) {
  // Works on a copy, so the caller's announcement stays as it was. The copy still shares the same
  // `storage_server` object through its shared_ptr.
  AnnounceableStorageServer updated = announceable;
  // An announcement that is not a mapping is dropped and replaced by an empty one, since the
  // entries below need a mapping to go into.
  if (!updated.announcement.is_map()) updated.announcement = Value(ValueMap{});
  for (const auto& [key, value] : information.as_map()) {
    // On a key present in both, the entry from `information` wins.
    updated.announcement.as_map().insert_or_assign(key, value);
  }
  return updated;
}

// --- Construction ---------------------------------------------------------------

_Client::_Client(util::EventLoop& loop, NodeConfig config, std::unique_ptr<rpc::Tub> main_tub,
                 std::shared_ptr<NetworkProvider> i2p_provider,
                 std::shared_ptr<NetworkProvider> tor_provider,
                 std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients,
                 std::shared_ptr<client::StorageFarmBroker> storage_farm_broker)
    : Node(loop, std::move(config), std::move(main_tub), std::move(i2p_provider),
           std::move(tor_provider)),
      started_timestamp_(loop.seconds()),
      introducer_clients_(std::move(introducer_clients)),
      storage_broker_(std::move(storage_farm_broker)),
      exit_action_([&loop] { loop.stop(); }) {
  util::framework_log().set_source("Client");
  // The statistics provider comes before the init steps because init_client hands it to the
  // history and the uploader, and init_helper hands it to the helper.
  stats_provider_ = std::make_shared<StatsProvider>(loop);
  add_service(stats_provider_);
  stats_provider_->register_producer(*this);
  // The order of the init calls is a chain of dependencies. init_client passes `secret_holder_` to
  // the node maker, and init_helper needs both the secrets and the history that init_client makes.
  // Moving a step up would hand out null pointers.
  init_secrets();
  if (this->config().get_config_or_none("client", "key_generator.furl")) {
    log("[client]key_generator.furl= is now ignored, see #2783", {}, {.umid = "Kg7iGn"});
  }
  init_client();
  init_client_storage_broker();
  init_helper();
  init_sftp_server();
  init_exit_trigger();
  init_web();
}

// Undoes the registration made in the constructor. A destructor's body runs before the members are
// destroyed, so `stats_provider_` is still there to be called.
_Client::~_Client() { stats_provider_->unregister_producer(*this); }

void _Client::init_secrets() {
  secret_holder_ = client::SecretHolder::from_config(config());
  // The pair's first half signs the storage announcement in init_storage; its second half is the
  // verifying key behind node_public_key and get_long_nodeid.
  node_key_ = client::load_or_create_node_key(config());
}

void _Client::init_client() {
  const NodeConfig& cfg = config();
  std::optional<std::string> helper_furl = cfg.get_config_or_none("client", "helper.furl");
  // The literal text "None" and an empty value both count as no helper, so the uploader is given
  // no FURL in these cases.
  if (helper_furl && (*helper_furl == "None" || helper_furl->empty())) helper_furl.reset();

  // The current fields of `encoding_params_` serve as the defaults, so a count left out of the
  // configuration keeps its built-in value. The values stay in 64-bit locals until they have been
  // checked, so a negative or huge number is seen as written.
  std::int64_t k = get_config_int(cfg, "client", "shares.needed", encoding_params_.k);
  std::int64_t n = get_config_int(cfg, "client", "shares.total", encoding_params_.n);
  std::int64_t happy = get_config_int(cfg, "client", "shares.happy", encoding_params_.happy);
  std::int64_t segsize =
      get_config_int(cfg, "client", "shares._max_immutable_segment_size_for_testing",
                     static_cast<std::int64_t>(encoding_params_.max_segment_size));
  // Checked here, so that a bad count is a start-up error naming the option
  // rather than a failure of every later upload.
  check_share_count(k >= 1 && k <= n, "shares.needed", k);
  // The needed count was compared with the total before the total itself is checked. With needed=3
  // and total=2 the error therefore names shares.needed; with needed=3 and total=300 the first
  // check passes and this one names shares.total.
  check_share_count(n >= 1 && n <= MAX_SHARES, "shares.total", n);
  check_share_count(happy >= 1 && happy <= n, "shares.happy", happy);
  if (segsize < 1) {
    throw std::invalid_argument(
        "config error: [client]shares._max_immutable_segment_size_for_testing= must be "
        "positive");
  }
  // The checks above bound the three counts to 1..255 and the segment size to at least 1, so these
  // conversions lose nothing. They must come before the node maker is built below, which is handed
  // `encoding_params_`.
  encoding_params_.k = static_cast<std::uint32_t>(k);
  encoding_params_.n = static_cast<std::uint32_t>(n);
  encoding_params_.happy = static_cast<std::uint32_t>(happy);
  encoding_params_.max_segment_size = static_cast<std::uint64_t>(segsize);

  // Runs on each construction without looking for an earlier token, so a token read from the file
  // before a restart does not match the new one.
  create_auth_token();
  history_ = std::make_shared<client::History>(stats_provider_);
  terminator_ = std::make_shared<Terminator>();
  add_service(terminator_);
  uploader_ = std::make_shared<immutable::Uploader>(helper_furl, stats_provider_, history_);
  uploader_->set_name("uploader");
  add_service(uploader_);

  std::string format = detail::strip(cfg.get_config("client", "mutable.format", "SDMF"));
  // With the blanks stripped and the letters raised, " mdmf " matches "MDMF"; other text selects
  // SDMF_VERSION. The cast to unsigned char is needed because std::toupper is undefined for
  // negative char values.
  for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mutable_file_default_ = format == "MDMF" ? MDMF_VERSION : SDMF_VERSION;

  // A malformed blacklist file stops the start-up here.
  blacklist_ = std::make_shared<dirnode::Blacklist>(cfg.get_config_path("access.blacklist"));
  // Built last because it takes the uploader, history, terminator, format and blacklist made
  // above. The create_ methods of this class all go through it.
  nodemaker_ = std::make_shared<dirnode::NodeMaker>(
      storage_broker_, secret_holder_, history_, uploader_, terminator_, encoding_params_,
      mutable_file_default_, key_generator_, blacklist_);
}

void _Client::create_auth_token() const {
  Bytes token(32);
  // RAND_bytes returns 1 on success. On another result the buffer may not hold random data, so the
  // start-up fails instead of writing a guessable token.
  if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
    throw std::runtime_error("no random bytes from the system");
  }
  std::string text = storage::base64_encode(token);
  for (char& c : text) {
    // Swaps the two base64 characters that have a meaning in URLs for "-" and "_". A reader that
    // decodes the token must use the same alphabet.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  config().write_private_config(API_AUTH_TOKEN_FILE, text + "\n");
}

void _Client::init_client_storage_broker() {
  std::string path = config().get_private_path(SERVERS_YAML);
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened means no static servers.
  if (!in) return;
  std::stringstream text;
  // For an empty file this inserts nothing and sets the fail bit on `text`; str() still returns an
  // empty string, which goes to the YAML loader like other content.
  text << in.rdbuf();
  Value document;
  try {
    document = util::yamlutil::safe_load(text.str());
  } catch (const std::exception& e) {
    throw std::invalid_argument("'" + path + "' cannot be parsed: " + e.what());
  }
  // An empty document (an empty file, or only comments) is an empty mapping.
  if (document.is_none()) document = Value(ValueMap{});
  // Unlike a missing file, a wrong shape stops the start-up: a list or a plain word at the top
  // level is refused here.
  if (!document.is_map()) throw std::invalid_argument("'" + path + "' does not hold a mapping");
  Value servers(ValueMap{});
  if (document.contains("storage")) {
    const Value& storage = document.at(Value("storage"));
    // The leniency for an empty document does not reach this level: a bare "storage:" key has a
    // null value, which is not a mapping, and is refused.
    if (!storage.is_map()) {
      throw std::invalid_argument("'" + path + "': \"storage\" is not a mapping");
    }
    for (const auto& [key, definition] : storage.as_map()) {
      if (!key.is_text()) {
        throw std::invalid_argument("'" + path + "': a server id under \"storage\" is not text");
      }
      // The entries are gathered in a separate mapping and given to the broker after the loop, so
      // a bad key throws before the broker has received a part of them. The definitions themselves
      // are not checked here.
      servers.as_map().insert_or_assign(key, definition);
    }
  }
  log("found %(count)d static servers in private/servers.yaml",
      {{"count", static_cast<std::int64_t>(servers.size())}}, {.umid = "Ss4tAt"});
  storage_broker_->set_static_servers(servers);
}

void _Client::init_helper() {
  if (!config().get_config_bool("helper", "enabled", false)) return;
  // The helper is registered on the main tub for others to reach, so it is of no use on a tub that
  // does not listen. Failing here makes the mistake visible at start-up.
  if (!_is_tub_listening()) {
    throw std::invalid_argument(
        "config error: helper is enabled, but tub is not listening ('tub.port=' is empty)");
  }
  // Not a child service: it lives as long as the node and has nothing to
  // start or stop.
  immutable::HelperService service = immutable::make_helper_service(
      *tub(), storage_broker_, secret_holder_, stats_provider_, history_, config().basedir());
  // Keeps the helper alive through this member. With the helper disabled the early return leaves
  // it null, which is what helper() reports.
  helper_ = std::move(service.helper);
}

namespace {
_Client::SFTPServerFactory& sftp_server_factory() {
  // A function-local static is built on first use, so it is ready even when a setter runs during
  // static initialization. It is shared by all client nodes of the process and starts out empty.
  static _Client::SFTPServerFactory factory;
  return factory;
}
}  // namespace

void _Client::set_sftp_server_factory(SFTPServerFactory factory) {
  // init_sftp_server reads the factory inside the constructor, so it has to be installed before a
  // node is created; a later call affects just the nodes made after it.
  sftp_server_factory() = std::move(factory);
}

void _Client::init_sftp_server() {
  const NodeConfig& cfg = config();
  if (!cfg.get_config_bool("sftpd", "enabled", false)) return;
  SFTPOptions options;
  if (auto accountfile = cfg.get_config_or_none("sftpd", "accounts.file")) {
    options.accountfile = cfg.get_config_path(*accountfile);
  }
  options.port = cfg.get_config("sftpd", "port", "tcp:8022");
  // The node runs in its directory: relative key paths are read from there.
  options.host_pubkey_file = cfg.get_config_path(cfg.get_config("sftpd", "host_pubkey_file"));
  options.host_privkey_file = cfg.get_config_path(cfg.get_config("sftpd", "host_privkey_file"));
  if (!sftp_server_factory()) {
    log("[sftpd]enabled: this build has no SFTP server; the node runs without one", {},
        {.level = util::LogLevel::UNUSUAL, .umid = "Sf5nAv"});
    return;
  }
  add_service(sftp_server_factory()(*this, options));
}

void _Client::init_exit_trigger() {
  std::string path = config().get_config_path(EXIT_TRIGGER_FILE);
  std::optional<double> mtime = wall_clock_mtime(path);
  // The timer is armed just when the file exists at construction. Creating the file later has no
  // effect on a running node.
  if (!mtime) return;
  log("%(fname)s file noticed (%(age)ds old), starting timer",
      {{"fname", std::string(EXIT_TRIGGER_FILE)},
       {"age", static_cast<std::int64_t>(wall_clock_now() - *mtime)}},
      {.umid = "Et1tRg"});
  // The callback holds a bare `this`. The timer is added as a child service of the node, so it is
  // started and stopped with it.
  auto timer = std::make_shared<util::TimerService>(loop(), EXIT_TRIGGER_INTERVAL,
                                                    [this] { check_exit_trigger(); });
  timer->set_name("exit-trigger");
  add_service(std::move(timer));
}

void _Client::check_exit_trigger() {
  // File times are wall-clock times, whatever clock the loop runs on.
  std::optional<double> mtime = wall_clock_mtime(config().get_config_path(EXIT_TRIGGER_FILE));
  // The node keeps running while the file is younger than the limit. With a file time of 1000, a
  // check at 1119 compares 1000 > 999 and returns; at 1120 it compares 1000 > 1000 and shuts down.
  // Touching the file regularly thus keeps the node up, and deleting it ends the node at the next
  // check.
  if (mtime && *mtime > wall_clock_now() - EXIT_TRIGGER_MAX_AGE) return;
  log(mtime ? "%(fname)s file too old, shutting down" : "%(fname)s file missing, shutting down",
      {{"fname", std::string(EXIT_TRIGGER_FILE)}}, {.umid = "Et2sHt"});
  // Nothing here disarms the timer, so a replacement action must cope with being called again at
  // the next tick.
  exit_action_();
}

namespace {
_Client::WebServerFactory& web_server_factory() {
  static _Client::WebServerFactory factory;
  return factory;
}
}  // namespace

void _Client::set_web_server_factory(WebServerFactory factory) {
  web_server_factory() = std::move(factory);
}

void _Client::init_web() {
  std::optional<std::string> webport = config().get_config_or_none("node", "web.port");
  // An empty port text means the same as an unset one: no web gateway.
  if (!webport || webport->empty()) return;
  log("init_web(webport=%(webport)s)", {{"webport", *webport}}, {.umid = "Wb1iNt"});
  if (!web_server_factory()) {
    log("[node]web.port: this build has no web gateway; the node runs without one", {},
        {.level = util::LogLevel::UNUSUAL, .umid = "Wb2nAv"});
    return;
  }
  std::shared_ptr<util::Service> server = web_server_factory()(*this, *webport);
  // get_web_service finds the gateway by this name, so the two strings must stay equal.
  server->set_name("webish");
  add_service(std::move(server));
}

std::shared_ptr<util::Service> _Client::get_web_service() const {
  // get_service_named throws when there is no such child; that is the normal state of a node
  // without a gateway, so it is turned into null.
  try {
    return get_service_named("webish");
  } catch (const std::out_of_range&) {
    return nullptr;
  }
}

NodePtr _Client::create_node_from_uri(std::optional<Bytes> write_uri, std::optional<Bytes> read_uri,
                                      bool deep_immutable, std::string_view name) {
  return nodemaker_->create_from_cap(std::move(write_uri), std::move(read_uri), deep_immutable,
                                     name);
}

Deferred<std::shared_ptr<IDirectoryNode>> _Client::create_dirnode(
    std::optional<Children> initial_children, std::optional<int> version,
    std::optional<MutableKeypair> unique_keypair) {
  return nodemaker_->create_new_mutable_directory(std::move(initial_children), version,
                                                  std::move(unique_keypair));
}

Deferred<std::shared_ptr<IDirectoryNode>> _Client::create_immutable_dirnode(
    Children children, std::optional<Bytes> convergence) {
  return nodemaker_->create_immutable_directory(std::move(children), std::move(convergence));
}

Deferred<std::shared_ptr<IMutableFileNode>> _Client::create_mutable_file(
    InitialContents contents, std::optional<int> version,
    std::optional<MutableKeypair> unique_keypair) {
  return nodemaker_->create_mutable_file(std::move(contents), version, std::move(unique_keypair));
}

// --- Storage -------------------------------------------------------------------

std::shared_ptr<storage::StorageServer> _Client::get_anonymous_storage_server() {
  // The child service list doubles as the cache: the first call adds a service named "storage" at
  // the end, and later calls find it here and skip the configuration.
  try {
    return std::dynamic_pointer_cast<storage::StorageServer>(get_service_named("storage"));
  } catch (const std::out_of_range&) {
    // Not made yet.
  }
  const NodeConfig& cfg = config();
  storage::StorageServerOptions options;
  std::optional<std::string> reserved = cfg.get_config_or_none("storage", "reserved_space");
  try {
    // An unset option parses to none and so reserves 0 bytes. The handler below dereferences
    // `reserved`, which relies on the parser throwing just for text that is present.
    options.reserved_space = util::parse_abbreviated_size(reserved).value_or(0);
  } catch (const std::invalid_argument& e) {
    log("[storage]reserved_space= contains unparseable value %(value)s", {{"value", *reserved}},
        {.level = util::LogLevel::UNUSUAL, .umid = "Rs9pAr"});
    throw util::UnknownConfigError("config error: [storage]reserved_space= " +
                                   std::string(e.what()));
  }
  // Every value the storage server would refuse is refused here, as a
  // configuration error, before anything is made on disk.
  auto flag = [&](const char* option, bool default_value) {
    return storage_option(option,
                          [&] { return cfg.get_config_bool("storage", option, default_value); });
  };
  options.discard_storage = flag("debug_discard", false);
  options.readonly_storage = flag("readonly", false);
  options.stats_provider = stats_provider_;
  options.expiration_enabled = flag("expire.enabled", false);
  // The mode is mandatory once expiration is enabled, so that leases are not expired by a rule
  // nobody chose. With expiration off, a missing mode falls back to "age".
  options.expiration_mode = storage_option("expire.mode", [&] {
    return options.expiration_enabled ? cfg.get_config("storage", "expire.mode")
                                      : cfg.get_config("storage", "expire.mode", "age");
  });
  if (options.expiration_mode != "age" && options.expiration_mode != "cutoff-date") {
    throw util::UnknownConfigError(
        "config error: [storage]expire.mode= must be 'age' or 'cutoff-date', not '" +
        options.expiration_mode + "'");
  }
  if (auto duration = cfg.get_config_or_none("storage", "expire.override_lease_duration")) {
    options.expiration_override_lease_duration = storage_option(
        "expire.override_lease_duration", [&] { return util::parse_duration(*duration); });
  }
  // The mode alone decides this: "cutoff-date" needs a date even when expiration is disabled.
  if (options.expiration_mode == "cutoff-date") {
    options.expiration_cutoff_date = storage_option("expire.cutoff_date", [&] {
      return util::parse_date(cfg.get_config("storage", "expire.cutoff_date"));
    });
  }
  // Cleared first so that the list holds exactly what the two flags select. With expire.immutable
  // false and expire.mutable unset, the result is just "mutable".
  options.expiration_sharetypes.clear();
  if (flag("expire.immutable", true)) options.expiration_sharetypes.push_back("immutable");
  if (flag("expire.mutable", true)) options.expiration_sharetypes.push_back("mutable");
  std::string storedir =
      cfg.get_config_path(cfg.get_config("storage", "storage_dir", std::string(STOREDIR)));
  auto server = std::make_shared<storage::StorageServer>(storedir, nodeid().value_or(Bytes{}),
                                                         std::move(options), loop());
  // The name must be set for the lookup at the top to find this server; without it the next call
  // would build a second one over the same directory.
  server->set_name("storage");
  add_service(server);
  return server;
}

void _Client::init_storage(std::vector<AnnounceableStorageServer> announceable_storage_servers) {
  const NodeConfig& cfg = config();
  if (!storage_enabled(cfg)) return;
  if (!_is_tub_listening()) {
    throw std::invalid_argument(
        "config error: storage is enabled, but tub is not listening ('tub.port=' is empty)");
  }
  // Creates the server if no plug-in has asked for it yet; otherwise this is the same object the
  // plug-ins were given.
  std::shared_ptr<storage::StorageServer> server = get_anonymous_storage_server();
  Value announcement = client::make_storage_announcement(cfg, *tub(), server, node_key_->second);
  // Without this key `storage_nurls_` stays unset, which callers can tell apart from an empty set.
  if (announcement.contains("anonymous-storage-NURLs")) {
    std::set<std::string> nurls;
    for (const Value& nurl : announcement.at(Value("anonymous-storage-NURLs")).items()) {
      nurls.insert(nurl.as_text());
    }
    storage_nurls_ = std::move(nurls);
  }
  Value::List options;
  for (AnnounceableStorageServer& plugin_server : announceable_storage_servers) {
    std::string name = plugin_server.announcement.contains("name")
                           ? plugin_server.announcement.at(Value("name")).as_text()
                           : std::string();
    // The plug-in's name becomes part of the name the FURL is kept under: a plug-in called "foo"
    // uses "storage-plugin.foo.furl". Renaming a plug-in therefore changes where its FURL is
    // looked up.
    std::string furl = client::_register_reference("storage-plugin." + name + ".furl", cfg, *tub(),
                                                   plugin_server.storage_server);
    // Adds the new FURL to a copy of the plug-in's announcement and keeps just that mapping for
    // the list of options.
    options.push_back(_add_to_announcement(
                          Value::map({{Value("storage-server-FURL"), Value(furl)}}), plugin_server)
                          .announcement);
  }
  // The key is left out altogether when there are no plug-in servers, instead of announcing an
  // empty list.
  if (!options.empty()) {
    announcement.as_map().insert_or_assign(Value("storage-options"),
                                           Value::list(std::move(options)));
  }
  // These are borrowed pointers; `introducer_clients_` keeps owning the clients. Publishing comes
  // last so that the announcement already carries the plug-in options.
  std::vector<introducer::IIntroducerClient*> publishers;
  for (const auto& ic : introducer_clients_) publishers.push_back(ic.get());
  client::publish_storage(publishers, announcement, node_key_->first);
}

// --- Operations ----------------------------------------------------------------

Deferred<std::shared_ptr<IUploadResults>> _Client::upload(std::shared_ptr<IUploadable> uploadable) {
  return uploader_->upload(std::move(uploadable));
}

ValueMap _Client::get_stats() const {
  // Both readings come from the loop's clock, so the difference is not disturbed by changes to the
  // system time.
  return ValueMap{{Value("node.uptime"), Value(loop().seconds() - started_timestamp_)}};
}

Bytes _Client::get_auth_token() const {
  return to_bytes(config().get_private_config(std::string(API_AUTH_TOKEN_FILE)));
}

std::string _Client::get_long_nodeid() const {
  // Cuts the four characters of "pub-": "pub-v0-abc" gives "v0-abc".
  return to_text(ed::string_from_verifying_key(node_key_->second)).substr(4);
}

std::string _Client::get_long_tubid() const {
  // A node without a node id yields an empty string instead of an error.
  return nodeid() ? to_text(util::b2a(*nodeid())) : std::string();
}

std::vector<util::ConnectionStatus> _Client::introducer_connection_statuses() const {
  std::vector<util::ConnectionStatus> statuses;
  for (const auto& ic : introducer_clients_) statuses.push_back(ic->connection_status());
  return statuses;
}

bool _Client::connected_to_introducer() const {
  // One connected introducer is enough; with an empty introducer list the answer is false.
  for (const auto& ic : introducer_clients_) {
    if (ic->connected_to_introducer()) return true;
  }
  return false;
}

Deferred<void> _Client::debug_wait_for_client_connections(std::size_t num_clients) {
  // The condition is evaluated afresh at each poll, so servers that drop out in between do not
  // count. It captures `this`, so the node has to outlive the wait. Asking for 0 servers holds at
  // the first check.
  return poll(
      [this, num_clients] {
        return storage_broker_->get_connected_servers().size() >= num_clients;
      },
      0.5, std::nullopt, "debug_wait_for_client_connections");
}

}  // namespace merva::node
