// The INI reader, writer and validator (see configutil.hpp).
#include "node/util/configutil.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "node/util/assertutil.hpp"
#include "node/util/bytes.hpp"
#include "node/util/fileutil.hpp"

namespace merva::util {

namespace {

constexpr std::string_view BLANKS = " \t\f\v";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Blanks are ASCII, so working on bytes cannot split a UTF-8 character. "  a b " has first 2 and
// last 4, which gives the three bytes "a b". The result is a view into the caller's text.
std::string_view strip(std::string_view s) {
  auto first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(BLANKS);
  return s.substr(first, last - first + 1);
}

// Lower case, code point by code point (ASCII-only names take the fast path).
std::string fold_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(name.size());
  while (pos < size) {
    if (bytes[pos] < 0x80) {
      char c = static_cast<char>(bytes[pos++]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (len <= 0) {  // not UTF-8: keep the byte as it is
      out.push_back(static_cast<char>(bytes[pos++]));
      continue;
    }
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    pos += len;
  }
  return out;
}

// utf8proc_iterate returns a negative length at a malformed sequence; refusing zero as well keeps
// the loop moving. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size) {
    if (bytes[pos] < 0x80) {
      ++pos;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (len <= 0) return false;
    pos += len;
  }
  return true;
}

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string where(std::string_view section, std::string_view option) {
  return "option '" + std::string(option) + "' in section [" + std::string(section) + "]";
}

// Checks that every "%" of `value` starts "%%" or "%(name)s"; returns the
// byte offset of the first that does not, or npos.
std::size_t bad_percent(std::string_view value) {
  // Each accepted form moves i to its last byte and the loop steps past it: "%(a)s" has its ")" at
  // 3, so i becomes 4 and the scan resumes at 5. "50%" returns 2, and "%()s" returns 0 for its
  // empty name.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') continue;
    if (i + 1 < value.size() && value[i + 1] == '%') {
      ++i;
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '(') {
      auto close = value.find(')', i + 2);
      if (close != std::string_view::npos && close > i + 2 && close + 1 < value.size() &&
          value[close + 1] == 's') {
        i = close + 1;
        continue;
      }
    }
    return i;
  }
  return std::string_view::npos;
}

}  // namespace

// --- Config ------------------------------------------------------------------

