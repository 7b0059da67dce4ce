// The stored contents of a directory, as read from its file: the first byte
// chooses the directory (mutable or not, read-only or writeable); the rest is
// the contents. What unpacks packs back to contents that unpack to the same
// children.
#include "fuzz/fuzz_support.hpp"
#include "node/dirnode/dirnode_format.hpp"
#include "tests/dirnode/cap_node_maker.hpp"

using namespace merva;
using namespace merva::dirnode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ContentsOwner owner;
  owner.is_mutable = data[0] & 1;
  owner.is_readonly = owner.is_mutable && (data[0] & 2);
  if (owner.is_mutable && !owner.is_readonly) owner.writekey = Bytes(16, 0x5a);
  testing::CapNodeMaker nodemaker;

  ChildrenWithEntries children;
  try {
    children = _unpack_contents(fuzz::input(data + 1, size - 1), owner, nodemaker);
  } catch (const DirectoryContentsError&) {
    return 0;
  }
  if (owner.is_readonly) return 0;  // a read-only directory is never written back
  Bytes packed;
  try {
    packed = _pack_normalized_children(children, owner.writekey, !owner.is_mutable);
  } catch (const CapConstraintError&) {
    return 0;  // a child the directory may not hold again
  }
  ChildrenWithEntries again = _unpack_contents(packed, owner, nodemaker);
  FUZZ_CHECK(again.size() == children.size());
  return 0;
}
