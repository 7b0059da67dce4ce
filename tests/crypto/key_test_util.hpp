// Small helpers shared by the crypto package's key tests.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "node/crypto/evp.hpp"

namespace merva::crypto::test_util {

// Another handle on the same OpenSSL key, to hand a key to the wrong class.
inline detail::PKey share(evp_pkey_st* pkey) {
  EVP_PKEY_up_ref(pkey);
  return detail::adopt_pkey(pkey, "test");
}

// The message of the std::invalid_argument that `f` throws, or "no error".
inline std::string invalid_argument_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace merva::crypto::test_util
