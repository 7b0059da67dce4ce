// The key generator; see key_generator.hpp.
#include "node/client/key_generator.hpp"

namespace merva::client {

Deferred<std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>> KeyGenerator::generate()
    const {
  return crypto::rsa::create_signing_keypair_on_pool(crypto::rsa::KEY_SIZE);
}

}  // namespace merva::client
