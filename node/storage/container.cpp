// Opening an existing share file as the right container; see container.hpp.
#include "node/storage/container.hpp"

#include "node/storage/immutable.hpp"
#include "node/storage/mutable.hpp"
#include "node/storage/raw_file.hpp"
#include "node/storage/storage_format.hpp"

namespace merva::storage {

std::unique_ptr<ShareContainer> get_share_file(const std::string& filename) {
  Bytes prefix;
  {
    RawFile file(filename, RawFile::Mode::kRead);
    prefix = file.read_at(0, format::MUTABLE_MAGIC_SIZE);
  }
  if (MutableShareFile::is_valid_header(prefix))
    return std::make_unique<MutableShareFile>(filename);
  return std::make_unique<ShareFile>(filename);
}

}  // namespace merva::storage
