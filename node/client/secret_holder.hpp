// The client node's two long-lived secrets: the lease secret, from which every
// lease renewal and cancel secret of the node's uploads derives, and the
// convergence secret that keys convergent encryption of immutable files.
//
// Both live in the node's private directory (`private/secret`,
// `private/convergence`) as 52 base32 characters and a newline, made with 32
// fresh random bytes on first use. Callers: the uploader (lease secrets of
// each server selection), the download and check code, the mutable-file
// publisher, the upload helper. Constant after construction; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "node/core/node_config.hpp"
#include "node/util/bytes.hpp"

namespace merva::client {

// Names of the two private files.
inline constexpr std::string_view LEASE_SECRET_FILE = "secret";
inline constexpr std::string_view CONVERGENCE_SECRET_FILE = "convergence";

// A fresh secret in its file form: 32 random bytes as 52 lower-case base32
// characters, then "\n".
std::string make_secret();

class SecretHolder {
 public:
  // Both secrets are 32 bytes (std::invalid_argument otherwise).
  SecretHolder(Bytes lease_secret, Bytes convergence_secret);

  // Reads both private files of `config`, creating each with a fresh secret
  // when missing. A file that does not hold a 32-byte base32 secret is
  // refused with std::invalid_argument naming the file (never its content).
  static std::shared_ptr<SecretHolder> from_config(const NodeConfig& config);

  // The node's client renewal and cancel secrets (32 bytes each).
  const Bytes& get_renewal_secret() const { return renewal_secret_; }
  const Bytes& get_cancel_secret() const { return cancel_secret_; }
  const Bytes& get_convergence_secret() const { return convergence_secret_; }

 private:
  Bytes renewal_secret_;
  Bytes cancel_secret_;
  Bytes convergence_secret_;
};

}  // namespace merva::client
