// The node directory and its configuration: creating the directory and its
// private/ subdirectory, reading and validating merva.cfg, and `NodeConfig`,
// through which every service of a node reads its settings, its node files and
// its private files. Also the sets of valid sections and options of both node
// kinds, and the introducer list of private/introducers.yaml.
//
// Callers: the node start-up (client node and introducer node) reads the
// configuration once, before any service exists; every service then holds the
// one NodeConfig of its node. Synchronous; used on the loop thread (each call
// is a few small file operations).
//
// Private files are written with mode 0600 inside a private/ of mode 0700,
// which is made when a private file is written before the directory exists.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/configutil.hpp"
#include "node/util/value.hpp"

namespace merva {

using util::UnknownConfigError;

// A required option or private file is missing.
class MissingConfigEntry : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Files of an old layout, one setting per file, lie in the node directory.
class OldConfigError : public std::runtime_error {
 public:
  explicit OldConfigError(std::vector<std::string> paths);
  // The full paths found, in no fixed order.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// A ".furl" value holds "#": a FURL's "#" would be read as the start of a
// comment by people, and a fragment is never part of a FURL.
class UnescapedHashError : public std::runtime_error {
 public:
  UnescapedHashError(std::string section, std::string option, std::string value);
  const std::string& section() const { return section_; }
  const std::string& option() const { return option_; }
  const std::string& value() const { return value_; }

 private:
  std::string section_, option_, value_;
};

// `reveal-IP-address = false` and a setting that would reveal the address.
class PrivacyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// introducers.yaml holds a petname or a FURL that is not text.
class IntroducerTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view CONFIG_FILENAME = "merva.cfg";
inline constexpr std::string_view PRIVATE_DIRNAME = "private";
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// Replaces `path` with `data`, mode 0600 from the first byte on; a crash
// leaves the old file or the complete new one. For secrets, and for files
// that others have no business reading or changing.
void write_private_atomically(const std::string& path, BytesView data);

// What both node kinds write to private/README when they make private/.
extern const std::string_view PRIVATE_README;

// The files of the old one-setting-per-file layout; a node refuses to start
// while any of them (less those its kind makes itself) lies in its directory.
extern const std::vector<std::string_view> OBSOLETE_CONFIG_FILES;

// The sections and options every node allows: [connections], [node], [i2p],
// [tor]. The introducer node validates with this set alone.
util::ValidConfiguration _common_valid_config();
// The client node's own set: [client], [storage], [sftpd], [helper], and any
// option of [grid_managers], [grid_manager_certificates] and of sections named
// "storageserver.plugins.*" or "storageclient.plugins.*".
util::ValidConfiguration _client_config();
// What the client node validates with: the common set updated by the client's.
util::ValidConfiguration client_valid_config();

// One introducer of the introducer list.
struct IntroducerConfiguration {
  std::string petname;
  std::string furl;
  // private/introducer_<petname>_cache.yaml
  std::string cache_path;
  friend bool operator==(const IntroducerConfiguration&, const IntroducerConfiguration&) = default;
};

// The configuration of one node. Read-mostly: set_config is the only change,
// and it replaces the parsed file as a whole. Loop-thread only.
class NodeConfig {
 public:
  using Items = util::Config::Items;

  // `basedir` is made absolute ("~" expanded). Without `valid_config_sections`
  // set_config accepts every section and option.
  NodeConfig(util::Config config, std::string portnum_fname, std::string basedir,
             std::optional<std::string> config_path,
             std::optional<util::ValidConfiguration> valid_config_sections = std::nullopt);

  const util::Config& config() const { return config_; }
  // Absolute path of the port-number file (client.port).
  const std::string& portnum_fname() const { return portnum_fname_; }
  const std::string& basedir() const { return basedir_; }
  // The merva.cfg the configuration came from; none for text from memory.
  const std::optional<std::string>& config_path() const { return config_path_; }

  // [node]nickname, default "<unspecified>".
  std::string nickname() const;

  // The option's text. Without a default, a missing section or option raises
  // MissingConfigEntry; with one, it gives the default (none is a default).
  // An option ending ".furl" whose value holds "#" raises UnescapedHashError.
  std::string get_config(std::string_view section, std::string_view option) const;
  std::string get_config(std::string_view section, std::string_view option,
                         std::string_view default_value) const;
  std::optional<std::string> get_config_or_none(std::string_view section,
                                                std::string_view option) const;
  // The option as an INI boolean ("1" "yes" "true" "on" / "0" "no" "false"
  // "off", any case); other text raises std::invalid_argument. The ".furl"
  // rule does not apply.
  bool get_config_bool(std::string_view section, std::string_view option) const;
  bool get_config_bool(std::string_view section, std::string_view option, bool default_value) const;

