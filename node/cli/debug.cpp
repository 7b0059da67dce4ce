// The debug command (see debug.hpp).
#include "node/cli/debug.hpp"

#include <algorithm>
#include <filesystem>
#include <random>

#include "node/cli/local_share.hpp"
#include "node/cli/share_dump.hpp"
#include "node/core/uri_extension.hpp"
#include "node/rpc/logtool.hpp"
#include "node/storage/common.hpp"
#include "node/storage/raw_file.hpp"
#include "node/util/base32.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/fileutil.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// The command name is asked for at run time and not written into the texts, so usage lines follow
// the name the program goes by.
std::string usage(std::string_view rest) {
  return "Usage: " + command_name() + " [global-options] debug " + std::string(rest);
}

// A help text with "{prog}" standing for the program's name.
std::string with_program(std::string text) {
  const std::string_view placeholder = "{prog}";
  // The search resumes behind the inserted name, so text just put in is not scanned again and the
  // loop ends whatever the name contains. With a five-letter name and a placeholder at position 1,
  // it goes on from position 6.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + command_name().size())) {
    text.replace(at, placeholder.size(), command_name());
  }
  return text;
}

// Takes an iterator range so that find-shares can leave out its first argument, the storage index.
// Order and duplicates are kept, so a directory named twice is searched twice.
std::vector<std::string> absolute_paths(std::vector<std::string>::const_iterator begin,
                                        std::vector<std::string>::const_iterator end) {
  std::vector<std::string> paths;
  for (auto it = begin; it != end; ++it) paths.push_back(util::argv_to_abspath(*it));
  return paths;
}

// Writes to the error stream, so a redirected catalogue holds share lines only. The catalogue
// functions call this and then carry on with the next item.
void report_error(std::ostream& err, const std::string& path, const std::exception& e) {
  err << "Error processing " << util::quote_output(path) << "\n"
      << util::exception_kind_and_text(e) << "\n";
}

// --- catalog-shares ---------------------------------------------------------------

void describe_mutable_share(const std::string& path, const std::string& si_s, double now,
                            std::ostream& out) {
  // The lease and type data come from the slot itself, the remaining fields from a reader that
  // depends on the type. Anything thrown here is caught in catalog_storage_index_dir and costs
  // only this one share's line.
  storage::MutableShareFile slot(path);
  std::vector<storage::LeasePtr> leases;
  for (auto& [number, lease] : slot.enumerate_leases()) leases.push_back(lease);
  auto earliest = earliest_expiry(leases);
  // This comes before the type is looked at, so a mutable share without leases is reported as an
  // error even if its type is unknown.
  if (!earliest) throw std::runtime_error("the share has no leases");
  // Whole seconds until the first lease runs out, cut down and not rounded: 10.9 seconds left
  // gives 10. A lease that has already expired gives 0 and not a negative number.
  const auto expiration = static_cast<long long>(std::max(0.0, *earliest - now));
  const auto type = slot_share_type(slot);
  const std::string quoted = util::quote_output(path);
  // Both mutable formats share this layout so that their lines can be sorted and compared
  // together. With k 3, N 10, length 1234 and sequence number 2, the middle of the line reads
  // "3/10 1234 #2:" followed by the root hash in base32.
  auto line = [&](const char* kind, unsigned k, unsigned n, std::uint64_t datalen,
                  std::uint64_t seqnum, BytesView root_hash) {
    out << kind << " " << si_s << " " << k << "/" << n << " " << datalen << " #" << seqnum << ":"
        << to_text(util::b2a(root_hash)) << " " << expiration << " " << quoted << "\n";
  };
  if (type == 0) {
    mutable_::SDMFShare share = read_sdmf_share(slot);
    line("SDMF", share.k, share.N, share.datalen, share.seqnum, share.root_hash);
  } else if (type == 1) {
    // The reader works on the local file, so its answer is taken directly with ready_value;
    // catalog_shares has no event loop on which it could wait.
    auto reader = std::make_shared<LocalSlotReadProxy>(path, slot.read_data_length());
    mutable_::VersionInfo v = ready_value(reader->get_verinfo());
    line("MDMF", v.k, v.N, v.datalen, v.seqnum, v.root_hash);
  } else {
    out << "UNKNOWN mutable " << quoted << "\n";
  }
}