Config::Section* Config::find(std::string_view section) {
  // The defaults live outside sections_, so a [DEFAULT] header reaches them through here while
  // sections() stays free of them.
  if (section == DEFAULT_SECTION) return &defaults_;
  auto it = section_index_.find(section);
  // The pointer goes into a vector, so adding a section may leave it dangling. The stored position
  // stays right because sections are only ever appended.
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

const Config::Section* Config::find(std::string_view section) const {
  return const_cast<Config*>(this)->find(section);
}

const Config::Section* Config::find_or_throw(std::string_view section) const {
  const Section* s = find(section);
  if (s == nullptr) throw NoSectionError("No section: [" + std::string(section) + "]");
  return s;
}

// Expects a name already folded, since the index holds lower-case names. Null means that neither
// the section nor the defaults have the option.
const std::string* Config::lookup(const Section& section, std::string_view option) const {
  auto it = section.index.find(option);
  if (it != section.index.end()) return &section.options[it->second].second;
  if (&section != &defaults_) {
    it = defaults_.index.find(option);
    if (it != defaults_.index.end()) return &defaults_.options[it->second].second;
  }
  return nullptr;
}

// A repeated option takes the new value but keeps its first place in the order. The returned
// reference points into the options vector, so rely on it only until the next option is added to
// this section.
std::string& Config::store(Section& section, std::string name, std::string_view value) {
  auto it = section.index.find(name);
  if (it != section.index.end()) {
    std::string& stored = section.options[it->second].second;
    stored = value;
    return stored;
  }
  section.index.emplace(name, section.options.size());
  section.options.emplace_back(std::move(name), std::string(value));
  return section.options.back().second;
}

std::vector<std::string> Config::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

bool Config::has_section(std::string_view section) const {
  return section != DEFAULT_SECTION && find(section) != nullptr;
}

bool Config::has_option(std::string_view section, std::string_view option) const {
  const Section* s = find(section);
  return s != nullptr && lookup(*s, fold_case(option)) != nullptr;
}

std::vector<std::string> Config::options(std::string_view section) const {
  const Section* s = find_or_throw(section);
  std::vector<std::string> names;
  for (const auto& option : s->options) names.push_back(option.first);
  if (s != &defaults_) {
    for (const auto& option : defaults_.options) {
      if (!s->index.contains(option.first)) names.push_back(option.first);
    }
  }
  return names;
}

std::string Config::get(std::string_view section, std::string_view option) const {
  const Section* s = find_or_throw(section);
  std::string name = fold_case(option);
  const std::string* value = lookup(*s, name);
  if (value == nullptr) throw NoOptionError("No " + where(section, name));
  if (value->find('%') == std::string::npos) return *value;
  std::string out;
  // Shared by all nested calls, so the size limit covers the whole expansion and not each value by
  // itself.
  std::size_t work = 0;
  expand(*s, name, *value, 1, out, work);
  return out;
}

// Appends the expansion of `raw` to `out`, calling itself for each reference. `section` stays the
// one asked for even when the value came from the defaults: with dir = /a and path = %(dir)s/x in
// DEFAULT, a section that sets dir = /b reads path as /b/x. A throw leaves `out` partly filled,
// and get then discards it.
void Config::expand(const Section& section, std::string_view option, std::string_view raw,
                    int depth, std::string& out, std::size_t& work) const {
  if (depth > MAX_INTERPOLATION_DEPTH) {
    throw InterpolationError("configuration " + where(section.name, option) +
                             " expands more than " + std::to_string(MAX_INTERPOLATION_DEPTH) +
                             " references deep (does a value refer to itself?)");
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (++work > MAX_INTERPOLATED_SIZE) {
      throw InterpolationError("configuration " + where(section.name, option) +
                               " expands to more than " + std::to_string(MAX_INTERPOLATED_SIZE) +
                               " bytes");
    }
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // "%%" is dealt with above, so passing this check means that "(name)s" follows and the search
    // for ")" below succeeds. The check covers the rest of `raw`, so a later bad "%" also throws
    // here.
    std::size_t bad = bad_percent(raw.substr(i));
    if (bad != std::string_view::npos) {
      throw InterpolationError("configuration " + where(section.name, option) +
                               ": '%' must be followed by '%' or '(name)s' in " +
                               single_quoted(raw));
    }
    auto close = raw.find(')', i + 2);
    // For "%(dir)s" at i = 0, close is 5 and the name is the three bytes from 2; i then moves to
    // the "s" at 6.
    std::string name = fold_case(raw.substr(i + 2, close - i - 2));
    const std::string* value = lookup(section, name);
    if (value == nullptr) {
      throw InterpolationError("configuration " + where(section.name, option) +
                               " refers to missing option '" + name + "' in " + single_quoted(raw));
    }
    expand(section, name, *value, depth + 1, out, work);
    i = close + 1;
  }
}

Config::Items Config::items(std::string_view section) const {
  Items out;
  for (std::string& name : options(section)) {
    std::string value = get(section, name);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

void Config::add_section(std::string_view section) {
  if (section == DEFAULT_SECTION) {
    throw std::invalid_argument("the section [DEFAULT] cannot be added: it always exists");
  }
  if (find(section) != nullptr) {
    throw std::invalid_argument("section [" + std::string(section) + "] already exists");
  }
  section_index_.emplace(std::string(section), sections_.size());
  sections_.push_back(Section{std::string(section), {}, {}});
}

void Config::set(std::string_view section, std::string_view option, std::string_view value) {
  Section* s = const_cast<Section*>(find_or_throw(section));
  std::string name = fold_case(option);
  // Checked before storing, so a refused value leaves the old one in place: "100%" is refused at
  // position 3. Only the syntax is checked; a reference to a missing option is accepted here and
  // fails in get if it is still missing then.
  std::size_t bad = bad_percent(value);
  if (bad != std::string_view::npos) {
    throw InterpolationError("configuration " + where(section, name) +
                             ": invalid '%' syntax at position " + std::to_string(bad) + " of " +
                             single_quoted(value));
  }
  store(*s, std::move(name), value);
}

// Adds to what the object already holds, and lines before a failing one stay stored. "%" is not
// checked here; a bad one surfaces when the value is read.
void Config::read_string(std::string_view text, std::string_view source) {
  Section* current = nullptr;
  std::string* value = nullptr;  // the option that an indented line continues
  std::size_t value_indent = 0;
  std::size_t lineno = 0;
  std::size_t pos = 0;
  auto fail = [&](std::string_view reason, std::string_view line) {
    throw ConfigParseError(std::string(source) + ", line " + std::to_string(lineno) + ": " +
                           std::string(reason) + ": " + single_quoted(line));
  };
  while (pos < text.size()) {
    // Lines end at "\n", "\r\n" or "\r".
    std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    // When no line end is left, end is the text size, so the substr is empty and pos goes one past
    // the text, which ends the loop. Taking "\r\n" as one line end keeps lineno right.
    pos = text.substr(end, 2) == "\r\n" ? end + 2 : end + 1;
    ++lineno;

    std::string_view stripped = strip(line);
    if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';') continue;
    std::size_t indent = line.find_first_not_of(BLANKS);
    // Tested before headers and options, so a deeper "[x]" or "a = 1" is text of the value. The
    // indent counts bytes, a tab being one. After an option at indent 2, a line at 4 continues it
    // and a line at 2 is parsed afresh.
    if (value != nullptr && indent > value_indent) {
      value->push_back('\n');
      value->append(stripped);
      continue;
    }
    if (stripped.front() == '[' && stripped.back() == ']' && stripped.size() >= 2) {
      std::string_view name = stripped.substr(1, stripped.size() - 2);
      if (name.empty()) fail("section header without a name", line);
      current = find(name);
      if (current == nullptr) {
        section_index_.emplace(std::string(name), sections_.size());
        sections_.push_back(Section{std::string(name), {}, {}});
        current = &sections_.back();
      }
      // With no option open, an indented line after a header is parsed as a new option. This also
      // drops a pointer that growing sections_ may have invalidated.
      value = nullptr;
      continue;
    }
    std::size_t delimiter = stripped.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      fail("not a section header, option, continuation or comment", line);
    }
    std::string name = fold_case(strip(stripped.substr(0, delimiter)));
    if (name.empty()) fail("option without a name", line);
    if (current == nullptr) fail("option before the first section header", line);
    std::string_view option_value = strip(stripped.substr(delimiter + 1));
    // The append in store may move earlier values, but `value` is replaced in the same step and so
    // does not keep an old address.
    value = &store(*current, std::move(name), option_value);
    value_indent = indent;
  }
}

std::string Config::to_ini_text() const {
  std::string out;
  auto write_section = [&out](const Section& s) {
    out += "[" + s.name + "]\n";
    for (const auto& [name, value] : s.options) {
      out += name;
      out += " = ";
      for (char c : value) {
        out.push_back(c);
        // Option names start in column 0, so the tab indents the next line deeper and read_string
        // joins it to the value again. Values go out as stored, with "%%" and references
        // unexpanded.
        if (c == '\n') out.push_back('\t');
      }
      out.push_back('\n');
    }
    out.push_back('\n');
  };
  if (!defaults_.options.empty()) write_section(defaults_);
  for (const auto& s : sections_) write_section(s);
  return out;
}

// --- ValidConfiguration ------------------------------------------------------

ValidConfiguration::ValidConfiguration(StaticSections static_valid_sections,
                                       SectionPredicate is_valid_section,
                                       ItemPredicate is_valid_item)
    : static_valid_sections_(std::move(static_valid_sections)),
      is_valid_section_(is_valid_section ? std::move(is_valid_section)
                                         : [](std::string_view) { return false; }),
      is_valid_item_(is_valid_item ? std::move(is_valid_item)
                                   : [](std::string_view, std::string_view) { return false; }) {}

ValidConfiguration ValidConfiguration::everything() {
  return ValidConfiguration(
      {}, [](std::string_view) { return true; },
      [](std::string_view, std::string_view) { return true; });
}

ValidConfiguration ValidConfiguration::nothing() { return ValidConfiguration({}); }

bool ValidConfiguration::is_valid_section(std::string_view section_name) const {
  // The predicate can be called unchecked because the constructor swaps an empty one for a lambda
  // that returns false; calling an empty std::function would throw.
  return static_valid_sections_.contains(section_name) || is_valid_section_(section_name);
}

bool ValidConfiguration::is_valid_item(std::string_view section_name,
                                       std::string_view item_name) const {
  // The list only adds permissions: an option missing from it is still put to the predicate. The
  // comparison is exact and Config yields lower-case names, so list entries must be lower case to
  // match.
  auto found = static_valid_sections_.find(section_name);
  if (found != static_valid_sections_.end() &&
      std::find(found->second.begin(), found->second.end(), item_name) != found->second.end()) {
    return true;
  }
  return is_valid_item_(section_name, item_name);
}

ValidConfiguration ValidConfiguration::update(const ValidConfiguration& valid_config) const {
  StaticSections merged = static_valid_sections_;
  for (const auto& [section, items] : valid_config.static_valid_sections_) {
    // If this one lists a and b for a section and the other lists only c, the result lists only c;
    // a still passes when either predicate accepts it.
    merged[section] = items;
  }
  return ValidConfiguration(
      std::move(merged),
      [a = is_valid_section_, b = valid_config.is_valid_section_](std::string_view s) {
        return a(s) || b(s);
      },
      [a = is_valid_item_, b = valid_config.is_valid_item_](
          std::string_view s, std::string_view i) { return a(s, i) || b(s, i); });
}

// --- Operations --------------------------------------------------------------

Config get_config(const std::string& merva_cfg) {
  std::string text = to_text(read(merva_cfg));
  if (!is_valid_utf8(text)) {
    throw ConfigParseError("configuration file '" + merva_cfg + "' is not valid UTF-8");
  }
  std::string_view body = text;
  // Left in, the mark would stand before the "[" of a first-line header, which would then not be
  // recognised as one.
  if (body.starts_with(BYTE_ORDER_MARK)) body.remove_prefix(BYTE_ORDER_MARK.size());
  Config config;
  config.read_string(body, merva_cfg);
  return config;
}

Config get_config_from_string(std::string_view merva_cfg_string) {
  Config config;
  config.read_string(merva_cfg_string, "<string>");
  return config;
}

void set_config(Config& config, std::string_view section, std::string_view option,
                std::string_view value) {
  if (!config.has_section(section)) config.add_section(section);
  config.set(section, option, value);
  // get expands, so a value whose expansion differs from its text fails the check: "50%%" reads
  // back as "50%". The value is already stored by then.
  std::string read_back = config.get(section, option);
  _assert(read_back == value, "set_config: the option does not read back as set",
          std::string(section), std::string(option), std::string(value),
          named("read_back", read_back));
}

void write_config(const std::string& merva_cfg, const Config& config) {
  // Without a "/", rfind gives npos and npos + 1 wraps to 0, so the directory is empty and none is
  // made. "conf/merva.cfg" gives "conf/".
  std::string slash_dir = merva_cfg.substr(0, merva_cfg.rfind('/') + 1);
  if (!slash_dir.empty()) make_dirs(slash_dir);
  std::string pattern = merva_cfg + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) detail::throw_os_error("create temporary sibling of", merva_cfg);
  std::string tmp = name.data();
  try {
    detail::write_all_and_sync(fd, as_bytes_view(config.to_ini_text()), tmp);
    int rc = ::close(fd);
    // Cleared before the result is examined, so that the handler does not close the descriptor a
    // second time after a failed close, when its number may already belong to another file.
    fd = -1;
    if (rc != 0) detail::throw_os_error("close", tmp);
    move_into_place(tmp, merva_cfg);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Comes after the move because a rename is sure to survive a crash only once its directory is
  // synced. It is outside the try since no temporary file is left to remove.
  detail::sync_parent_directory(merva_cfg);
}

void validate_config(std::string_view fname, const Config& cfg,
                     const ValidConfiguration& valid_config) {
  // sections() leaves out DEFAULT, but options() includes the defaults, so a default option must
  // be valid in every listed section.
  for (const std::string& section : cfg.sections()) {
    if (!valid_config.is_valid_section(section)) {
      throw UnknownConfigError("'" + std::string(fname) + "' contains unknown section [" + section +
                               "]");
    }
    for (const std::string& option : cfg.options(section)) {
      if (!valid_config.is_valid_item(section, option)) {
        throw UnknownConfigError("'" + std::string(fname) + "' section [" + section +
                                 "] contains unknown option '" + option + "'");
      }
    }
  }
}

Config copy_config(const Config& old) {
  Config copy;
  for (const std::string& section : old.sections()) {
    copy.add_section(section);
    // items expands values and includes the defaults, so each copied section carries its own
    // finished text, and later changes to a referenced option no longer reach it. A value that
    // fails to expand stops the copy.
    for (const auto& [name, value] : old.items(section)) {
      std::string escaped;
      for (char c : value) {
        escaped.push_back(c);
        // Doubling undoes what get will do: "50%" is stored as "50%%" and reads back as "50%".
        // Undoubled, set would refuse it.
        if (c == '%') escaped.push_back('%');
      }
      copy.set(section, name, escaped);
    }
  }
  return copy;
}

}  // namespace merva::util
