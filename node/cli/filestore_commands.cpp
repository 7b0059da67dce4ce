// The listing and single-file commands (see filestore_commands.hpp).
#include "node/cli/filestore_commands.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>

#include "node/cli/common_http.hpp"
#include "node/cli/json_fields.hpp"
#include "node/cli/local_files.hpp"
#include "node/crypto/evp.hpp"
#include "node/crypto/rsa.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"

// POSIX leaves this declaration to the program. webopen passes it to posix_spawnp so that the
// browser starts with this process's environment.
extern char** environ;

namespace merva::cli {

namespace {

// Takes in the whole 2xx range, 200 to 299. The -1 that stands for a failed connection falls
// outside, so it needs no test of its own.
bool success(int status) { return status >= 200 && status < 300; }

// A path without a slash is its own last segment. "docs/a.txt" gives "a.txt", while "docs/" gives
// an empty string, a case same_entry has to test for.
std::string last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

using json::member;

std::optional<std::string> text_member(const Value& object, std::string_view name) {
  return json::text(member(object, name));
}

// The span of times a listing shows: years 1 to 9999. Outside it (and for
// what is no finite number) the cell is "?".
constexpr double EARLIEST_TIME = -62135596800.0, LATEST_TIME = 253402300799.0;

// "%b %d %H:%M" in local time, or the year instead of the time for a link
// more than 180 days old.
std::string format_time(double when, double now) {
  // The test is written as a negated range because NaN fails both comparisons and so ends up here
  // too. It must come before the cast below, since converting a double that time_t cannot hold is
  // undefined.
  if (!(when >= EARLIEST_TIME && when <= LATEST_TIME)) return "?";
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  if (!localtime_r(&t, &local)) return "?";
  char text[64];
  // 15552000 is 180 days of 86400 seconds. A link exactly that old still shows its time, and so
  // does one dated in the future, where the difference is negative. The double space before the
  // year makes up for its four characters against the five of "14:30", so both forms are equally
  // wide.
  const char* format = now - when > 15552000 ? "%b %d  %Y" : "%b %d %H:%M";
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// A file's size: a whole number of bytes, else "?".
std::string format_size(const Value* size) {
  auto bytes = json::integer(size);
  return bytes && *bytes >= 0 ? std::to_string(*bytes) : "?";
}

// The cap to link for a node's JSON ("rw_uri", else "ro_uri").
std::optional<std::string> cap_of_json(std::string_view body) {
  // A node's JSON is a two-item list of type and properties; only the properties matter here. A
  // body that does not parse throws out of this function: parent_cap turns that into "no cap",
  // while move_or_link lets it pass to its caller.
  Value node = util::jsonbytes::loads(body);
  if (!node.is_list() || node.items().size() != 2) return std::nullopt;
  const Value& properties = node.items()[1];
  // The write cap comes first so that the new link keeps write access where the source has it; the
  // read-only cap is the fallback.
  if (auto rw = text_member(properties, "rw_uri")) return rw;
  return text_member(properties, "ro_uri");
}

std::string url_safe_base64(BytesView data) {
  // Base64 gives four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra one. Four bytes of data need 4 * 2 + 1 = 9 characters of
  // room; the call returns 8, and the resize below drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  for (auto& c : out) {
    // The result becomes a query argument in put, where a plain "+" can be read as a space and "/"
    // is a delimiter. The two replacements are those of the URL-safe alphabet; any "=" padding
    // stays.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The private key of --private-key-path as the gateway takes it: unencrypted
// PKCS#8 DER in URL-safe base64.
std::string encoded_private_key(const std::string& path) {
  // BIO_new_mem_buf reads from this buffer without copying it, so `pem` has to outlive `bio`.
  // Declaring it first ensures that, as locals are destroyed in reverse order.
  Bytes pem = util::read(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw std::runtime_error("out of memory reading the private key");
  // An empty pass phrase: a key file that asks for one is refused, never
  // prompted for.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!key) {
    throw std::invalid_argument("cannot read a PEM private key from " + util::quote_output(path) +
                                ": " + crypto::detail::openssl_errors());
  }
  crypto::rsa::PrivateKey rsa_key(crypto::detail::adopt_pkey(key, "private key"));
  return url_safe_base64(crypto::rsa::der_string_from_signing_key(rsa_key));
}

// One line of the table. Rows printed together need as many cells as the first one, because
// print_table takes its column count from there and indexes the others by it.
struct Row {
  std::vector<std::string> cells;
};

// Works in two passes: the first settles widths and alignment over the whole table, the second
// prints. A late row can therefore still change how the first one is laid out.
void print_table(const std::vector<Row>& rows, std::ostream& out) {
  if (rows.empty()) return;
  std::size_t columns = rows.front().cells.size();
  std::vector<std::size_t> widths(columns, 0);
  // Columns are right-aligned unless marked otherwise. A table with a single column, such as a
  // listing of names alone, starts out left-aligned.
  std::vector<bool> left(columns, columns == 1);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < columns; ++c) {
      widths[c] = std::max(widths[c], text_width(row.cells[c]));
      // One cell that starts with "URI" is enough to left-align its whole column, including rows
      // whose cell there is empty or "-".
      if (row.cells[c].starts_with("URI")) left[c] = true;
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) line += ' ';
      // The subtraction is unsigned. It cannot wrap, because the width is the maximum of the same
      // text_width values taken in the first pass.
      std::string pad(widths[c] - text_width(row.cells[c]), ' ');
      line += left[c] ? row.cells[c] + pad : pad + row.cells[c];
    }
    // Removes the padding after the last cell. For a line of blanks only, find_last_not_of returns
    // npos, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(" \t") + 1);
    out << line << "\n";
  }
}

}  // namespace