// A missing key and a value of another type get the same error, which names the key. Without the
// type test, std::get would throw an error that does not say which field was wrong.
std::uint64_t ueb_integer(const UEBData& ueb, const char* key) {
  auto it = ueb.find(key);
  if (it == ueb.end() || !std::holds_alternative<std::uint64_t>(it->second)) {
    throw std::invalid_argument(std::string("URI extension block has no number ") + key);
  }
  return std::get<std::uint64_t>(it->second);
}

void describe_immutable_share(const std::string& path, const std::string& si_s, double now,
                              std::ostream& out) {
  storage::ShareFile share(path);
  auto earliest = earliest_expiry(share.get_leases());
  if (!earliest) throw std::runtime_error("the share has no leases");
  const auto expiration = static_cast<long long>(std::max(0.0, *earliest - now));
  // The proxy reads through the share object opened above, so share has to be declared first and
  // stay alive while proxy is used.
  LocalReadBucketProxy proxy(share);
  UEBData ueb = unpack_extension_readable(ready_value(proxy.get_uri_extension()));
  out << "CHK " << si_s << " " << ueb_integer(ueb, "needed_shares") << "/"
      << ueb_integer(ueb, "total_shares") << " " << ueb_integer(ueb, "size") << " "
      << to_text(std::get<Bytes>(ueb.at("UEB_hash"))) << " " << expiration << " "
      << util::quote_output(path) << "\n";
}

// The kind is taken from the file and not from its name or place. A file of neither kind still
// gets a line on the normal output, so the catalogue shows that something is there.
void describe_share(const std::string& path, const std::string& si_s, double now,
                    std::ostream& out) {
  switch (share_kind(path)) {
    case ShareKind::kMutable:
      describe_mutable_share(path, si_s, now, out);
      break;
    case ShareKind::kImmutable:
      describe_immutable_share(path, si_s, now, out);
      break;
    case ShareKind::kUnknown:
      out << "UNKNOWN really-unknown " << util::quote_output(path) << "\n";
      break;
  }
}

// Directory iteration has no defined order, so sorting makes repeated runs comparable. A directory
// that is missing or cannot be read throws, and catalog_shares relies on that to pass over nodes
// without storage.
std::vector<std::string> sorted_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Share numbers in numeric order; other names after them, in text order.
std::vector<std::string> in_share_number_order(std::vector<std::string> names) {
  // Eighteen digits always fit an unsigned long long, so std::stoull cannot fail here. A longer
  // run of digits counts as an ordinary name.
  auto number = [](const std::string& name) -> std::optional<unsigned long long> {
    if (name.empty() || name.size() > 18 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoull(name);
  };
  // "10", "2" and "notes" come out as "2", "10", "notes", where text order would put "10" first.
  // Names with the same value, such as "01" and "1", compare equal, and the stable sort keeps them
  // in the order they came in.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    auto na = number(a), nb = number(b);
    if (na && nb) return *na < *nb;
    // Exactly one of the two is a number at this point, and that one goes first.
    if (na || nb) return na.has_value();
    return a < b;
  });
  return names;
}

// There are two levels of error handling. The inner one reports a single bad share and goes on
// with the next; the outer one reports the directory and ends it, after a failed listing or an
// entry that is not a regular file. Lines already printed stay.
void catalog_storage_index_dir(const std::string& si_s, const fs::path& si_dir, double now,
                               std::ostream& out, std::ostream& err) {
  try {
    for (const auto& name : in_share_number_order(sorted_entries(si_dir))) {
      fs::path share = si_dir / name;
      // symlink_status does not follow links, so a symbolic link is refused even if it points to a
      // regular file.
      if (!fs::is_regular_file(fs::symlink_status(share))) {
        throw std::runtime_error("not a regular file: " + util::quote_output(share.string()));
      }
      try {
        describe_share(share.string(), si_s, now, out);
      } catch (const std::exception& e) {
        report_error(err, share.string(), e);
      }
    }
  } catch (const std::exception& e) {
    report_error(err, si_dir.string(), e);
  }
}

// --- corrupt-share --------------------------------------------------------------------

struct BitRange {
  // Both fields are byte positions counted from the start of the share file, not from the start of
  // its data area. The range is half open: start is the first byte of block data.
  std::uint64_t start;
  // One past the last byte of block data. Equal to or below start means there is no block data,
  // which corrupt_share turns into an error.
  std::uint64_t end;
};

