// The node directory and its configuration; see node_config.hpp.
#include "node/core/node_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/log.hpp"
#include "node/util/yamlutil.hpp"

namespace merva {

namespace {

using detail::ascii_lower;
using detail::strip;

constexpr std::string_view CONFIG_FACILITY = "merva.node";

// A path join: each part goes below the path so far, and an absolute part
// starts over.
std::string join_path(std::string base, std::initializer_list<std::string_view> parts) {
  // With base "/n", the part "private" gives "/n/private", while "/etc/x" gives "/etc/x" and drops
  // the base. An empty part adds just the separating slash.
  for (std::string_view part : parts) {
    if (!part.empty() && part.front() == '/') {
      base = std::string(part);
      continue;
    }
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base.append(part);
  }
  return base;
}

bool is_not_found(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory;
}

// The file's text, or none when it does not exist.
std::optional<std::string> read_text_if_exists(const std::string& path) {
  Bytes data;
  try {
    data = util::read(path);
  } catch (const std::system_error& e) {
    // Only a missing file counts as none. A permission or I/O error goes on to the caller;
    // otherwise get_or_create_private_config would take an unreadable secret for an absent one and
    // write a new default over it.
    if (is_not_found(e)) return std::nullopt;
    throw;
  }
  return util::from_utf8_or_none(data);
}

// The suffix needs its dot and ignores case: "helper.furl" and "Helper.FURL" match, a bare "furl"
// does not.
bool is_furl_option(std::string_view option) { return ascii_lower(option).ends_with(".furl"); }

// Refuses a '#' anywhere in the value of a FURL option, on reading and in set_config alike. Other
// options may contain one.
void check_furl_value(std::string_view section, std::string_view option, std::string_view value) {
  if (is_furl_option(option) && value.find('#') != std::string_view::npos) {
    throw UnescapedHashError(std::string(section), std::string(option), std::string(value));
  }
}

// Letter case is ignored, so "Yes" is true and "OFF" is false. Anything else throws, including "2"
// and an empty value; no text falls back to false.
bool parse_boolean(std::string_view section, std::string_view option, std::string_view value) {
  std::string v = ascii_lower(value);
  if (v == "1" || v == "yes" || v == "true" || v == "on") return true;
  if (v == "0" || v == "no" || v == "false" || v == "off") return false;
  throw std::invalid_argument("[" + std::string(section) + "]" + std::string(option) +
                              "= is not a boolean: " + util::quote_output(value));
}

// Makes private/ with exactly PRIVATE_DIR_MODE when it is missing; answers
// whether it was made. An existing private/ is left as it is.
bool make_private_dir(const std::string& basedir, const std::string& private_dir) {
  // mkdir makes a single level, so the base directory has to exist first.
  util::make_dirs(basedir);
  // mkdir itself reports an existing entry, which leaves no gap between a check and the creation.
  // The answer false also tells create_node_dir to write no README.
  if (::mkdir(private_dir.c_str(), PRIVATE_DIR_MODE) != 0) {
    if (errno == EEXIST) return false;
    util::detail::throw_os_error("create directory", private_dir);
  }
  // The umask may have taken bits away; 0700 is what the directory promises.
  if (::chmod(private_dir.c_str(), PRIVATE_DIR_MODE) != 0) {
    util::detail::throw_os_error("set the mode of", private_dir);
  }
  return true;
}

std::string old_config_message(const std::vector<std::string>& paths) {
  std::string text = "Found pre-Merva-NUSK-v1.3 configuration file(s):\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += "\n";
    text += util::quote_local_unicode_path(paths[i]);
  }
  text += "\nSee docs/historical/configuration.rst.";
  return text;
}

void check_privacy_of_petname(const std::string& petname, const std::string& path) {
  // The petname becomes part of a file name below private/.
  if (petname.find('/') != std::string::npos || petname.find("..") != std::string::npos) {
    throw std::invalid_argument("Introducer petname " + util::quote_output(petname) + " in " +
                                util::quote_local_unicode_path(path) +
                                " must not contain '/' or '..'");
  }
}

}  // namespace