  // Sets one option: validated, written to merva.cfg (when the configuration
  // came from a file) atomically, then made current. On any error neither the
  // file nor this object has changed.
  void set_config(std::string_view section, std::string_view option, std::string_view value);

  // The section's (name, value) pairs; a missing section raises the reader's
  // NoSectionError, or gives `default_value`.
  Items items(std::string_view section) const;
  Items items(std::string_view section, Items default_value) const;
  // The section's options in file order; empty when the section is missing.
  Items enumerate_section(std::string_view section) const;

  // Writes a file of the node directory (text as UTF-8). I/O errors are
  // logged and not raised.
  void write_config_file(std::string_view name, std::string_view text) const;
  void write_config_file(std::string_view name, BytesView data) const;
  // A file of the node directory, stripped; missing: none, or (`required`)
  // the not-found std::system_error. Other I/O errors propagate.
  std::optional<std::string> get_config_from_file(std::string_view name,
                                                  bool required = false) const;

  // private/<name> as stripped text. Missing: MissingConfigEntry, or the
  // default (none is a default).
  std::string get_private_config(std::string_view name) const;
  std::optional<std::string> get_private_config(std::string_view name,
                                                std::optional<std::string> default_value) const;
  // As get_private_config, but a missing file with a default is created first
  // with the default's text (written as it is, returned stripped). A callable
  // default runs only when the file is missing.
  std::string get_or_create_private_config(std::string_view name) const;
  std::string get_or_create_private_config(std::string_view name,
                                           std::string_view default_value) const;
  std::string get_or_create_private_config(std::string_view name, BytesView default_value) const;
  std::string get_or_create_private_config(std::string_view name,
                                           const std::function<std::string()>& make_default) const;
  // Replaces private/<name> (text as UTF-8).
  void write_private_config(std::string_view name, std::string_view value) const;
  void write_private_config(std::string_view name, BytesView value) const;

  // Makes the node directory and private/ (mode 0700) when missing, for a
  // private file that another module writes itself (private/node.pem).
  void make_private_dir() const;

  // The parts joined below private/ (an absolute part starts over, as a path
  // join does).
  std::string get_private_path(std::initializer_list<std::string_view> parts) const;
  std::string get_private_path(std::string_view name) const { return get_private_path({name}); }
  // The absolute path of the parts joined below the node directory.
  std::string get_config_path(std::initializer_list<std::string_view> parts = {}) const;
  std::string get_config_path(std::string_view name) const { return get_config_path({name}); }

  // The parsed grid-manager certificate files of [grid_manager_certificates],
  // in file order; std::invalid_argument for a missing file or one whose keys
  // are not exactly "certificate" and "signature".
  std::vector<Value> get_grid_manager_certificates() const;

  // The introducers of private/introducers.yaml in file order, then the
  // deprecated [client]introducer.furl as "default". Petnames become file
  // names, so one holding "/" or ".." is refused (std::invalid_argument).
  std::vector<IntroducerConfiguration> get_introducer_configuration() const;

 private:
  // Where errors name the configuration: the merva.cfg path or "<string>".
  std::string source_name() const;
  std::optional<std::string> lookup(std::string_view section, std::string_view option) const;
  void write_private_file(std::string_view name, BytesView data) const;

  util::Config config_;
  std::string portnum_fname_;
  std::string basedir_;
  std::optional<std::string> config_path_;
  util::ValidConfiguration valid_config_sections_;
};

// Makes the node directory (and its parents) when missing; when private/ is
// missing, makes it with mode 0700 and writes `readme_text` to private/README.
void create_node_dir(std::string_view basedir, std::string_view readme_text);

// Reads <basedir>/merva.cfg (missing: empty) after checking for obsolete
// files (those named in `generated_files` are allowed), and validates it
// (default: the common set). `portnumfile` is relative to the node directory.
NodeConfig read_config(std::string_view basedir, std::string_view portnumfile,
                       const std::vector<std::string>& generated_files = {},
                       std::optional<util::ValidConfiguration> valid_config = std::nullopt);

// A configuration from text; `fpath` is the file it came from, if any.
NodeConfig config_from_string(std::string_view basedir, std::string_view portnumfile,
                              std::string_view config_str,
                              std::optional<util::ValidConfiguration> valid_config = std::nullopt,
                              std::optional<std::string> fpath = std::nullopt);

namespace detail {
// Text as node files and settings are read: surrounding white space dropped.
std::string strip(std::string_view s);
// ASCII letters lower-cased (handler names, option-name suffixes).
std::string ascii_lower(std::string_view s);
}  // namespace detail

}  // namespace merva