// Turns an alias or cap argument into cap, path and URL. An unknown alias is reported on `err`
// here, so callers just return 1 when they get nothing. Other exceptions pass through.
std::optional<GridLocation> resolve_grid(const FileStoreOptions& options, std::string_view argument,
                                         std::ostream& err,
                                         std::optional<std::string_view> default_alias) {
  try {
    auto [target, path] = get_alias(options.aliases, argument, default_alias);
    const Bytes* cap = std::get_if<Bytes>(&target);
    if (!cap) return std::nullopt;
    GridLocation location{to_text(*cap), to_text(path), ""};
    location.url = grid_url(options.node_url, location.cap, location.path);
    return location;
  } catch (const UnknownAliasError& e) {
    e.display(err);
    return std::nullopt;
  }
}

std::optional<GridLocation> resolve_starting_point(const FileStoreOptions& options,
                                                   std::string_view argument, std::ostream& err) {
  auto location = resolve_grid(options, argument, err);
  // A path of just "/" is treated as the cap's own root. Path and URL are changed together,
  // because callers may use either one.
  if (location && location->path == "/") {
    location->path.clear();
    location->url = grid_url(options.node_url, location->cap, "");
  }
  return location;
}

// Does no network access and takes the current time as a parameter, so its output depends on the
// arguments and the local time zone. It first reduces a directory or a single file to one list of
// children, then makes one row from each. Entries of unknown type bring a warning but still end in
// status 0; only an unusable body gives 1.
int render_listing(const ListOptions& options, std::string_view body, std::string_view path,
                   double now, std::ostream& out, std::ostream& err) {
  Value parsed;
  try {
    parsed = util::jsonbytes::loads(body);
  } catch (const std::exception& e) {
    err << "error: " << util::quote_output(std::string(e.what()), false) << "\n";
    err << "Could not parse JSON response:\n" << util::quote_output(body, false) << "\n";
    return 1;
  }
  // The order of the tests matters: items() is asked for only once the value is known to be a
  // list, and item 0 only once there are two.
  if (!parsed.is_list() || parsed.items().size() != 2 || !parsed.items()[0].is_text()) {
    err << "error: the gateway's answer is not a node description\n";
    return 1;
  }
  std::string nodetype = parsed.items()[0].as_text();
  const Value& properties = parsed.items()[1];
  // name -> (type, object), in code-point order of the names.
  std::vector<std::pair<std::string, std::pair<std::string, Value>>> children;
  if (nodetype == "dirnode") {
    const Value* list = member(properties, "children");
    if (list && list->is_map()) {
      for (const auto& [name, child] : list->as_map()) {
        if (!name.is_text()) continue;
        // These defaults stand when a child is not a two-item list. Its empty type then matches
        // neither known kind, so the entry is still listed, with "?" marks, instead of being
        // dropped.
        std::string type;
        Value object = Value::map();
        if (child.is_list() && child.items().size() == 2) {
          if (child.items()[0].is_text()) type = child.items()[0].as_text();
          object = child.items()[1];
        }
        children.push_back({name.as_text(), {type, object}});
      }
    }
  } else {
    // Anything but a directory becomes a listing of one row, named after the last segment of the
    // path that was asked for. With an empty path the name is empty too.
    Value object = properties.is_map() ? properties : Value::map();
    if (!member(object, "metadata")) object.as_map().insert(Value("metadata"), Value::map());
    children.push_back({last_segment(path), {nodetype, object}});
  }
  // std::string compares its characters as unsigned bytes, and for UTF-8 that order is the same as
  // code-point order.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // The flags are read once, before the loop, so that each row gets the same set of cells, as
  // print_table requires.
  bool long_format = options.flag("long"), classify = options.flag("classify");
  bool show_uri = options.flag("uri"), show_readonly = options.flag("readonly-uri");
  bool unknown_seen = false;
  std::vector<Row> rows;
  for (const auto& [name, entry] : children) {
    const auto& [type, object] = entry;
    const Value* metadata = member(object, "metadata");
    std::optional<double> when;
    if (metadata) {
      const Value* own = member(*metadata, "merva");
      // The link's own creation time wins over "ctime". A value of 0 counts as not recorded: with
      // linkcrtime 0 and ctime 1700000000 the row shows 1700000000. If neither is a number, the
      // cell is "-".
      if (auto crtime = json::number(own ? member(*own, "linkcrtime") : nullptr);
          crtime && *crtime != 0) {
        when = crtime;
      } else {
        when = json::number(member(*metadata, "ctime"));
      }
    }
    std::optional<std::string> rw = text_member(object, "rw_uri");
    std::optional<std::string> ro = text_member(object, "ro_uri");
    std::string letter, size, mark;
    if (type == "dirnode") {
      letter = "d", size = "-", mark = "/";
    } else if (type == "filenode") {
      letter = "-";
      size = format_size(member(object, "size"));
      mark = rw ? "*" : "";
    } else {
      letter = size = mark = "?";
      // Only remembered here, so the warning appears once, after the table, however many unknown
      // entries there are.
      unknown_seen = true;
    }
    // The letters follow from which caps are present. A directory with both caps gives "drwx", a
    // file with only a read cap "-r--", and an unknown object with neither "?---".
    std::string mode =
        letter + (ro ? "r" : "-") + (rw ? "w" : "-") + (type == "dirnode" ? "x" : "-");
    Row row;
    if (long_format) {
      row.cells.push_back(mode);
      row.cells.push_back(size);
      row.cells.push_back(when ? format_time(*when, now) : "-");
    }
    // Names come from the directory: control characters are shown escaped,
    // never sent raw to the terminal.
    row.cells.push_back(util::quote_output(name, false, true) + (classify ? mark : ""));
    // This column prefers the write cap and falls back to the read-only one, then to an empty
    // cell. The read-only column never shows a write cap and puts "-" where there is no read-only
    // one.
    if (show_uri) row.cells.push_back(rw ? *rw : ro.value_or(""));
    if (show_readonly) row.cells.push_back(util::quote_output(ro.value_or("-"), false));
    rows.push_back(std::move(row));
  }
  print_table(rows, out);
  if (unknown_seen) {
    err << "\nThis listing included unknown objects. Using a webapi server that supports\n"
           "a later version of Merva may help.\n";
  }
  return 0;
}

