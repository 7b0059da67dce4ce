// The alias commands (see add_alias.hpp).
#include "node/cli/add_alias.hpp"

#include <algorithm>
#include <filesystem>

#include "node/cli/common_http.hpp"
#include "node/core/uri.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

namespace {

// Checks a new alias name, obtains a directory cap and appends the pair to the text file
// private/aliases below the node directory. Both adding commands run the name checks first, so a
// refused name costs neither a parse of the cap nor a request to the gateway, and the file is
// written just before success is reported. Listing goes the other way: it reads the stored
// aliases, parses each cap and prints the result as JSON or as one aligned line per alias.
std::string aliases_path(const std::string& nodedir) {
  return (std::filesystem::path(nodedir) / "private" / "aliases").string();
}

// The checks of a new alias name, in order; the failure printed, 1.
std::optional<int> refuse_alias(FileStoreOptions& options, const std::string& alias) {
  // The file separates name and cap with a colon, so a name like a:b would be stored as "a:b: cap"
  // and blur where the name ends.
  if (alias.find(':') != std::string::npos) {
    *options.err << "Alias names cannot contain colons.\n";
    return 1;
  }
  if (alias.find(' ') != std::string::npos) {
    *options.err << "Alias names cannot contain spaces.\n";
    return 1;
  }
  // A line end would split the aliases file's line and plant a second
  // alias; other control characters would reach terminals raw.
  if (std::any_of(alias.begin(), alias.end(), [](char c) {
        // A plain char may be signed, which would make the UTF-8 byte 0xC3 count as -61 and fail
        // the test below 0x20. As unsigned it is 195 and passes.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    *options.err << "Alias names cannot contain control characters.\n";
    return 1;
  }
  if (alias.empty()) {
    *options.err << "Alias names cannot be empty.\n";
    return 1;
  }
  // This check comes last because it has to read the node's aliases. A name in use is refused, so
  // neither command replaces an existing alias.
  if (get_aliases(options.node_directory).contains(alias)) {
    show_output(*options.err, "Alias {alias} already exists!", {{"alias", alias}});
    return 1;
  }
  return std::nullopt;
}

}  // namespace

// Each value is quoted once and then put in for its placeholder everywhere in the text, one pair
// at a time in list order. A placeholder without a pair is printed as it stands.
void show_output(std::ostream& stream, std::string_view template_text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string text(template_text);
  for (const auto& [name, value] : values) {
    std::string placeholder = "{" + std::string(name) + "}";
    std::string shown = util::quote_output(value);
    // The search goes on behind the inserted text, so a value that contains its own placeholder,
    // such as an alias named {alias}, is not expanded again and the loop ends.
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + shown.size())) {
      text.replace(at, placeholder.size(), shown);
    }
  }
  stream << text << "\n";
}

// Builds the whole new text in memory and hands it to the atomic writer; a missing file starts as
// empty text. Existing text "a: X" without a line end becomes "a: X", a line end, then "b: Y".
// Nothing is escaped here, so the alias must have passed refuse_alias first.
void add_line_to_aliasfile(const std::string& aliasfile, std::string_view alias,
                           std::string_view cap) {
  std::string text;
  if (std::filesystem::exists(aliasfile)) {
    text = util::from_utf8_or_none(util::read(aliasfile));
    // An empty file, too, gets a line end: its new text begins with an
    // empty line.
    if (!text.ends_with('\n')) text += '\n';
  }
  text += std::string(alias) + ": " + std::string(cap) + "\n";
  util::write_private_atomically(aliasfile, as_bytes_view(text));
}

int add_alias(AddAliasOptions& options) {
  if (auto refused = refuse_alias(options, options.alias)) return *refused;
  std::shared_ptr<const IURI> cap;
  try {
    // Parsing shows that the argument is a directory cap. What gets stored is the parsed cap's own
    // string form, not the text as typed.
    cap = from_string_dirnode(to_bytes(options.cap));
  } catch (const std::exception&) {
    *options.err << "Error: the cap given is not a directory cap; nothing was added.\n";
    return 1;
  }
  add_line_to_aliasfile(aliases_path(options.node_directory), options.alias,
                        to_text(cap->to_string()));
  show_output(*options.out, "Alias {alias} added", {{"alias", options.alias}});
  return 0;
}

int create_alias(CreateAliasOptions& options) {
  if (auto refused = refuse_alias(options, options.alias)) return *refused;
  // The address is joined without a separator, so node_url must end with a slash.
  auto response = do_http("POST", options.node_url + "uri?t=mkdir");
  if (auto failed = check_http_error(*response, *options.err)) return *failed;
  // The answer's body is the new cap. Surrounding whitespace is stripped because a line end inside
  // it would break the layout of one alias per line.
  std::string cap = util::from_utf8_or_none(to_bytes(detail::strip(response->read())));
  add_line_to_aliasfile(aliases_path(options.node_directory), options.alias, cap);
  show_output(*options.out, "Alias {alias} created", {{"alias", options.alias}});
  return 0;
}

int list_aliases(ListAliasesOptions& options) {
  // Read again: --dir-cap changes this run, not the node's aliases.
  auto aliases = get_aliases(options.node_directory);
  ValueMap record;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows;
  for (const auto& [name, stored] : aliases) {
    auto parsed = from_string(stored);
    std::string readwrite = to_text(parsed->to_string());
    auto readonly_cap = parsed->get_readonly();
    // A cap this version cannot parse is shown as stored, without a
    // read-only form.
    std::string readonly = readonly_cap ? to_text(readonly_cap->to_string()) : "";
    record.insert(Value(name), Value::map({{"readwrite", readwrite}, {"readonly", readonly}}));
    rows.push_back({name, {readwrite, readonly}});
  }
  if (options.flag("json")) {
    std::string text = record.empty()
                           ? "{}"
                           : util::jsonbytes::dumps(Value(std::move(record)),
                                                    {.indent = 4, .key_separator = ": "});
    *options.out << text << "\n";
    return 0;
  }
  // Without aliases the plain listing prints nothing, not even an empty line, while the JSON form
  // still prints {}.
  if (rows.empty()) return 0;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, text_width(util::quote_output(row.first)));
  std::string text;
  for (const auto& [name, caps] : rows) {
    if (!text.empty()) text += "\n";
    // Names are padded on the left to line up their colons. The comparison guards an unsigned
    // subtraction that would otherwise wrap to a huge count whenever w exceeded width.
    std::size_t w = text_width(name);
    text += std::string(width > w ? width - w : 0, ' ') + name + ": " +
            (options.flag("readonly-uri") ? caps.second : caps.first);
  }
  *options.out << text << "\n";
  return 0;
}

}  // namespace merva::cli
