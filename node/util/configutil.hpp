// The INI reader and writer behind merva.cfg, and validation of what a file
// holds against a description of valid sections and options.
//
// Callers: the node configuration and the client node, which supply the
// descriptions; this module knows no option's meaning. Synchronous; used on
// the loop thread (writing is a few small syscalls).
//
// The reading rules:
//  - the file's bytes are UTF-8; a leading byte-order mark is dropped;
//  - "[name]" opens a section; section names are case-sensitive;
//  - an option line is a name, "=" or ":" (whichever comes first), a value;
//    blanks around both are dropped and names are folded to lower case;
//  - a line whose first non-blank character is "#" or ";" is a comment; a "#"
//    inside a value belongs to the value;
//  - a line indented deeper than the option line above continues that
//    option's value (joined with "\n"); blank and comment lines in between are
//    skipped;
//  - a repeated section joins its first occurrence; a repeated option keeps
//    its last value;
//  - the section "DEFAULT" is not listed, and each of its options counts as an
//    option of every section;
//  - values expand when read: "%%" is "%", "%(name)s" is the value of option
//    `name` of the same section or of the defaults, at most
//    MAX_INTERPOLATION_DEPTH references deep and MAX_INTERPOLATED_SIZE bytes
//    long; anything else after "%" is an error when the value is read (or set);
//  - an option before the first header, or a line that is none of these,
//    fails the whole parse with ConfigParseError.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node/util/keyed_hash.hpp"

namespace merva::util {

// Malformed INI text, or a file that is not UTF-8; names the source and line.
class ConfigParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value whose "%" expansion fails: a lone "%", a reference to a missing
// option, or references nested too deep (a value that refers to itself).
class InterpolationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NoSectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NoOptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A section or option that the description does not allow.
class UnknownConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
// How many "%(name)s" references deep a value may expand.
inline constexpr int MAX_INTERPOLATION_DEPTH = 10;
// The most bytes a value may expand to (each reference followed counts as a
// byte too, so references to empty values cannot multiply without bound).
inline constexpr std::size_t MAX_INTERPOLATED_SIZE = std::size_t(1) << 20;

// The parsed contents of an INI file: sections in file order, each an ordered
// mapping from lower-case option name to stored (unexpanded) value.
class Config {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;

  // Section names in file order; DEFAULT is not among them.
  std::vector<std::string> sections() const;
  bool has_section(std::string_view section) const;
  // True when the section (or the defaults) holds the option.
  bool has_option(std::string_view section, std::string_view option) const;
  // The section's option names: its own in file order, then the defaults'
  // that it does not override. NoSectionError for a missing section.
  std::vector<std::string> options(std::string_view section) const;
  // The expanded value. NoSectionError, NoOptionError, InterpolationError.
  std::string get(std::string_view section, std::string_view option) const;
  // (name, expanded value) of every option of options(section), in that order.
  Items items(std::string_view section) const;

  // Adds an empty section; an existing one, or "DEFAULT", is refused.
  void add_section(std::string_view section);
  // Stores `value` for the option (its name folded to lower case). The
  // section must exist ("DEFAULT" always does); a value whose "%" would not
  // expand is refused with InterpolationError.
  void set(std::string_view section, std::string_view option, std::string_view value);

  // Parses `text` into this object (rules above, less the byte-order mark);
  // `source` names the text in errors.
  void read_string(std::string_view text, std::string_view source);

  // The writer's form: "[name]" lines, "name = value" lines (continuation
  // lines of a value begin with a tab), an empty line after each section; the
  // defaults first when there are any.
  std::string to_ini_text() const;

 private:
  struct Section {
    std::string name;
    Items options;  // stored values
    // Option name -> position in `options`, so reading a large file is not quadratic.
    std::unordered_map<std::string, std::size_t, KeyedStringHash, std::equal_to<>> index;
  };
  Section* find(std::string_view section);
  const Section* find(std::string_view section) const;
  const Section* find_or_throw(std::string_view section) const;  // NoSectionError
  const std::string* lookup(const Section& section, std::string_view option) const;
  void expand(const Section& section, std::string_view option, std::string_view raw, int depth,
              std::string& out, std::size_t& work) const;
  // Stores the option's value (the last wins); returns where it is kept.
  static std::string& store(Section& section, std::string name, std::string_view value);

  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t, KeyedStringHash, std::equal_to<>> section_index_;
  Section defaults_{std::string(DEFAULT_SECTION), {}, {}};
};

// What sections and options are valid. Immutable once made.
class ValidConfiguration {
 public:
  using StaticSections = std::map<std::string, std::vector<std::string>, std::less<>>;
  using SectionPredicate = std::function<bool(std::string_view section)>;
  using ItemPredicate = std::function<bool(std::string_view section, std::string_view item)>;

  // Absent predicates accept nothing.
  explicit ValidConfiguration(StaticSections static_valid_sections,
                              SectionPredicate is_valid_section = nullptr,
                              ItemPredicate is_valid_item = nullptr);

  static ValidConfiguration everything();
  static ValidConfiguration nothing();

  bool is_valid_section(std::string_view section_name) const;
  bool is_valid_item(std::string_view section_name, std::string_view item_name) const;
  // A new description: the other's static sections laid over this one's (a
  // section in both takes the other's option list whole), and predicates that
  // accept what either accepts.
  ValidConfiguration update(const ValidConfiguration& valid_config) const;

 private:
  StaticSections static_valid_sections_;
  SectionPredicate is_valid_section_;
  ItemPredicate is_valid_item_;
};

// Reads the file (all rules). I/O errors are std::system_error.
Config get_config(const std::string& merva_cfg);
// Reads text (all rules but the byte-order mark); errors name "<string>".
Config get_config_from_string(std::string_view merva_cfg_string);
// Sets one option, creating the section when missing; throws AssertionError
// when the option does not read back exactly as `value`.
void set_config(Config& config, std::string_view section, std::string_view option,
                std::string_view value);
// Writes the configuration through a sibling with an unpredictable name,
// fsynced and renamed onto `merva_cfg`; parent directories are created.
void write_config(const std::string& merva_cfg, const Config& config);
// Raises UnknownConfigError for the first section or option (in file order)
// that `valid_config` does not allow. `fname` names the file in the message.
void validate_config(std::string_view fname, const Config& cfg,
                     const ValidConfiguration& valid_config);
// An independent copy that reads back the same expanded values (every "%"
// doubled), without a defaults section of its own.
Config copy_config(const Config& old);

}  // namespace merva::util