int list_(ListOptions& options) {
  std::string where = options.where;
  // Removes one slash only, so "docs/" is looked up as "docs".
  if (where.ends_with('/')) where.pop_back();
  auto location = resolve_grid(options, where, *options.err);
  if (!location) return 1;
  auto response = do_http("GET", location->url + "?t=json");
  // A missing entry has a status of its own, 2, so that scripts can tell it from the general
  // failure 1.
  if (response->status == 404) {
    *options.err << "No such file or directory\n";
    return 2;
  }
  // Of a status of 500, for example, 244 remains (500 - 256).
  if (response->status != 200) {
    *options.err << format_http_error("Error during GET", *response) << "\n";
    // The system keeps the low eight bits of an exit status; a failed
    // connection (-1) is 255.
    return response->status & 0xff;
  }
  std::string body = response->read();
  if (options.flag("json")) {
    // With --json the body is passed on unchanged, but only when it is printable ASCII. Otherwise
    // it goes to the error stream in escaped form and the command fails, so a program reading
    // standard output never receives an altered document.
    if (util::is_printable_ascii(as_bytes_view(body))) {
      *options.out << body << "\n";
      return 0;
    }
    *options.err << "The JSON response contained unprintable characters:\n"
                 << util::quote_output(body, false) << "\n";
    return 1;
  }
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return render_listing(options, body, location->path, now, *options.out, *options.err);
}