// Finds the block data of an SDMF share as the stretch between the share_data and enc_privkey
// offsets in its header. Other mutable formats are refused, since their layout is not the one
// unpacked here.
BitRange mutable_block_range(const std::string& path) {
  storage::MutableShareFile slot(path);
  const std::uint64_t data_offset = storage::MutableShareFile::DATA_OFFSET;
  const std::uint64_t data_length = slot.read_data_length();
  // Only the beginning of the data is needed for the header, so at most 2000 bytes are read
  // however large the share is. A shorter share gives what it has, and an empty one is caught by
  // the next test before data[0] is touched.
  Bytes data = read_file_range(path, data_offset, std::min<std::uint64_t>(data_length, 2000));
  if (data.empty() || data[0] != 0)
    throw std::runtime_error("non-SDMF mutable shares not supported");
  mutable_::SDMFHeader header = mutable_::unpack_header(data);
  if (header.version != 0) throw std::runtime_error("we only handle v0 SDMF files");
  // The header counts its offsets from the start of the slot's data, so the data offset is added
  // to get positions in the file. Offsets of 100 and 612, for example, make a range of 512 bytes
  // that starts 100 bytes into the data.
  BitRange range{data_offset + header.offsets.at("share_data"),
                 data_offset + header.offsets.at("enc_privkey")};
  if (header.offsets.at("share_data") > data_length ||
      header.offsets.at("enc_privkey") > data_length) {
    throw std::runtime_error("the share's block lies outside its data");
  }
  return range;
}

// The counterpart for immutable shares: the blocks run from the data offset up to the plaintext
// hash tree. Here too the header's offsets are relative to the share data and are moved by the
// size of what precedes it in the file.
BitRange immutable_block_range(const std::string& path) {
  storage::ShareFile share(path);
  // Built without a server or bucket only to use its offset parser; the bytes to parse are read
  // from the local file on the next line.
  immutable::ReadBucketProxy proxy(nullptr, nullptr, {});
  immutable::ShareOffsets offsets = proxy._parse_offsets(share.read_share_data(0, 68));
  const std::uint64_t data_offset = storage::format::IMMUTABLE_DATA_OFFSET;
  if (offsets.data > share.get_length() || offsets.plaintext_hash_tree > share.get_length()) {
    throw std::runtime_error("the share's blocks lie outside its data");
  }
  return {data_offset + offsets.data, data_offset + offsets.plaintext_hash_tree};
}

}  // namespace

// --- The command and its table --------------------------------------------------------

std::string DebugCommand::synopsis() const {
  return "Usage: " + command_name() + " [global-options] debug COMMAND";
}

// Each entry ties a name to the options class that parses its arguments and the function that runs
// it. "repl" and "trial" share one class and one function, and obsolete() tells them apart by the
// name in the options.
std::vector<SubCommand> DebugCommand::subcommands() const {
  return {
      command<DumpOptions>("dump-share",
                           "Unpack and display the contents of a share (uri_extension and "
                           "leases).",
                           &dump_share),
      command<DumpCapOptions>("dump-cap", "Unpack a read-cap or write-cap.", &dump_cap),
      command<FindSharesOptions>("find-shares", "Locate sharefiles in node dirs.", &find_shares),
      command<CatalogSharesOptions>("catalog-shares", "Describe all shares in node dirs.",
                                    &catalog_shares),
      command<CorruptShareOptions>("corrupt-share", "Corrupt a share by flipping a bit.",
                                   &corrupt_share),
      command<ObsoleteOptions>("repl", "OBSOLETE", &obsolete),
      command<ObsoleteOptions>("trial", "OBSOLETE", &obsolete),
      command<LogtoolOptions>("logtool", "Utilities to access log files.", &logtool),
  };
}

std::optional<std::string> DebugCommand::description_unwrapped() const {
  return "\nPlease run e.g. '" + command_name() +
         " debug dump-share --help' for more details on each\nsubcommand.\n";
}

DumpOptions::DumpOptions() {
  add_flag("offsets", 0, "Display a table of section offsets.");
  add_flag("leases-only", 0, "Dump leases but not CHK contents.");
}

std::string DumpOptions::synopsis() const { return usage("dump-share SHARE_FILENAME"); }

// The path is made absolute while parsing, so dump_share does not depend on the current directory
// at the time it runs.
void DumpOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("Wrong number of arguments.");
  filename_ = util::argv_to_abspath(args.front());
}

