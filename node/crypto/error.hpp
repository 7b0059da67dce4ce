// The exceptions shared by the crypto package's modules.
//
// `BadSignature` is the one outcome of a well-formed verification that does not match;
// callers turn it into their own result (drop an announcement, mark a share corrupt).
// `BadPrefixError` says a key string lacks its prefix. Malformed input otherwise raises
// std::invalid_argument, and a failure inside the cryptographic library std::runtime_error.
#pragma once

#include <stdexcept>

namespace merva::crypto {

class BadSignature : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BadPrefixError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace merva::crypto