// Streams the body block by block instead of holding it whole. The status is checked before the
// destination is opened, so a refused request does not touch the target, and the file is committed
// only after the length has been checked.
int get(GetOptions& options) {
  auto location = resolve_grid(options, options.from_file, *options.err);
  if (!location) return 1;
  auto response = do_http("GET", location->url);
  if (response->status != 200 && response->status != 201) {
    *options.err << format_http_error("Error during GET", *response) << "\n";
    return 1;
  }
  std::optional<SiblingFile> file;
  if (options.to_file) file.emplace(*options.to_file);
  std::uint64_t received = 0;
  // Whole blocks, each filled by as many socket reads as it takes: one
  // large write per block.
  std::string block;
  // A block that could not be filled marks the end of the body. A body of two blocks and 10 bytes
  // takes three rounds; one of exactly two blocks also takes three, the last reading nothing.
  for (bool more = true; more;) {
    // For a file, a buffer is fetched in each round because write() below is given the previous
    // one by move. For standard output the buffer stays here and is reused, so it is allocated
    // only once.
    if (file) {
      block = file->block();
    } else if (block.empty()) {
      block = std::string(SiblingFile::BLOCK_SIZE, '\0');
    }
    std::size_t filled = 0;
    while (filled < block.size()) {
      std::size_t got = response->read_into(std::span(block).subspan(filled));
      if (got == 0) break;
      filled += got;
    }
    // Has to be worked out before the resize below, which makes the block's size equal to `filled`
    // and would keep the loop going for ever.
    more = filled == block.size();
    received += filled;
    if (file) {
      block.resize(filled);
      file->write(std::move(block));
    } else {
      options.out->write(block.data(), static_cast<std::streamsize>(filled));
    }
  }
  // A connection that closes early looks like a normal end to the loop above, and only the
  // announced length reveals it: 900 bytes of 1000 throws before commit. Without an announced
  // length there is nothing to compare.
  if (response->content_length && received != *response->content_length) {
    throw HttpBodyError("the download ended after " + std::to_string(received) + " of " +
                        std::to_string(*response->content_length) + " bytes");
  }
  if (file) {
    file->commit();
  } else {
    // Stream writes normally record a failure in the stream's state rather than throw. Flushing
    // first brings out errors still waiting in the buffer, such as a full disk, before the state
    // is tested.
    options.out->flush();
    if (!*options.out) throw std::runtime_error("writing to standard output failed");
  }
  return 0;
}

int get_with_report(GetOptions& options) {
  int status = get(options);
  // Says nothing when the data itself went to standard output.
  if (status == 0 && options.to_file) {
    *options.err << options.from_file << " retrieved and written to " << *options.to_file << "\n";
  }
  return status;
}