// A sibling created with mode 0600 (mkostemp's mode): the contents are
// never readable by others, not even for a moment.
void write_private_atomically(const std::string& path, BytesView data) {
  // The temporary file lies beside its target so that the final move stays within one file system.
  std::string pattern = path + ".XXXXXX";
  // mkostemp replaces the X's in pattern itself, so tmp, a reference to the same string, names the
  // real file from here on.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) util::detail::throw_os_error("create temporary sibling of", path);
  const std::string& tmp = pattern;
  try {
    if (::fchmod(fd, PRIVATE_FILE_MODE) != 0) util::detail::throw_os_error("set the mode of", tmp);
    // The bytes are synced before the move; after a crash the target name should not lead to a
    // half-written file.
    util::detail::write_all_and_sync(fd, data, tmp);
    int rc = ::close(fd);
    // The descriptor is given up before the result is looked at. If close failed, the handler
    // below would otherwise close the same number again, which might by then belong to another
    // file.
    fd = -1;
    if (rc != 0) util::detail::throw_os_error("close", tmp);
    util::move_into_place(tmp, path);
  } catch (...) {
    // A failure before the move leaves the target with its earlier contents; only the temporary
    // sibling is removed, and the error continues to the caller.
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Syncs the directory entry, so that the move itself survives a crash. It stands outside the try
  // because the temporary name is gone by now; an error here is thrown with the new file already
  // in place.
  util::detail::sync_parent_directory(path);
}

namespace detail {

std::string strip(std::string_view s) {
  constexpr std::string_view WHITESPACE = " \t\n\r\v\f";
  // For " a b \n" first is 1 and last is 3, so three characters remain: "a b". Text of nothing but
  // whitespace gives an empty string.
  auto first = s.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(WHITESPACE);
  return std::string(s.substr(first, last - first + 1));
}

// Changes A to Z alone, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace detail

// --- Errors -----------------------------------------------------------------

OldConfigError::OldConfigError(std::vector<std::string> paths)
    : std::runtime_error(old_config_message(paths)), paths_(std::move(paths)) {}

// The base class is initialised before the members, so the message is composed while the three
// arguments still hold their text; the moves come after.
UnescapedHashError::UnescapedHashError(std::string section, std::string option, std::string value)
    : std::runtime_error("The configuration entry " +
                         util::quote_output("[" + section + "]" + option + " = " + value) +
                         " contained an unescaped '#' character."),
      section_(std::move(section)),
      option_(std::move(option)),
      value_(std::move(value)) {}

// --- Constants and validation sets --------------------------------------------

const std::string_view PRIVATE_README =
    "\n"
    "This directory contains files which contain private data for the Merva node,\n"
    "such as private keys.  On Unix-like systems, the permissions on this directory\n"
    "are set to disallow users other than its owner from reading the contents of\n"
    "the files.   See the 'configuration.rst' documentation file for details.\n";

// The presence of one of these names in the node directory makes read_config fail, whatever the
// file contains, unless the caller lists the name among its generated files.
const std::vector<std::string_view> OBSOLETE_CONFIG_FILES = {
    "nickname",           "webport",
    "keepalive_timeout",  "log_gatherer.furl",
    "disconnect_timeout", "advertised_ip_addresses",
    "introducer.furl",    "helper.furl",
    "key_generator.furl", "stats_gatherer.furl",
    "no_storage",         "readonly_storage",
    "sizelimit",          "debug_discard_storage",
    "run_helper",
};

// The sections any node kind may use, and the default set for read_config and config_from_string.
// An option added to the node's code must be listed here or in _client_config to be accepted by
// validation.
util::ValidConfiguration _common_valid_config() {
  return util::ValidConfiguration({
      {"connections", {"tcp"}},
      {"node",
       {"log_gatherer.furl", "nickname", "reveal-ip-address", "tempdir", "timeout.disconnect",
        "timeout.keepalive", "tub.location", "tub.port", "web.port", "web.static"}},
      {"i2p",
       {"enabled", "i2p.configdir", "i2p.executable", "launch", "sam.port", "dest", "dest.port",
        "dest.private_key_file"}},
      {"tor",
       {"control.port", "enabled", "launch", "socks.port", "tor.executable", "onion",
        "onion.local_port", "onion.external_port", "onion.private_key_file"}},
  });
}

namespace {
// Sections that hold any option: grid-manager keys and certificate files are
// named by the operator, plug-ins define their own options.
bool is_client_dynamic_section(std::string_view section) {
  // The plug-in prefixes end in a dot, so "storageserver.plugins.x" qualifies and plain
  // "storageserver.plugins" does not.
  return section == "grid_managers" || section == "grid_manager_certificates" ||
         section.starts_with("storageserver.plugins.") ||
         section.starts_with("storageclient.plugins.");
}
}  // namespace

util::ValidConfiguration _client_config() {
  return util::ValidConfiguration(
      {
          {"client",
           {"helper.furl", "introducer.furl", "key_generator.furl", "mutable.format",
            "peers.preferred", "shares.happy", "shares.needed", "shares.total",
            "shares._max_immutable_segment_size_for_testing", "storage.plugins", "force_rpc"}},
          {"storage",
           {"debug_discard", "enabled", "anonymous", "expire.cutoff_date", "expire.enabled",
            "expire.immutable", "expire.mode", "expire.mutable", "expire.override_lease_duration",
            "readonly", "reserved_space", "storage_dir", "plugins", "grid_management",
            "force_rpc"}},
          {"sftpd", {"accounts.file", "enabled", "host_privkey_file", "host_pubkey_file", "port"}},
          {"helper", {"enabled"}},
      },
      is_client_dynamic_section, [](std::string_view section, std::string_view) {
        // The option name is ignored: once the section is dynamic, whatever it holds is accepted.
        return is_client_dynamic_section(section);
      });
}

util::ValidConfiguration client_valid_config() {
  return _common_valid_config().update(_client_config());
}

// --- NodeConfig ----------------------------------------------------------------

NodeConfig::NodeConfig(util::Config config, std::string portnum_fname, std::string basedir,
                       std::optional<std::string> config_path,
                       std::optional<util::ValidConfiguration> valid_config_sections)
    : config_(std::move(config)),
      portnum_fname_(std::move(portnum_fname)),
      basedir_(util::abspath_expanduser_unicode(basedir)),
      config_path_(std::move(config_path)),
      valid_config_sections_(valid_config_sections ? std::move(*valid_config_sections)
                                                   : util::ValidConfiguration::everything()) {}

std::string NodeConfig::source_name() const { return config_path_.value_or("<string>"); }

std::string NodeConfig::nickname() const { return get_config("node", "nickname", "<unspecified>"); }

// Makes no FURL check. The string getters add it themselves; the boolean ones have no need, since
// parse_boolean refuses such text anyway.
std::optional<std::string> NodeConfig::lookup(std::string_view section,
                                              std::string_view option) const {
  if (!config_.has_option(section, option)) return std::nullopt;
  return config_.get(section, option);
}

std::string NodeConfig::get_config(std::string_view section, std::string_view option) const {
  std::optional<std::string> value = lookup(section, option);
  if (!value) {
    throw MissingConfigEntry(util::quote_output(source_name()) + " is missing the [" +
                             std::string(section) + "]" + std::string(option) + " entry");
  }
  check_furl_value(section, option, *value);
  return *value;
}

std::string NodeConfig::get_config(std::string_view section, std::string_view option,
                                   std::string_view default_value) const {
  // The default stands in for an absent option, not for a bad one: a FURL with a '#' still throws.
  // The default itself is not checked.
  std::optional<std::string> value = get_config_or_none(section, option);
  return value ? *value : std::string(default_value);
}

std::optional<std::string> NodeConfig::get_config_or_none(std::string_view section,
                                                          std::string_view option) const {
  std::optional<std::string> value = lookup(section, option);
  if (value) check_furl_value(section, option, *value);
  return value;
}

bool NodeConfig::get_config_bool(std::string_view section, std::string_view option) const {
  std::optional<std::string> value = lookup(section, option);
  if (!value) {
    throw MissingConfigEntry(util::quote_output(source_name()) + " is missing the [" +
                             std::string(section) + "]" + std::string(option) + " entry");
  }
  return parse_boolean(section, option, *value);
}

bool NodeConfig::get_config_bool(std::string_view section, std::string_view option,
                                 bool default_value) const {
  std::optional<std::string> value = lookup(section, option);
  // As with strings, a present value that is no boolean throws even though a default was given.
  return value ? parse_boolean(section, option, *value) : default_value;
}

void NodeConfig::set_config(std::string_view section, std::string_view option,
                            std::string_view value) {
  check_furl_value(section, option, value);
  // The change is made on a copy, validated, written out and only then taken over, so an exception
  // at any of these steps leaves the configuration in memory as it was. Without a config path, as
  // for one read from a string, the change lives in memory alone.
  util::Config copy = util::copy_config(config_);
  util::set_config(copy, section, option, value);
  util::validate_config(source_name(), copy, valid_config_sections_);
  if (config_path_) util::write_config(*config_path_, copy);
  config_ = std::move(copy);
}

NodeConfig::Items NodeConfig::items(std::string_view section) const {
  return config_.items(section);
}

NodeConfig::Items NodeConfig::items(std::string_view section, Items default_value) const {
  // The default applies when the section is missing; a section that exists without options gives
  // its own empty list.
  if (!config_.has_section(section)) return default_value;
  return config_.items(section);
}

NodeConfig::Items NodeConfig::enumerate_section(std::string_view section) const {
  return items(section, {});
}

void NodeConfig::write_config_file(std::string_view name, std::string_view text) const {
  write_config_file(name, as_bytes_view(text));
}

// For files that need no protection: this does not go through write_private_atomically, so secrets
// belong in write_private_config, which also throws on failure where this one logs.
void NodeConfig::write_config_file(std::string_view name, BytesView data) const {
  std::string path = get_config_path(name);
  try {
    util::write(path, data, "wb");
  } catch (const std::exception&) {
    // These files can be made again; a node that cannot write one still runs.
    util::err(std::current_exception(), "Unable to write config file '" + path + "'", {},
              {.facility = CONFIG_FACILITY});
  }
}

std::optional<std::string> NodeConfig::get_config_from_file(std::string_view name,
                                                            bool required) const {
  std::string path = get_config_path(name);
  // A required file that is missing surfaces as the std::system_error of the read, not as
  // MissingConfigEntry. In the optional case below, an existing but empty file gives an empty
  // string, not none.
  if (required) return strip(util::from_utf8_or_none(util::read(path)));
  std::optional<std::string> text = read_text_if_exists(path);
  if (!text) return std::nullopt;
  return strip(*text);
}

std::string NodeConfig::get_private_config(std::string_view name) const {
  std::string path = get_private_path(name);
  std::optional<std::string> text = read_text_if_exists(path);
  if (!text) {
    throw MissingConfigEntry("The required configuration file " + util::quote_output(path) +
                             " is missing.");
  }
  return strip(*text);
}

std::optional<std::string> NodeConfig::get_private_config(
    std::string_view name, std::optional<std::string> default_value) const {
  std::optional<std::string> text = read_text_if_exists(get_private_path(name));
  if (!text) return default_value;
  return strip(*text);
}

// Without a default there is nothing to create: this reads the file or throws MissingConfigEntry.
std::string NodeConfig::get_or_create_private_config(std::string_view name) const {
  return get_private_config(name);
}

std::string NodeConfig::get_or_create_private_config(std::string_view name,
                                                     std::string_view default_value) const {
  // Capturing the view by reference works because the function is called, if at all, before this
  // call returns.
  return get_or_create_private_config(name,
                                      [&default_value] { return std::string(default_value); });
}

std::string NodeConfig::get_or_create_private_config(std::string_view name,
                                                     BytesView default_value) const {
  return get_or_create_private_config(
      name, [&default_value] { return util::from_utf8_or_none(default_value); });
}

std::string NodeConfig::get_or_create_private_config(
    std::string_view name, const std::function<std::string()>& make_default) const {
  // An existing file wins, even an empty one, which gives "". make_default runs just when the file
  // is missing, so a costly default such as a new key is made once.
  std::optional<std::string> text = read_text_if_exists(get_private_path(name));
  if (text) return strip(*text);
  std::string value = make_default();
  write_private_file(name, as_bytes_view(value));
  // The file keeps the value as made, but the caller gets it stripped, just as a later read would
  // give it: for "abc\n" both calls return "abc".
  return strip(value);
}

void NodeConfig::write_private_config(std::string_view name, std::string_view value) const {
  write_private_file(name, as_bytes_view(value));
}

void NodeConfig::write_private_config(std::string_view name, BytesView value) const {
  write_private_file(name, value);
}

void NodeConfig::make_private_dir() const {
  // The qualifier is needed because this member hides the free function of the same name. Whether
  // the directory was new does not matter here.
  merva::make_private_dir(basedir_, get_private_path({}));
}

void NodeConfig::write_private_file(std::string_view name, BytesView data) const {
  // Done before each write, so the first secret can be stored in a node directory that has no
  // private/ yet.
  make_private_dir();
  write_private_atomically(get_private_path(name), data);
}

std::string NodeConfig::get_private_path(std::initializer_list<std::string_view> parts) const {
  // An absolute part replaces the whole path, private/ included, so names passed here should be
  // relative.
  return join_path(join_path(basedir_, {PRIVATE_DIRNAME}), parts);
}

std::string NodeConfig::get_config_path(std::initializer_list<std::string_view> parts) const {
  // A relative name lands in the node directory and an absolute one is used as given, which lets
  // grid manager certificates lie elsewhere.
  return util::abspath_expanduser_unicode(join_path(basedir_, parts));
}

std::vector<Value> NodeConfig::get_grid_manager_certificates() const {
  std::vector<Value> certificates;
  // The option name is not used, just its value, the file name. Without the section the result is
  // empty; one missing or malformed file fails the whole call.
  for (const auto& [name, fname] : enumerate_section("grid_manager_certificates")) {
    std::string path = get_config_path(fname);
    std::optional<std::string> text = read_text_if_exists(path);
    if (!text) {
      throw std::invalid_argument("Grid Manager certificate file '" + path + "' doesn't exist");
    }
    Value certificate = util::jsonbytes::loads(std::string_view(*text));
    // A size of two together with both names present means exactly these keys: a third key is
    // refused as well as a missing one. This checks the shape, not the signature.
    bool exact_keys = certificate.is_map() && certificate.size() == 2 &&
                      certificate.contains("certificate") && certificate.contains("signature");
    if (!exact_keys) {
      throw std::invalid_argument("Unknown key in Grid Manager certificate '" + path + "'");
    }
    certificates.push_back(std::move(certificate));
  }
  return certificates;
}

// Gathers introducers from private/introducers.yaml first and then the one from merva.cfg, and
// gives each its own cache file. With neither source the result is empty. The YAML entries are
// checked in separate passes, so the last pass can convert them without further tests.
std::vector<IntroducerConfiguration> NodeConfig::get_introducer_configuration() const {
  std::string path = get_private_path("introducers.yaml");
  std::vector<std::pair<std::string, std::string>> introducers;  // petname, FURL
  std::optional<std::string> text = read_text_if_exists(path);
  if (text) {
    Value document = util::yamlutil::safe_load(*text);
    // An empty file loads as none and is reported as unreadable. To configure no introducers,
    // leave the file out or give it an empty mapping.
    if (document.is_none()) {
      throw std::system_error(std::make_error_code(std::errc::permission_denied),
                              "Can't read '" + path + "'");
    }
    if (!document.is_map()) {
      throw std::invalid_argument(util::quote_local_unicode_path(path) + " must hold a mapping");
    }
    // A mapping without the "introducers" key counts as having none. A key that is there but has
    // no value is not a map and is refused below.
    Value entries = Value(ValueMap{});
    if (const Value* found = document.find("introducers")) entries = *found;
    if (!entries.is_map()) {
      throw std::invalid_argument("'introducers' in " + util::quote_local_unicode_path(path) +
                                  " must be a mapping of petnames");
    }
    std::vector<Value> bad_petnames;
    // This pass comes first because the later ones call as_text on the petname. Bad names are
    // collected so that one error shows them all.
    for (const auto& [petname, entry] : entries.as_map()) {
      if (!petname.is_text()) bad_petnames.push_back(petname);
    }
    if (!bad_petnames.empty()) {
      throw IntroducerTypeError("Introducer petnames " + Value::list(bad_petnames).repr() +
                                " should have been str");
    }
    std::vector<Value> bad_furls;
    for (const auto& [petname, entry] : entries.as_map()) {
      // An entry that is not a mapping is treated like one without a furl and throws at once,
      // while furls of the wrong type are collected for a joint error.
      const Value* furl = entry.is_map() ? entry.find("furl") : nullptr;
      if (furl == nullptr) {
        throw std::invalid_argument("introducer " + util::quote_output(petname.as_text()) + " in " +
                                    util::quote_local_unicode_path(path) + " has no 'furl'");
      }
      if (!furl->is_text()) bad_furls.push_back(*furl);
    }
    if (!bad_furls.empty()) {
      throw IntroducerTypeError("Introducer fURLs " + Value::list(bad_furls).repr() +
                                " should have been str");
    }
    // The passes above proved that each petname and furl is text, so as_text and at cannot fail on
    // the type here.
    for (const auto& [petname, entry] : entries.as_map()) {
      check_privacy_of_petname(petname.as_text(), path);
      introducers.emplace_back(petname.as_text(), entry.at("furl").as_text());
    }
    util::msg("found " + std::to_string(introducers.size()) + " introducers in " +
                  util::quote_local_unicode_path(path),
              {}, {.facility = CONFIG_FACILITY});
  }

  std::optional<std::string> cfg_furl = get_config_or_none("client", "introducer.furl");
  if (cfg_furl == "None") {
    throw std::invalid_argument(
        "merva.cfg has invalid 'introducer.furl = None': to disable it omit the key entirely");
  }
  // An empty value counts as no introducer, the same as leaving the option out.
  if (cfg_furl && !cfg_furl->empty()) {
    util::msg(
        "merva.cfg [client]introducer.furl is deprecated; use private/introducers.yaml instead.",
        {}, {.level = util::LogLevel::WEIRD, .facility = CONFIG_FACILITY});
    // The merva.cfg introducer takes the petname "default". A second one of that name from the
    // YAML file would share its cache file, so the clash is an error.
    for (const auto& [petname, furl] : introducers) {
      if (petname == "default") {
        throw std::invalid_argument(
            "'default' introducer furl cannot be specified in merva.cfg and introducers.yaml; "
            "please fix impossible configuration.");
      }
    }
    introducers.emplace_back("default", *cfg_furl);
  }

  std::vector<IntroducerConfiguration> result;
  result.reserve(introducers.size());
  for (auto& [petname, furl] : introducers) {
    // Built before petname is moved in the next line; "default" gives
    // private/introducer_default_cache.yaml.
    std::string cache_path = get_private_path("introducer_" + petname + "_cache.yaml");
    result.push_back({std::move(petname), std::move(furl), std::move(cache_path)});
  }
  return result;
}

// --- Reading -----------------------------------------------------------------

void create_node_dir(std::string_view basedir, std::string_view readme_text) {
  std::string base = util::abspath_expanduser_unicode(basedir);
  std::string private_dir = join_path(base, {PRIVATE_DIRNAME});
  // The README is written together with a new private/ and at no other time, so calling this on an
  // existing node changes nothing there, even if the README was deleted.
  if (make_private_dir(base, private_dir)) {
    write_private_atomically(join_path(private_dir, {"README"}), as_bytes_view(readme_text));
  }
}

NodeConfig read_config(std::string_view basedir, std::string_view portnumfile,
                       const std::vector<std::string>& generated_files,
                       std::optional<util::ValidConfiguration> valid_config) {
  std::string base = util::abspath_expanduser_unicode(basedir);
  util::ValidConfiguration valid = valid_config ? std::move(*valid_config) : _common_valid_config();

  // All leftovers are collected before failing, so the error names each of them at once.
  std::vector<std::string> obsolete;
  for (std::string_view name : OBSOLETE_CONFIG_FILES) {
    bool generated = false;
    for (const std::string& g : generated_files) generated = generated || g == name;
    if (generated) continue;
    std::string path = join_path(base, {name});
    if (util::get_pathinfo(path).exists) obsolete.push_back(path);
  }
  if (!obsolete.empty()) {
    // Kept as a named object because it is used twice: make_exception_ptr copies it for the log,
    // then the same error is thrown.
    OldConfigError error(std::move(obsolete));
    util::err(std::make_exception_ptr(error), "obsolete configuration files", {},
              {.facility = CONFIG_FACILITY});
    throw error;
  }

  std::string config_path = join_path(base, {CONFIG_FILENAME});
  util::Config parsed;
  try {
    parsed = util::get_config(config_path);
  } catch (const std::system_error& e) {
    // A missing merva.cfg leaves parsed empty, and the node runs on the defaults its getters
    // supply. A file that exists but cannot be read still fails.
    if (!is_not_found(e)) throw;
  }
  util::validate_config(config_path, parsed, valid);
  // The config path is passed on even when the file was missing, so a later set_config can write
  // it. The valid set goes along too, for checking that change.
  return NodeConfig(std::move(parsed), join_path(base, {portnumfile}), base, config_path,
                    std::move(valid));
}

NodeConfig config_from_string(std::string_view basedir, std::string_view portnumfile,
                              std::string_view config_str,
                              std::optional<util::ValidConfiguration> valid_config,
                              std::optional<std::string> fpath) {
  // Reads no file and looks for no obsolete ones. fpath names the source in error messages and is
  // where set_config will write; without it the messages say "<string>" and changes stay in
  // memory.
  std::string base = util::abspath_expanduser_unicode(basedir);
  util::ValidConfiguration valid = valid_config ? std::move(*valid_config) : _common_valid_config();
  std::string source = fpath.value_or("<string>");
  util::Config parsed;
  parsed.read_string(config_str, source);
  util::validate_config(source, parsed, valid);
  return NodeConfig(std::move(parsed), join_path(base, {portnumfile}), base, std::move(fpath),
                    std::move(valid));
}

}  // namespace merva
