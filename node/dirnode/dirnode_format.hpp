// The stored form of a directory: the bytes of the file that holds it.
//
// Contents are one netstring per child, in code-point order of the child
// names, each holding four netstrings: the NFC name, the read-only cap, the
// write cap encrypted under the directory's write key (mutable directories
// only) and the edge metadata as JSON. There is no header. doc/
// dirnode_format.md gives the grammar.
//
// Called by the directory node (reading and writing its contents), the node
// maker (new directories) and the tests. Contents read back keep each
// child's packed entry, so an unchanged child is written back byte for byte
// and only changed children are re-encrypted. Pure functions apart from the
// node maker they call and the log lines of skipped children; loop thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/core/client_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/dictutil.hpp"
#include "node/util/value.hpp"

namespace merva::dirnode {

// Children keyed by NFC name, each with the packed entry it was read from
// (none once a caller assigns the child anew).
using ChildrenWithEntries = util::AuxValueDict<std::string, ChildEntry, Bytes>;

// Stored contents that cannot be read: malformed netstrings, a name that is
// not UTF-8, metadata that is not a JSON object. The message names the
// directory the caller described.
class DirectoryContentsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name under which no child may be added: empty, ".", "..", or holding
// "/" or NUL. Such a child would escape a local directory wherever the
// command line, SFTP or the app copies the tree; names already stored by
// other clients are still read.
class InvalidChildNameError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The NFC form of `name`, checked as a name to add a child under:
// InvalidChildNameError as above, std::invalid_argument for text that is
// not UTF-8.
std::string checked_child_name(std::string_view name);

// The metadata key the directory layer owns; callers cannot set it.
inline constexpr std::string_view SYSTEM_METADATA_KEY = "merva";

// Packs `childrenx` after normalising every name (of two names that
// normalise alike, the later in the map's order wins). `writekey` is the
// directory's write key, none for an immutable directory.
Bytes pack_children(const Children& childrenx, std::optional<BytesView> writekey,
                    bool deep_immutable = false);

// The packer proper, over names already normalised. A child that still has
// its packed entry is re-emitted unchanged. Raises the first child's
// `raise_error()`, or MustBeDeepImmutableError for a child that an
// immutable directory cannot hold; nothing is returned then.
Bytes _pack_normalized_children(const ChildrenWithEntries& children,
                                std::optional<BytesView> writekey, bool deep_immutable);

// Salt (16) + AES-CTR ciphertext (as long as `rw_uri`) + HMAC (32): 48 bytes
// for an empty write cap.
Bytes _encrypt_rw_uri(BytesView writekey, BytesView rw_uri);

// The write cap held in `encwrcap`. The MAC is not checked (stored contents
// have never been checked by it); a field shorter than salt and MAC holds no
// write cap.
Bytes _decrypt_rwcapdata(BytesView writekey, BytesView encwrcap);

// What the reader needs to know of the directory whose contents it reads.
struct ContentsOwner {
  bool is_mutable = true;
  // A read-only directory ignores the encrypted write caps.
  bool is_readonly = false;
  // Required to read write caps (a writeable mutable directory).
  std::optional<Bytes> writekey;
  // Names the directory in errors and log lines (never a cap).
  std::string description = "<directory>";
};

// The children stored in `data`. Children whose caps break their slot's
// constraints are left out with a log line; any malformed entry fails the
// whole read with DirectoryContentsError.
ChildrenWithEntries _unpack_contents(BytesView data, const ContentsOwner& owner,
                                     INodeMaker& nodemaker);

// Applies a change of an edge's metadata at time `now` (seconds since the
// epoch): `new_metadata`, when given, replaces everything but the system
// sub-dictionary (a "merva" key in it is dropped); the system sub-dictionary
// keeps "linkcrtime" (first set from an old "ctime", else now) and gets
// "linkmotime" = now.
ValueMap update_metadata(std::optional<ValueMap> metadata,
                         const std::optional<ValueMap>& new_metadata, double now);

}  // namespace merva::dirnode