// Settles the request URL first, then appends the options as a query, and last sends the file or
// standard input. The gateway's answer goes to standard output and status messages to the error
// stream, so the output can be captured by a script.
int put(PutOptions& options) {
  std::optional<std::string> private_key;
  if (auto key_path = options.get("private-key-path")) {
    // Tested before the key file is opened, so a wrong combination of options never reads the key.
    if (!options.flag("mutable")) throw MervaError("Can only supply a private key for mutables.");
    private_key = encoded_private_key(*key_path);
  }
  std::string url;
  // Without a destination the upload goes to the bare "uri" address and is not linked into a
  // directory.
  if (!options.to_file) {
    url = options.node_url + "uri";
  } else if (options.to_file->starts_with("URI:MDMF:") ||
             options.to_file->starts_with("URI:SSK:")) {
    // A destination that is itself a mutable file's cap names the object to write to, so it skips
    // alias lookup and has no path.
    url = options.node_url + "uri/" + escape_path(*options.to_file);
  } else {
    auto location = resolve_grid(options, *options.to_file, *options.err);
    if (!location) return 1;
    if (location->path.starts_with('/')) {
      std::string suggestion = *options.to_file;
      // The suggestion is the argument without its first slash: "work:/a.txt" becomes
      // "work:a.txt".
      suggestion.erase(suggestion.find('/'), 1);
      *options.err << "Error: The remote filename must not start with a slash\n"
                   << "Please try again, perhaps with " << util::quote_output(suggestion) << "\n";
      return 1;
    }
    url =
        options.node_url + "uri/" + escape_path(location->cap) + "/" + escape_path(location->path);
  }
  std::vector<std::string> query;
  if (options.flag("mutable")) {
    query.push_back("mutable=true");
    if (private_key) query.push_back("private-key=" + *private_key);
  }
  if (auto format = options.get("format")) query.push_back("format=" + *format);
  // The first item is joined with "?" and later ones with "&", giving for example
  // "?mutable=true&format=...". The URL must not have a query before this point.
  for (std::size_t i = 0; i < query.size(); ++i) url += (i == 0 ? "?" : "&") + query[i];

  std::unique_ptr<HttpResponse> response;
  if (options.from_file) {
    std::ifstream file(*options.from_file, std::ios::binary);
    // Reports a file that cannot be opened before any request is made.
    if (!file) util::detail::throw_os_error("open", *options.from_file);
    response = do_http("PUT", url, file);
  } else {
    if (!options.quiet) *options.err << "waiting for file data on stdin..\n";
    Spool spool(*options.in);
    response = do_http("PUT", url, spool.stream());
  }
  if (response->status == 200 || response->status == 201) {
    *options.err << format_http_success(*response) << "\n";
    *options.out << util::quote_output(response->read(), false) << "\n";
    return 0;
  }
  *options.err << format_http_error("Error", *response) << "\n";
  return 1;
}

int mkdir(MakeDirectoryOptions& options) {
  std::optional<GridLocation> location;
  if (!options.where.empty()) {
    location = resolve_grid(options, options.where, *options.err);
    if (!location) return 1;
  }
  std::string format;
  // Starts with "&" because both URLs below already have "?t=mkdir" in front of it.
  if (auto f = options.get("format")) format = "&format=" + escape_path(*f);
  std::string url;
  // No argument and an argument that resolves to an empty path are handled alike: a new directory
  // is made without being linked anywhere.
  if (!location || location->path.empty()) {
    url = options.node_url + "uri?t=mkdir" + format;
  } else {
    std::string path = location->path;
    if (path.ends_with('/')) path.pop_back();
    url = grid_url(options.node_url, location->cap, path) + "?t=mkdir" + format;
  }
  auto response = do_http("POST", url);
  if (auto failed = check_http_error(*response, *options.err)) return *failed;
  *options.out << util::quote_output(detail::strip(response->read()), false) << "\n";
  return 0;
}

int unlink(UnlinkOptions& options) {
  auto location = resolve_grid(options, options.where, *options.err);
  if (!location) return 1;
  // Checked before the request, because with an empty path the URL would name the directory itself
  // and no entry in it.
  if (location->path.empty()) {
    *options.err
        << "\n'merva unlink' can only unlink directory entries, so a path must be given.\n";
    return 1;
  }
  auto response = do_http("DELETE", location->url);
  if (response->status == 200) {
    *options.out << format_http_success(*response) << "\n";
    return 0;
  }
  *options.err << format_http_error("ERROR", *response) << "\n";
  return 1;
}