std::optional<std::string> DumpOptions::description_unwrapped() const {
  return with_program(
      "Print lots of information about the given share, by parsing the share's\n"
      "contents. This includes share type, lease information, encoding parameters,\n"
      "hash-tree roots, public keys, and segment sizes. This command also emits a\n"
      "verify-cap for the file that uses the share.\n"
      "\n"
      " {prog} debug dump-share testgrid/node-3/storage/shares/4v/q2xm5wfj7bzd3n4kyh6tc2l5ie/0\n");
}

DumpCapOptions::DumpCapOptions() {
  add_parameter("nodeid", 'n', std::nullopt,
                "Specify the storage server nodeid (ASCII), to construct WE and secrets.");
  add_parameter("client-secret", 'c', std::nullopt,
                "Specify the client's base secret (ASCII), to construct secrets.");
  add_parameter("client-dir", 'd', std::nullopt,
                "Specify the client's base directory, from which a -c secret will be read.");
}

std::string DumpCapOptions::synopsis() const { return usage("dump-cap [options] FILECAP"); }

void DumpCapOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("Wrong number of arguments.");
  cap_ = args.front();
}

std::optional<std::string> DumpCapOptions::description_unwrapped() const {
  return with_program(
      "Print information about the given cap-string (aka: URI, file-cap, dir-cap,\n"
      "read-cap, write-cap). The URI string is parsed and unpacked. This prints the\n"
      "type of the cap, its storage index, and any derived keys.\n"
      "\n"
      " {prog} debug dump-cap "
      "URI:SSK-Verifier:q2xm5wfj7bzd3n4kyh6tc2l5ie:"
      "m3k7ptqzx2c6hwj5nb4yf7eudrg2s6oalq5vwe3ixk4tbn7pz2ha\n"
      "\n"
      "This may be useful to determine if a read-cap and a write-cap refer to the\n"
      "same file, or to extract the storage-index from a file-cap (to then use with\n"
      "find-shares)\n"
      "\n"
      "If additional information is provided (storage server nodeid and/or client\n"
      "base secret), this command will compute the shared secrets used for the\n"
      "write-enabler and for lease-renewal.\n");
}

std::string FindSharesOptions::synopsis() const {
  return usage("find-shares STORAGE_INDEX NODEDIRS..");
}

// The storage index is kept as text here and decoded in find_shares. Naming no node directory is
// accepted: the search then prints nothing and succeeds.
void FindSharesOptions::parse_args(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("must specify a storage index");
  storage_index_ = args.front();
  nodedirs_ = absolute_paths(args.begin() + 1, args.end());
}

std::optional<std::string> FindSharesOptions::description_unwrapped() const {
  return with_program(
      "Locate all shares for the given storage index. This command looks through one\n"
      "or more node directories to find the shares. It returns a list of filenames,\n"
      "one per line, for each share file found.\n"
      "\n"
      " {prog} debug find-shares q2xm5wfj7bzd3n4kyh6tc2l5ie testgrid/node-*\n"
      "\n"
      "It may be useful during testing, when running a test grid in which all the\n"
      "nodes are on a local disk. The share files thus located can be counted,\n"
      "examined (with dump-share), or corrupted/deleted to test checker/repairer.\n");
}

std::string CatalogSharesOptions::synopsis() const { return usage("catalog-shares NODEDIRS.."); }

void CatalogSharesOptions::parse_args(const std::vector<std::string>& args) {
  nodedirs_ = absolute_paths(args.begin(), args.end());
  if (nodedirs_.empty()) throw UsageError("must specify at least one node directory");
}

std::optional<std::string> CatalogSharesOptions::description_unwrapped() const {
  return with_program(
      "Locate all shares in the given node directories, and emit a one-line summary\n"
      "of each share. Run it like this:\n"
      "\n"
      " {prog} debug catalog-shares testgrid/node-* >allshares.txt\n"
      "\n"
      "The lines it emits will look like the following:\n"
      "\n"
      " CHK $SI $k/$N $filesize $UEB_hash $expiration $abspath_sharefile\n"
      " SDMF $SI $k/$N $filesize $seqnum/$roothash $expiration $abspath_sharefile\n"
      " UNKNOWN $abspath_sharefile\n"
      "\n"
      "This command can be used to build up a catalog of shares from many storage\n"
      "servers and then sort the results to compare all shares for the same file. If\n"
      "you see shares with the same SI but different parameters/filesize/UEB_hash,\n"
      "then something is wrong.\n");
}

CorruptShareOptions::CorruptShareOptions() {
  // "block-random" is the one value corrupt_share implements. Any other value gets through parsing
  // and is refused there, before the share file is looked at.
  add_parameter("offset", 'o', "block-random", "Specify which bit to flip.");
}

