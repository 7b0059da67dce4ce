// Interfaces of parsed capability strings (caps).
//
// Every cap object provides `IURI` and one or more markers that say what it
// designates; `from_string` (uri.hpp) answers a cap or an `UnknownURI`, and
// both share `ParsedURI`. Cap objects are immutable values held by
// std::shared_ptr<const ...> (so that `get_readonly` can answer the object
// itself); any thread may read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "node/core/interfaces.hpp"
#include "node/util/bytes.hpp"

namespace merva {

class IURI;
class IVerifierURI;

// What `from_string` answers: a cap (`IURI`) or an `UnknownURI`.
class ParsedURI : public virtual Interface, public std::enable_shared_from_this<ParsedURI> {
 public:
  // The string form: canonical for a cap, as given for an unknown one.
  virtual Bytes to_string() const = 0;
  // The read-only form of the cap (the cap itself when already read-only);
  // null for an unknown cap.
  virtual std::shared_ptr<const IURI> get_readonly() const = 0;
  // The verify cap; null where no check is needed (literal caps) and for an
  // unknown cap.
  virtual std::shared_ptr<const IVerifierURI> get_verify_cap() const = 0;
};

// A parsed cap of a known kind. Each cap class also offers the class operation
// `init_from_string` (a static member), which parses exactly its own kind.
class IURI : public virtual ParsedURI {
 public:
  // True when the cap cannot be used to modify the data.
  virtual bool is_readonly() const = 0;
  // True when somebody (perhaps with a stronger cap) can modify the data.
  virtual bool is_mutable() const = 0;
  // The 16-byte storage index; none for literal caps.
  virtual std::optional<Bytes> get_storage_index() const = 0;
};

// A verify cap: enough to check availability, not to read or modify.
class IVerifierURI : public virtual IURI {};

// Marker: the cap designates a directory (verify caps of directories included).
class IDirnodeURI : public virtual Interface {};

// A cap of a file whose size the cap itself records.
class IFileURI : public virtual Interface {
 public:
  // The file's length in bytes.
  virtual std::uint64_t get_size() const = 0;
};

// Marker: an immutable or literal file cap.
class IImmutableFileURI : public virtual IFileURI {};

// Marker: an SDMF or MDMF file write or read cap.
class IMutableFileURI : public virtual Interface {};

// Marker: a writeable directory cap.
class IDirectoryURI : public virtual Interface {};

// Marker: a read-only directory cap.
class IReadonlyDirectoryURI : public virtual Interface {};

}  // namespace merva