namespace {

// Both modes share the steps up to the link request; `move` adds the same-entry check before it
// and the deletion after it.
enum class Mode { move, link };

// The cap of the directory holding `location`'s last segment, from its
// JSON; none when it cannot be learnt.
std::optional<std::string> parent_cap(const FileStoreOptions& options,
                                      const GridLocation& location) {
  std::string path = location.path;
  auto slash = path.rfind('/');
  // Cuts off the last segment: "a/b/c" becomes "a/b". A path without a slash becomes empty, which
  // means the directory of the cap itself.
  path = slash == std::string::npos ? "" : path.substr(0, slash);
  auto response = do_http("GET", grid_url(options.node_url, location.cap, path) + "?t=json");
  if (response->status != 200) return std::nullopt;
  try {
    return cap_of_json(response->read());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether FROM and TO name one entry: the same parent directory (by its
// cap, whatever alias or path reached it) and the same name after NFC.
// Linking it onto itself and then deleting the source would lose it.
bool same_entry(const FileStoreOptions& options, const GridLocation& from, const GridLocation& to) {
  std::string from_name = last_segment(from.path), to_name = last_segment(to.path);
  // The names are compared first because that needs no network; the two requests for the parents'
  // caps are made only when the names agree.
  if (from_name.empty() || to_name.empty()) return false;
  try {
    if (util::normalize(from_name) != util::normalize(to_name)) return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
  auto a = parent_cap(options, from), b = parent_cap(options, to);
  // Both caps must have been learnt. Two failed lookups would otherwise compare as equal and make
  // a move report success without doing anything.
  return a && b && *a == *b;
}

// Links the source's cap at the destination and, for a move, deletes the source entry afterwards.
// In that order a failure in between leaves two entries rather than none. Status 1 means that no
// deletion was attempted; 2 means that the link was made but deleting the original failed.
int move_or_link(TwoPathOptions& options, Mode mode) {
  std::ostream& err = *options.err;
  auto from = resolve_grid(options, options.from_file, err);
  if (!from) return 1;
  auto response = do_http("GET", from->url + "?t=json");
  if (!success(response->status)) {
    err << format_http_error("Error", *response) << "\n";
    return 1;
  }
  std::optional<std::string> cap = cap_of_json(response->read());
  if (!cap) {
    err << "Error: the source has no cap to link\n";
    return 1;
  }
  auto to = resolve_grid(options, options.to_file, err);
  if (!to) return 1;
  // A trailing slash means "into this directory", so the source's own name is appended: moving
  // "a/b.txt" to "docs/" gives "docs/b.txt". The path is extended along with the URL because
  // same_entry reads the path.
  if (to->url.ends_with('/')) {
    std::string name = last_segment(from->path);
    to->url += escape_path(name);
    to->path += name;
  }
  // Has to come before the link request. The move counts as done, and neither entry is touched.
  if (mode == Mode::move && same_entry(options, *from, *to)) {
    *options.out << "OK\n";
    return 0;
  }
  // The request body is the cap, not the file's contents, so the size of the source makes no
  // difference. An existing file at the destination may be replaced; a directory there is answered
  // with 409.
  auto linked = do_http("PUT", to->url + "?t=uri&replace=only-files", *cap);
  if (!success(linked->status)) {
    if (linked->status == 409) {
      err << "Error: You can't overwrite a directory with a file\n";
    } else {
      err << format_http_error("Error", *linked) << "\n";
      if (mode == Mode::move) err << "NOT removing the original\n";
    }
    return 1;
  }
  if (mode == Mode::move) {
    auto deleted = do_http("DELETE", from->url);
    if (!success(deleted->status)) {
      err << format_http_error("Error deleting original after move", *deleted) << "\n";
      return 2;
    }
  }
  *options.out << "OK\n";
  return 0;
}

}  // namespace

int mv(MvOptions& options) { return move_or_link(options, Mode::move); }
int ln(LnOptions& options) { return move_or_link(options, Mode::link); }

// Without an argument the node's own start page is opened.
int webopen(WebopenOptions& options) {
  std::string url = options.node_url;
  if (!options.where.empty()) {
    auto location = resolve_grid(options, options.where, *options.err);
    if (!location) return 1;
    // As in resolve_starting_point, a path of just "/" stands for the cap's root, so the URL is
    // built again without it.
    url = location->path == "/" ? grid_url(options.node_url, location->cap, "") : location->url;
  }
  if (options.flag("info")) url += "?t=info";
  // An argument vector, never a shell: the URL holds whatever the path held.
  const char* browser = std::getenv("BROWSER");
  // An unset and an empty BROWSER both fall back to xdg-open. The whole value is taken as the
  // program's name and is not split into words.
  std::string program = browser && *browser ? browser : "xdg-open";
  // The pointers lead into `program` and `url`, so neither string may change before the spawn. The
  // null entry ends the vector, as posix_spawnp requires.
  std::vector<char*> argv{program.data(), url.data(), nullptr};
  pid_t pid = 0;
  // `pid` names a child only when the call returns 0, so the wait belongs inside this branch; with
  // pid 0, waitpid would wait for any child in the process group.
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
  }
  return 0;
}

}  // namespace merva::cli
