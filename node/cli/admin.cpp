// The admin commands (see admin.hpp).
#include "node/cli/admin.hpp"

#include <filesystem>
#include <iterator>
#include <sstream>

#include "node/core/grid_manager.hpp"
#include "node/core/node_config.hpp"
#include "node/crypto/ed25519.hpp"
#include "node/storage/crawler.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// Makes or derives Ed25519 key pairs, converts the crawler's older state files to JSON and
// installs a grid-manager certificate in a storage node. AdminCommand's table ties each subcommand
// name to an options class and to the function that runs on the parsed options. Wrong arguments
// are thrown as UsageError during parsing, so the functions start from accepted options. The
// certificate text, for instance, is read and test-parsed in post_options, kept in the options
// object, and parsed again when add_grid_manager_cert writes it out.
void print_pair(std::ostream& out, const crypto::ed25519::PrivateKey& private_key,
                const crypto::ed25519::PublicKey& public_key) {
  out << "private: " << to_text(crypto::ed25519::string_from_signing_key(private_key)) << "\n";
  out << "public: " << to_text(crypto::ed25519::string_from_verifying_key(public_key)) << "\n";
}

// A certificate name becomes both "<name>.cert" in the node directory and
// an option name of merva.cfg.
bool safe_certificate_name(std::string_view name) {
  // The test for an empty name has to come first, because front() on an empty string is undefined.
  if (name.empty() || name.size() > 100) return false;
  // Demanding a letter or digit here refuses names such as "..", ".hidden" and "-x".
  if (!std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name) {
    // What isalnum accepts depends on the locale, so the bound of 0x80 keeps names to ASCII; the
    // loop covers the first character again for that reason. Slashes are refused too, which keeps
    // the certificate file directly inside the node directory.
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string AdminCommand::synopsis() const {
  return "Usage: " + command_name() + " [global-options] admin SUBCOMMAND";
}

// A new subcommand needs an entry here whose options type matches the parameter of its function.
std::vector<SubCommand> AdminCommand::subcommands() const {
  return {
      command<GenerateKeypairOptions>("generate-keypair",
                                      "Generate a public/private keypair, write to stdout.",
                                      &print_keypair),
      command<DerivePubkeyOptions>("derive-pubkey", "Derive a public key from a private key.",
                                   &derive_pubkey),
      command<MigrateCrawlerOptions>("migrate-crawler", "Write the crawler-history data as JSON.",
                                     &migrate_crawler),
      command<AddGridManagerCertOptions>(
          "add-grid-manager-cert",
          "Add a Grid Manager-provided certificate to a storage server's config.",
          &add_grid_manager_cert),
  };
}

std::optional<std::string> AdminCommand::description_unwrapped() const {
  return "Please run e.g. 'merva admin generate-keypair --help' for more details on\n"
         "each subcommand.\n";
}

std::optional<std::string> GenerateKeypairOptions::description_unwrapped() const {
  return "Generate a public/private keypair, dumped to stdout as two lines of ASCII..\n";
}

std::string DerivePubkeyOptions::synopsis() const {
  return "Usage: " + command_name() + " [global-options] admin derive-pubkey PRIVKEY";
}

void DerivePubkeyOptions::parse_args(const std::vector<std::string>& args) {
  // Exactly one argument is accepted; none or two is a usage error. The key's content is not
  // looked at until derive_pubkey decodes it.
  if (args.size() != 1) throw UsageError("Wrong number of arguments.");
  privkey_ = args.front();
}

std::optional<std::string> DerivePubkeyOptions::description_unwrapped() const {
  return "Given a private (signing) key that was previously generated with\n"
         "generate-keypair, derive the public key and print it to stdout.\n";
}

std::string MigrateCrawlerOptions::synopsis() const {
  return "Usage: " + command_name() + " [global-options] admin migrate-crawler";
}

std::optional<std::string> MigrateCrawlerOptions::description() const {
  return "The crawler data is now stored as JSON to avoid potential security issues with "
         "the older format.\n\n"
         "If you are confident the state files in the 'storage/' subdirectory of your node are "
         "trustworthy, run this command to upgrade them to JSON.\n\n"
         "The files are: lease_checker.history, lease_checker.state, and bucket_counter.state";
}

AddGridManagerCertOptions::AddGridManagerCertOptions() {
  // Neither parameter has a default, so an option that was not given stays distinguishable from an
  // empty one and post_options can refuse it.
  add_parameter("filename", 'f', std::nullopt,
                "Filename of the certificate ('-', a dash, for stdin)");
  add_parameter("name", 'n', std::nullopt, "Name to give this certificate");
}

std::string AddGridManagerCertOptions::synopsis() const {
  return "Usage: " + command_name() + " [global-options] admin add-grid-manager-cert [options]";
}

std::optional<std::string> AddGridManagerCertOptions::description_unwrapped() const {
  return "Adds a Grid Manager certificate to a Storage Server.\n"
         "\n"
         "The certificate will be copied into the base-dir and config\n"
         "will be added to 'merva.cfg', which will be re-written. A\n"
         "restart is required for changes to take effect.\n"
         "\n"
         "The human who operates a Grid Manager would produce such a\n"
         "certificate and communicate it securely to you.\n";
}

// Checks that both options are present, then the form of the name, and only then reads the
// certificate. Standard input is therefore not consumed when an option is wrong.
void AddGridManagerCertOptions::post_options() {
  auto name = get("name");
  if (!name) throw UsageError("Must provide --name option");
  auto filename = get("filename");
  if (!filename) throw UsageError("Must provide --filename option");
  if (!safe_certificate_name(*name)) {
    throw UsageError(
        "--name must be letters, digits, '-', '_' and '.', beginning with a letter or digit");
  }
  if (*filename == "-") {
    *err << "reading certificate from stdin\n";
    // Stream buffer iterators take the input unchanged up to its end, whitespace included. Empty
    // input counts as a failed read.
    certificate_data_.assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
    if (certificate_data_.empty()) throw UsageError("Reading certificate from stdin failed");
  } else {
    try {
      certificate_data_ = to_text(util::read(*filename));
    } catch (const std::system_error& e) {
      // A system error becomes a usage error that names the file and gives the system's reason.
      throw UsageError("Cannot read certificate " + *filename + ": " + e.code().message());
    }
  }
  try {
    // The parsed value is dropped. The call is there so that a malformed certificate is refused
    // before the node directory or its configuration is touched.
    parse_grid_manager_certificate(certificate_data_);
  } catch (const std::exception& e) {
    throw UsageError(std::string("Error parsing certificate: ") + e.what());
  }
}

int do_admin(AdminCommand& options, util::EventLoop& loop) { return options.run_subcommand(loop); }

int print_keypair(GenerateKeypairOptions& options) {
  // The pair is stored nowhere by this function; the two printed lines are the only copy it
  // leaves.
  auto [private_key, public_key] = crypto::ed25519::create_signing_keypair();
  print_pair(*options.out, private_key, public_key);
  return 0;
}

int derive_pubkey(DerivePubkeyOptions& options) {
  // The private key yields both halves, so the output has the same two lines as generate-keypair,
  // with the given private key first. An exception from decoding the key goes to the caller.
  auto [private_key, public_key] =
      crypto::ed25519::signing_keypair_from_string(to_bytes(options.privkey()));
  print_pair(*options.out, private_key, public_key);
  return 0;
}

// Handles the files one after another and returns 0 even when none is found. An exception from a
// conversion ends the loop, with the files before it already converted.
int migrate_crawler(MigrateCrawlerOptions& options) {
  fs::path storage = fs::path(options.basedir()) / "storage";
  // Pairs a legacy file name with the function that reshapes its loaded content. The two state
  // files share a converter, while the history has its own.
  struct Converted {
    const char* name;
    Value (*convert)(const Value&);
  };
  const Converted files[] = {
      {"lease_checker.state", &storage::convert_pickle_state_to_json},
      {"bucket_counter.state", &storage::convert_pickle_state_to_json},
      {"lease_checker.history", &storage::convert_pickle_history_to_json},
  };
  for (const auto& file : files) {
    std::string legacy = (storage / file.name).string();
    // Looked up before the conversion, so the message below reports what was found at the start,
    // whether or not the conversion leaves the legacy file in place.
    bool existed = fs::exists(legacy);
    // This default, for example lease_checker.state.json, serves the lookup for an earlier
    // conversion; after a conversion now, the path it returned is used instead.
    std::string json = legacy + ".json";
    if (existed) json = storage::upgrade_pickle_to_json(legacy, file.convert);
    if (existed) {
      *options.out << "Converted '" << legacy << "' to '" << json << "'\n";
    } else if (fs::exists(json)) {
      *options.out << "Already converted: '" << json << "'\n";
    } else {
      *options.out << "Not found: '" << legacy << "'\n";
    }
  }
  return 0;
}

int add_grid_manager_cert(AddGridManagerCertOptions& options) {
  // The value is present, because post_options refuses to go on without it.
  std::string name = *options.get("name");
  std::string nodedir = global_node_directory(options);
  NodeConfig config = read_config(nodedir, "client.port", {}, client_valid_config());
  std::string cert_name = name + ".cert";
  std::string cert_path = config.get_config_path(cert_name);
  // Either trace of the name, the file or the configuration entry, is enough to refuse, so an
  // existing certificate is not overwritten.
  if (fs::exists(cert_path) || config.config().has_option("grid_manager_certificates", name)) {
    *options.err << "Already have certificate for '" << name << "' (at " << cert_path << ")\n";
    return 1;
  }
  Value cert = parse_grid_manager_certificate(options.certificate_data());
  // The file first, so the configuration never names a file that is missing.
  util::write_atomically(cert_path, util::jsonbytes::dumps(cert, {.indent = 4}) + "\n", "");
  try {
    // The first setting turns grid management on, and the second maps the name to its file
    // relative to the node directory: gm1 gets the value gm1.cert.
    config.set_config("storage", "grid_management", "True");
    config.set_config("grid_manager_certificates", name, cert_name);
  } catch (...) {
    // Taking the file away again lets the command be repeated under the same name; left behind, it
    // would trip the check for an existing certificate.
    util::remove_if_possible(cert_path);
    throw;
  }
  // Counted after the settings are made, so that the new certificate is part of the total.
  std::size_t count = config.enumerate_section("grid_manager_certificates").size();
  *options.err << "There are now " << count << " certificates\n";
  return 0;
}

}  // namespace merva::cli
