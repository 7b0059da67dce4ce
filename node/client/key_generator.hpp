// The client node's key generator: fresh RSA signing key pairs for new
// mutable files, made on the CPU pool so that the loop never waits for one.
//
// Call on the loop thread; results arrive on it in a later turn.
#pragma once

#include <utility>

#include "node/crypto/rsa.hpp"
#include "node/util/deferred.hpp"

namespace merva::client {

class KeyGenerator {
 public:
  // (public key, private key) of a new 2048-bit pair.
  Deferred<std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>> generate() const;
};

}  // namespace merva::client
