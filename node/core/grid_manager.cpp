// Grid-manager certificates; see grid_manager.hpp.
#include "node/core/grid_manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "node/crypto/error.hpp"
#include "node/util/base32.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/time_format.hpp"

namespace merva {

namespace ed = crypto::ed25519;
namespace json = util::jsonbytes;

namespace {

// The returned reference points into the given map, which must outlive it. A value that is not a
// map, an absent key and a value of another type all end in the same exception.
const Value& required_text(const Value& map, std::string_view key, std::string_view what) {
  const Value* v = map.is_map() ? map.find(Value(key)) : nullptr;
  if (v == nullptr || !v->is_text()) {
    throw std::invalid_argument(std::string(what) + ": \"" + std::string(key) + "\" must be text");
  }
  return *v;
}

// Binary mode keeps the bytes as they are on disk. An empty file returns an empty string, which
// the JSON parser then has to judge.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The length is tested first, so neither index can pass the end. In "+05:30", position 1 gives 5
// and position 4 gives 30.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
    throw std::invalid_argument("not an ISO 8601 UTC offset: '" + std::string(s) + "'");
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

// The certificate stays the exact bytes of its text, since the signature covers those bytes and
// writing the parsed JSON again could change spacing or key order. Only the signature is decoded
// from base32. Nothing is verified here.
SignedCertificate SignedCertificate::from_value(const Value& marshalled) {
  SignedCertificate out;
  out.certificate =
      to_bytes(required_text(marshalled, "certificate", "signed certificate").as_text());
  out.signature =
      util::a2b(to_bytes(required_text(marshalled, "signature", "signed certificate").as_text()));
  return out;
}

SignedCertificate SignedCertificate::load(std::istream& in) { return from_value(json::load(in)); }

Value SignedCertificate::marshal() const {
  return Value(ValueMap{{Value("certificate"), Value(to_text(certificate))},
                        {Value("signature"), Value(to_text(util::b2a(signature)))}});
}

// Two entries with both names present leave no room for an extra key. The types of the two values
// are not looked at here; from_value checks them.
Value parse_grid_manager_certificate(std::string_view data) {
  Value parsed = json::loads(data);
  if (!parsed.is_map()) throw std::invalid_argument("Grid Manager certificate must be a dict");
  if (parsed.size() != 2 || !parsed.contains("certificate") || !parsed.contains("signature")) {
    throw std::invalid_argument(
        "Grid Manager certificate must contain: 'certificate', 'signature'");
  }
  return parsed;
}

// The signature is checked before the JSON is parsed, so bytes the key did not sign never reach
// the parser. Only a bad signature becomes none; a parse error of signed bytes goes on to the
// caller. Expiry is left to the caller.
std::optional<Value> validate_grid_manager_certificate(const ed::PublicKey& gm_key,
                                                       const SignedCertificate& signed_cert) {
  try {
    ed::verify_signature(gm_key, signed_cert.signature, signed_cert.certificate);
  } catch (const crypto::BadSignature&) {
    return std::nullopt;
  }
  return json::loads(BytesView(signed_cert.certificate));
}

double parse_iso8601_with_zone(std::string_view text) {
  double seconds = util::iso_utc_time_to_seconds(text);
  // iso_utc_time_to_seconds reads date, time and fraction; the zone follows them.
  std::size_t at = 19;
  // Position 19 is just past YYYY-MM-DDTHH:MM:SS, so only a fraction can stand between here and
  // the zone.
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  // The clamp is there because substr throws for a start past the end; a shorter text gets an
  // empty zone instead.
  std::string_view zone = text.substr(std::min(at, text.size()));
  // A text without a zone counts as UTC.
  if (zone.empty() || zone == "Z") return seconds;
  // The size is tested before zone[3] is read, and the empty case has already returned, so zone[0]
  // exists.
  if ((zone[0] != '+' && zone[0] != '-') || zone.size() != 6 || zone[3] != ':') {
    throw std::invalid_argument("not an ISO 8601 UTC offset: '" + std::string(text) + "'");
  }
  int offset = two_digits(zone, 1) * 3600 + two_digits(zone, 4) * 60;
  // Local time is ahead of UTC by a positive offset, so the offset is taken off: 12:00:00+02:00
  // has offset 7200 and means 10:00:00 UTC.
  return zone[0] == '+' ? seconds - offset : seconds + offset;
}

// Seconds since the Unix epoch on the wall clock, the scale certificate expiries are compared on.
double current_datetime_with_zone() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void print_bad_certificate(const ed::PublicKey& key, const SignedCertificate& cert) {
  std::cout << "Grid Manager certificate signature failed. Certificate: \""
            << json::dumps(cert.marshal()) << "\" for key \""
            << to_text(ed::string_from_verifying_key(key)) << "\"." << std::endl;
}

// Signatures are checked once, here, while expiry is checked on each call of the returned
// function, so a certificate can lapse during the node's run. Every certificate is tried with
// every key, and each failing pair is reported: with two keys, a certificate signed by one of them
// is still reported once for the other. Keys without a valid certificate give a function that
// returns false.
std::function<bool()> create_grid_manager_verifier(const std::vector<ed::PublicKey>& keys,
                                                   const std::vector<SignedCertificate>& certs,
                                                   Bytes public_key, std::function<double()> now_fn,
                                                   BadCertificateReporter bad_cert) {
  // Without grid-manager keys there is nothing to check against, so every server passes and the
  // certificates are not even read.
  if (keys.empty()) return [] { return true; };
  std::vector<Value> valid;
  for (const auto& cert : certs) {
    for (const auto& key : keys) {
      if (auto parsed = validate_grid_manager_certificate(key, cert)) {
        valid.push_back(std::move(*parsed));
      } else if (bad_cert) {
        bad_cert(key, cert);
      }
    }
  }
  // The closure owns all it needs, so it may outlive the caller's vectors.
  return
      [valid = std::move(valid), public_key = std::move(public_key), now_fn = std::move(now_fn)] {
        double now = now_fn();
        for (const Value& cert : valid) {
          const Value* key = cert.is_map() ? cert.find("public_key") : nullptr;
          const Value* expires = cert.is_map() ? cert.find("expires") : nullptr;
          // The comparison is on the key's text form, so public_key must be in the form
          // string_from_verifying_key gives. Certificates for other servers are skipped before
          // their expiry is read, so a malformed one there does not throw.
          if (key == nullptr || !key->is_text() || to_bytes(key->as_text()) != public_key) continue;
          if (expires == nullptr || !expires->is_text()) {
            throw std::invalid_argument("Grid Manager certificate without a text \"expires\"");
          }
          // One unexpired certificate is enough. The comparison is strict: a certificate expiring
          // exactly now no longer counts.
          if (parse_iso8601_with_zone(expires->as_text()) > now) return true;
        }
        return false;
      };
}

// --- The grid manager's side ---------------------------------------------------

Bytes _GridManagerStorageServer::public_key_string() const {
  return ed::string_from_verifying_key(public_key);
}

// Certificates are not part of the saved form; load_grid_manager finds them in files of their own
// beside the configuration.
Value _GridManagerStorageServer::marshal() const {
  return Value(ValueMap{{Value("public_key"), Value(to_text(public_key_string()))}});
}

// The public key is derived from the member, as the parameter has already been moved from. This
// needs private_key_ to be declared before public_key_, because members are initialised in
// declaration order.
_GridManager::_GridManager(ed::PrivateKey private_key,
                           std::map<std::string, _GridManagerStorageServer> storage_servers)
    : private_key_(std::move(private_key)),
      public_key_(ed::verifying_key_from_signing_key(private_key_)),
      storage_servers_(std::move(storage_servers)) {}

Bytes _GridManager::public_identity() const { return ed::string_from_verifying_key(public_key_); }

const _GridManagerStorageServer& _GridManager::add_storage_server(const std::string& name,
                                                                  const ed::PublicKey& public_key) {
  // Without this test emplace would leave an existing entry as it is and return it with its old
  // key.
  if (storage_servers_.contains(name)) {
    throw std::out_of_range("Already have a storage server called '" + name + "'");
  }
  return storage_servers_.emplace(name, _GridManagerStorageServer{name, public_key, {}, {}})
      .first->second;
}

void _GridManager::remove_storage_server(const std::string& name) {
  if (storage_servers_.erase(name) == 0) {
    throw std::out_of_range("No storage server called '" + name + "'");
  }
}

// The lifetime counts from now, so zero or a negative number gives a certificate that has already
// expired. The result is returned and also kept with the server, but not written to disk.
SignedCertificate _GridManager::sign(const std::string& name, double expiry_seconds) {
  auto found = storage_servers_.find(name);
  if (found == storage_servers_.end()) {
    throw std::out_of_range("No storage server named '" + name + "'");
  }
  double expires = current_datetime_with_zone() + expiry_seconds;
  // The suffix +00:00 gives the expiry an explicit zone of the six-character form
  // parse_iso8601_with_zone accepts.
  Value certificate(
      ValueMap{{Value("expires"), Value(util::iso_utc(expires, "T") + "+00:00")},
               {Value("public_key"), Value(to_text(found->second.public_key_string()))},
               {Value("version"), Value(1)}});
  // Sorted keys and no spaces give one fixed byte form,
  // {"expires":"...","public_key":"...","version":1}. These bytes are signed and carried
  // unchanged.
  util::jsonbytes::JSONOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  compact.sort_keys = true;
  SignedCertificate signed_cert;
  signed_cert.certificate = json::dumps_bytes(certificate, compact);
  signed_cert.signature = ed::sign_data(private_key_, signed_cert.certificate);
  // Checks the new signature with the public key before anything is recorded; a failure throws and
  // leaves the server's entry as it was.
  ed::verify_signature(public_key_, signed_cert.signature, signed_cert.certificate);
  found->second.add_certificate(signed_cert);
  return signed_cert;
}

// The result contains the private key in readable form, so whatever is made from it must be kept
// secret. With no servers the storage_servers entry is left out, which load_grid_manager reads as
// an empty set.
Value _GridManager::marshal() const {
  Value out(
      ValueMap{{Value("grid_manager_config_version"), Value(0)},
               {Value("private_key"), Value(to_text(ed::string_from_signing_key(private_key_)))}});
  if (!storage_servers_.empty()) {
    Value servers(ValueMap{});
    for (const auto& [name, server] : storage_servers_) {
      servers.as_map().insert_or_assign(Value(name), server.marshal());
    }
    out.as_map().insert_or_assign(Value("storage_servers"), std::move(servers));
  }
  return out;
}

_GridManager create_grid_manager() { return _GridManager(ed::create_signing_keypair().first); }

// Certificates are read only when a directory is given; a configuration from a stream has none.
// Any certificate that fails a check stops the whole load, so no partly loaded manager is
// returned.
_GridManager load_grid_manager(const std::optional<std::string>& config_path, std::istream* in) {
  Value config = config_path ? json::loads(read_file(*config_path + "/config.json"))
                             : json::load(in != nullptr ? *in : std::cin);
  const Value* version = config.is_map() ? config.find("grid_manager_config_version") : nullptr;
  // Passing this test also proves that config is a map, which the lookups below rely on.
  if (version == nullptr || *version != Value(0)) {
    throw std::invalid_argument("Missing or unknown version '" +
                                (version ? version->repr() : std::string("None")) +
                                "' of Grid Manager config");
  }
  const Value* private_key = config.find("private_key");
  if (private_key == nullptr) throw std::invalid_argument("'private_key' required in config");
  std::optional<ed::PrivateKey> key;
  try {
    // Thrown inside the try so that it gets the same prefix as a key that fails to decode.
    if (!private_key->is_text()) throw std::invalid_argument("not text");
    key.emplace(ed::signing_keypair_from_string(to_bytes(private_key->as_text())).first);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Invalid Grid Manager private_key: ") + e.what());
  }
  // Derived before the loop because the certificates below are verified with it, and the private
  // key is moved away only at the end.
  ed::PublicKey gm_public = ed::verifying_key_from_signing_key(*key);
  std::map<std::string, _GridManagerStorageServer> servers;
  if (const Value* entries = config.find("storage_servers"); entries && entries->is_map()) {
    for (const auto& [name_value, entry] : entries->as_map()) {
      std::string name = name_value.is_text() ? name_value.as_text() : name_value.repr();
      const Value* public_key = entry.is_map() ? entry.find("public_key") : nullptr;
      if (public_key == nullptr) {
        throw std::invalid_argument("No 'public_key' for storage server '" + name + "'");
      }
      if (!public_key->is_text()) {
        throw std::invalid_argument("'public_key' of storage server '" + name + "' is not text");
      }
      _GridManagerStorageServer server{
          name, ed::verifying_key_from_string(to_bytes(public_key->as_text())), {}, {}};
      // Files are numbered from 0 and reading stops at the first gap: with .cert.0 and .cert.2
      // present, only the first is loaded.
      for (std::size_t n = 0; config_path; ++n) {
        std::string fname = *config_path + "/" + name + ".cert." + std::to_string(n);
        if (!std::filesystem::exists(fname)) break;
        std::ifstream cert_in(fname);
        SignedCertificate cert = SignedCertificate::load(cert_in);
        std::optional<Value> parsed = validate_grid_manager_certificate(gm_public, cert);
        if (!parsed) throw crypto::BadSignature("bad signature on certificate '" + fname + "'");
        const Value* cert_version = parsed->is_map() ? parsed->find("version") : nullptr;
        // A missing version fails as an unknown one does. Past this point parsed is known to be a
        // map, so the next lookups need no test.
        if (cert_version == nullptr || *cert_version != Value(1)) {
          throw std::invalid_argument("Unknown certificate version '" +
                                      (cert_version ? cert_version->repr() : std::string("None")) +
                                      "' in '" + fname + "'");
        }
        const Value* expires = parsed->find("expires");
        const Value* certified = parsed->find("public_key");
        if (expires == nullptr || !expires->is_text() || certified == nullptr ||
            !certified->is_text()) {
          throw std::invalid_argument("certificate '" + fname +
                                      "' lacks a text \"expires\" or \"public_key\"");
        }
        // The expiry is recorded but not compared with the clock, so expired certificates load
        // too. The entry is added before cert is moved from below.
        server.certificate_files.push_back({name + ".cert." + std::to_string(n), n,
                                            parse_iso8601_with_zone(expires->as_text()),
                                            to_bytes(certified->as_text())});
        server.add_certificate(std::move(cert));
      }
      servers.emplace(name, std::move(server));
    }
  }
  return _GridManager(std::move(*key), std::move(servers));
}

// Writes only the configuration, not the certificates. With create set the directory must be new;
// otherwise an existing one is reused and its config.json replaced. Without a path the text goes
// to the stream, followed by an empty line.
void save_grid_manager(const std::optional<std::string>& file_path,
                       const _GridManager& grid_manager, bool create, std::ostream* out) {
  util::jsonbytes::JSONOptions indented;
  indented.indent = 4;
  std::string text = json::dumps(grid_manager.marshal(), indented);
  if (!file_path) {
    (out != nullptr ? *out : std::cout) << text << "\n\n";
    return;
  }
  // Mode 0700 keeps the directory to its owner, as the file in it holds the private key. A plain
  // file at this path also gives EEXIST; without create, the open below then fails.
  if (::mkdir(file_path->c_str(), 0700) != 0) {
    if (errno != EEXIST || create) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot create grid manager directory '" + *file_path + "'");
    }
  }
  std::ofstream f(*file_path + "/config.json", std::ios::binary | std::ios::trunc);
  f << text << "\n";
  // A failed open is caught here too, since it leaves the stream in a failed state.
  if (!f) throw std::runtime_error("cannot write '" + *file_path + "/config.json'");
}

}  // namespace merva
