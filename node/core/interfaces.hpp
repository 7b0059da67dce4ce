// The contracts between the node's parts: the shared constants of the wire
// protocols and the run-time "provides" test.
//
// Interfaces are abstract classes named I...; a class declares what it
// provides by deriving from them (virtually, so one object may provide several
// that share a base), and code asks at run time whether an object provides
// one and chooses its behaviour by the answer. Marker interfaces carry no
// operations. The interfaces themselves live in the headers named by what
// they hold: cap_interfaces.hpp (caps), node_interfaces.hpp (file and
// directory nodes), storage_interfaces.hpp, upload_interfaces.hpp,
// check_interfaces.hpp and client_interfaces.hpp; the shared errors in
// errors.hpp; the remote interfaces with their schemas in
// remote_interfaces.hpp. Header only; no state.
#pragma once

#include <cstdint>
#include <memory>

namespace merva {

// Length in bytes of every hash in the share hash trees and of every secret
// that travels (write enablers, lease secrets).
inline constexpr std::uint64_t HASH_SIZE = 32;
// Length in bytes of the salt of one mutable-file segment.
inline constexpr std::uint64_t SALT_SIZE = 16;
// Format numbers of mutable files.
inline constexpr int SDMF_VERSION = 0;
inline constexpr int MDMF_VERSION = 1;
// Largest number of share numbers in one bucket allocation, and of entries in
// an allocation or bucket answer.
inline constexpr std::uint64_t MAX_BUCKETS = 256;
// Default largest segment of an immutable file (1 MiB).
inline constexpr std::uint64_t DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE = 1048576;

// Base of every interface: gives each one a virtual destructor, so that
// dynamic_cast can ask what an object provides.
class Interface {
 public:
  virtual ~Interface() = default;

 protected:
  Interface() = default;
  Interface(const Interface&) = default;
  Interface& operator=(const Interface&) = default;
};

// Whether `object` provides interface I (false for null).
template <class I, class T>
bool provides(T* object) {
  return dynamic_cast<const I*>(object) != nullptr;
}
template <class I, class T>
bool provides(const std::shared_ptr<T>& object) {
  return provides<I>(object.get());
}
template <class I, class T>
bool provides(const T& object) {
  return dynamic_cast<const I*>(&object) != nullptr;
}

}  // namespace merva