std::string CorruptShareOptions::synopsis() const { return usage("corrupt-share SHARE_FILENAME"); }

void CorruptShareOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("Wrong number of arguments.");
  filename_ = args.front();
}

std::optional<std::string> CorruptShareOptions::description_unwrapped() const {
  return with_program(
      "Corrupt the given share by flipping a bit. This will cause a\n"
      "verifying/downloading client to log an integrity-check failure incident, and\n"
      "downloads will proceed with a different share.\n"
      "\n"
      "The --offset parameter controls which bit should be flipped. The default is to\n"
      "flip a single random bit of the block data.\n"
      "\n"
      " {prog} debug corrupt-share testgrid/node-3/storage/shares/4v/q2xm5wfj7bzd3n4kyh6tc2l5ie/0\n"
      "\n"
      "Obviously, this command should not be used in normal operation.\n");
}

std::string ObsoleteOptions::synopsis() const {
  return "Usage: " + command_name() + " debug " + name() + " (OBSOLETE)";
}

std::string LogtoolOptions::synopsis() const { return usage("logtool COMMAND [logtool-options]"); }

namespace {

// The table needs static storage: subcommands() hands out factories that hold references to its
// elements and may be called long after that function has returned. The last field says whether
// the command takes --catch-up, which of these only "tail" does.
const LogtoolCommandOptions::Spec LOGTOOL_COMMANDS[] = {
    {"tail", "[--catch-up] (NODEDIR | FURLFILE | FURL)",
     "Print each message of a node's log as it is logged, until the node goes away. The node "
     "is named by its directory, a file holding its log port FURL, or that FURL.",
     true},
    {"dump", "INCIDENTFILE", "Print the messages of an incident report.", false},
    {"incidents", "NODEDIR", "List the incident reports of a node.", false},
};

}  // namespace

std::vector<SubCommand> LogtoolOptions::subcommands() const {
  std::vector<SubCommand> commands;
  for (const auto& spec : LOGTOOL_COMMANDS) {
    commands.push_back({spec.name,
                        [&spec] { return std::make_unique<LogtoolCommandOptions>(spec); },
                        spec.description,
                        [](BaseOptions& options, util::EventLoop&) {
                          // The cast is valid because the factory in the same entry creates
                          // exactly this class. An entry with another options class would need its
                          // own handler.
                          auto& command = static_cast<LogtoolCommandOptions&>(options);
                          return rpc::logtool_main(command.args(), *command.out, *command.err);
                        }});
  }
  return commands;
}

std::optional<std::string> LogtoolOptions::description_unwrapped() const {
  return with_program(
      "'{prog} debug logtool' runs the log tool that belongs to this\n"
      "node program. Please run '{prog} debug logtool COMMAND --help' for more\n"
      "details on each command.\n");
}

LogtoolCommandOptions::LogtoolCommandOptions(const Spec& spec) : spec_(spec) {
  if (spec.catch_up) add_flag("catch-up", 0, "First print the recent messages.");
}

std::string LogtoolCommandOptions::synopsis() const {
  return usage("logtool " + std::string(spec_.name) + " " + spec_.arguments);
}

// Rebuilds the argument list that logtool_main expects: the command's name, the flag if given,
// then the one operand. "tail --catch-up node-3" becomes "tail", "--catch-up", "node-3", whichever
// way round the user typed the flag and the operand.
void LogtoolCommandOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("Wrong number of arguments.");
  args_ = {spec_.name};
  // spec_.catch_up is tested first because the constructor declares the flag only for commands
  // that have it; the others are not asked for an option they do not know.
  if (spec_.catch_up && flag("catch-up")) args_.push_back("--catch-up");
  args_.push_back(args.front());
}

std::optional<std::string> LogtoolCommandOptions::description() const { return spec_.description; }

// --- The functions ------------------------------------------------------------------------

int do_debug(DebugCommand& options, util::EventLoop& loop) { return options.run_subcommand(loop); }

// The index is turned into its relative directory once, and that same path is then looked up below
// each node's storage/shares. Every entry found there is printed in the order the file system
// gives it, without checking that it is a share.
int find_shares(FindSharesOptions& options) {
  Bytes storage_index = storage::si_a2b(as_bytes_view(options.storage_index()));
  const std::string sharedir = storage::storage_index_to_dir(storage_index);
  for (const auto& nodedir : options.nodedirs()) {
    fs::path dir = fs::path(nodedir) / "storage" / "shares" / sharedir;
    std::error_code ec;
    // A node that holds no share of this index simply lacks the directory, so it is passed over in
    // silence. The error-code form keeps a missing path from throwing.
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      *options.out << util::quote_local_unicode_path(entry.path().string(), false) << "\n";
    }
  }
  return 0;
}

