// Grid-manager certificates: a grid manager (an Ed25519 key pair) certifies
// storage servers for a limited time; a client configured with grid-manager
// keys uploads only to servers holding a valid, unexpired certificate of one
// of them.
//
// A certificate is the compact JSON {"expires", "public_key", "version": 1}
// (keys sorted, "," and ":" without blanks); its signed form travels as the
// JSON map {"certificate": <that exact text>, "signature": <base32>}, so the
// signed bytes never depend on a re-serialisation.
//
// Callers: the storage broker builds one upload-permission predicate per
// server; the admin command parses a certificate before installing it; the
// grid manager's own side (its config.json and the certificates it signs) is
// held here too. Synchronous; loop thread (file reads are small).
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "node/crypto/ed25519.hpp"
#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva {

// A certificate as signed: the exact certificate text and its 64-byte signature.
struct SignedCertificate {
  Bytes certificate;
  Bytes signature;

  // From the JSON form: "certificate" as UTF-8 bytes, "signature" from base32.
  // std::invalid_argument for anything else.
  static SignedCertificate load(std::istream& in);
  static SignedCertificate from_value(const Value& marshalled);
  // The JSON form as a map: {"certificate": text, "signature": base32 text}.
  Value marshal() const;
  friend bool operator==(const SignedCertificate&, const SignedCertificate&) = default;
};

// The JSON form, checked: std::invalid_argument "Grid Manager certificate must
// be a dict" or "Grid Manager certificate must contain: 'certificate', 'signature'".
Value parse_grid_manager_certificate(std::string_view data);

// The certificate parsed as a JSON map when `signed_cert` carries gm_key's
// signature of it, else none. The expiry is not examined.
std::optional<Value> validate_grid_manager_certificate(const crypto::ed25519::PublicKey& gm_key,
                                                       const SignedCertificate& signed_cert);

// Seconds since the epoch of an ISO 8601 time with an optional UTC offset
// ("+00:00", "-05:30" or "Z"; none means UTC). std::invalid_argument otherwise.
double parse_iso8601_with_zone(std::string_view text);
// Now, seconds since the epoch (UTC).
double current_datetime_with_zone();

using BadCertificateReporter =
    std::function<void(const crypto::ed25519::PublicKey& key, const SignedCertificate& cert)>;
// The default reporter: one line on standard output.
void print_bad_certificate(const crypto::ed25519::PublicKey& key, const SignedCertificate& cert);

// The upload-permission predicate of one server. With no keys it always
// answers true. Otherwise each (certificate, key) pair is checked once, now:
// failures go to `bad_cert`; the predicate answers whether some valid
// certificate names `public_key` ("pub-v0-...") and expires after now_fn().
std::function<bool()> create_grid_manager_verifier(
    const std::vector<crypto::ed25519::PublicKey>& keys,
    const std::vector<SignedCertificate>& certs, Bytes public_key,
    std::function<double()> now_fn = current_datetime_with_zone,
    BadCertificateReporter bad_cert = print_bad_certificate);

// --- The grid manager's side ---------------------------------------------------

// A certificate loaded from a grid manager's directory: its file's name
// (<server>.cert.<index>), the index, the expiry (seconds since the epoch)
// and the certified server's verifying-key string.
struct _GridManagerCertificate {
  std::string filename;
  std::size_t index = 0;
  double expires = 0;
  Bytes public_key;
};

struct _GridManagerStorageServer {
  std::string name;
  crypto::ed25519::PublicKey public_key;
  std::vector<SignedCertificate> certificates;
  // What load_grid_manager found of each certificate file, in index order
  // (the same certificates as the first ones of `certificates`).
  std::vector<_GridManagerCertificate> certificate_files;

  void add_certificate(SignedCertificate cert) { certificates.push_back(std::move(cert)); }
  Bytes public_key_string() const;
  // {"public_key": the verifying-key string}.
  Value marshal() const;
};

class _GridManager {
 public:
  _GridManager(crypto::ed25519::PrivateKey private_key,
               std::map<std::string, _GridManagerStorageServer> storage_servers = {});

  const std::map<std::string, _GridManagerStorageServer>& storage_servers() const {
    return storage_servers_;
  }
  // The verifying-key string "pub-v0-...".
  Bytes public_identity() const;
  const crypto::ed25519::PublicKey& public_key() const { return public_key_; }
  // Errors are std::out_of_range (key errors) with the texts of their operation.
  const _GridManagerStorageServer& add_storage_server(const std::string& name,
                                                      const crypto::ed25519::PublicKey& public_key);
  void remove_storage_server(const std::string& name);
  // A certificate for the server valid for `expiry_seconds` from now.
  SignedCertificate sign(const std::string& name, double expiry_seconds);
  // The config.json map.
  Value marshal() const;

 private:
  crypto::ed25519::PrivateKey private_key_;
  crypto::ed25519::PublicKey public_key_;
  std::map<std::string, _GridManagerStorageServer> storage_servers_;
};

_GridManager create_grid_manager();
// From <config_path>/config.json with the servers' certificates, or from
// `in` (standard input) without a directory.
_GridManager load_grid_manager(const std::optional<std::string>& config_path,
                               std::istream* in = nullptr);
// config.json (indent 4, final newline) into the directory, made with mode
// 0700; without a directory the JSON and an empty line go to `out`.
void save_grid_manager(const std::optional<std::string>& file_path,
                       const _GridManager& grid_manager, bool create = true,
                       std::ostream* out = nullptr);

}  // namespace merva