int catalog_shares(CatalogSharesOptions& options) {
  // The time is taken once for the whole run, so the remaining lease times of all lines are
  // measured from the same moment and can be compared.
  const double now = wall_clock_now();
  for (const auto& nodedir : options.nodedirs()) {
    fs::path shares = fs::path(nodedir) / "storage" / "shares";
    std::vector<std::string> prefixes;
    try {
      prefixes = sorted_entries(shares);
    } catch (const std::exception&) {
      continue;  // not a storage node
    }
    for (const auto& prefix : prefixes) {
      // "incoming" sits beside the prefix directories but is not one of them, so its contents must
      // not be read as storage indexes.
      if (prefix == "incoming") continue;
      fs::path prefix_dir = shares / prefix;
      try {
        // An unreadable prefix directory is reported and the walk goes on with the next one. Such
        // errors do not change the exit status, which is 0 whenever the walk reaches its end.
        for (const auto& si_s : sorted_entries(prefix_dir)) {
          catalog_storage_index_dir(util::quote_output(si_s, false), prefix_dir / si_s, now,
                                    *options.out, *options.err);
        }
      } catch (const std::exception& e) {
        report_error(*options.err, prefix_dir.string(), e);
      }
    }
  }
  return 0;
}

// Works out where the block data lies, picks one bit in it at random and flips it. All checks come
// before the file is opened for writing, so a share that is refused stays as it was.
int corrupt_share(CorruptShareOptions& options) {
  if (options.get("offset") != "block-random") {
    throw std::invalid_argument("other offsets not implemented");
  }
  const std::string& path = options.filename();
  BitRange range;
  switch (share_kind(path)) {
    case ShareKind::kMutable:
      range = mutable_block_range(path);
      break;
    case ShareKind::kImmutable:
      range = immutable_block_range(path);
      break;
    default:
      throw std::invalid_argument("not a share file: " + util::quote_output(path));
  }
  // Besides giving a clear message, this guards the range.end - 1 below: the random distribution
  // needs a lower bound that is not above its upper one.
  if (range.start >= range.end) {
    throw std::runtime_error("the share has no block data to corrupt");
  }
  // The headers only claim where the blocks are; the file says where it ends.
  if (range.end > fs::file_size(path)) {
    throw std::runtime_error("the share's blocks lie past the end of the file");
  }
  std::random_device random;
  // The distribution includes both bounds while the range excludes its end, hence the minus one.
  // For the range [500, 1012) the offset lies between 500 and 1011.
  std::uint64_t offset =
      std::uniform_int_distribution<std::uint64_t>(range.start, range.end - 1)(random);
  // Bit 0 is the lowest bit of the byte. The range, the offset and the bit are printed before the
  // write, so the flip can be undone by hand.
  unsigned bit = std::uniform_int_distribution<unsigned>(0, 7)(random);
  *options.out << "[" << range.start << ".." << range.end << "):  " << offset << ".b" << bit
               << "\n";
  storage::RawFile file(path, storage::RawFile::Mode::kReadWrite);
  Bytes byte = file.read_exact(offset, 1, "block data");
  // Exclusive or changes exactly the chosen bit, so the byte always differs afterwards. Bit 3
  // gives the mask 0x08 and turns 0x41 into 0x49; flipping the same bit again would restore it.
  byte[0] ^= static_cast<std::uint8_t>(1u << bit);
  file.write_at(offset, byte);
  return 0;
}

// The names stay in the command table so that old habits get a pointer to the replacement instead
// of an unknown-command error. The status is 1 because nothing was run.
int obsolete(ObsoleteOptions& options) {
  const std::string& name = options.name();
  *options.err << "'" << command_name() << " debug " << name << "' is obsolete. Please use ";
  if (name == "repl") {
    *options.err << "a debugger ('gdb --args " << command_name() << " run') instead.\n";
  } else {
    *options.err << "the project's test suite ('ctest') instead.\n";
  }
  return 1;
}

int logtool(LogtoolOptions& options, util::EventLoop& loop) { return options.run_subcommand(loop); }

}  // namespace merva::cli
