// What every module of the mutable-file package shares: the modes of a
// server-map update, the errors of mutable files, the encryption of a file's
// signing key under its write key, and the keys of a new mutable file.
//
// The mutable package (node/mutable/, namespace merva::mutable_ because the
// folder's name is a C++ keyword) builds SDMF and MDMF files on the storage
// servers' mutable slots: share layouts, the share reader, the server map,
// the uploadables and the operations built on them. Its callers are the node
// maker, directories and the front ends. Loop-thread code; RSA, AES, hashing
// and the erasure code of whole segments run on the pool MervaCPU. This
// module is pure and has no state.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "node/core/storage_interfaces.hpp"
#include "node/crypto/rsa.hpp"
#include "node/util/bytes.hpp"

namespace merva::mutable_ {

// Server-map update modes; the values are shown by the status pages.
inline constexpr std::string_view MODE_CHECK = "MODE_CHECK";        // every server, 1000 bytes
inline constexpr std::string_view MODE_ANYTHING = "MODE_ANYTHING";  // any recoverable version
inline constexpr std::string_view MODE_WRITE = "MODE_WRITE";        // before a publish
inline constexpr std::string_view MODE_READ = "MODE_READ";          // the best version; default
inline constexpr std::string_view MODE_REPAIR = "MODE_REPAIR";      // every server, 4000 bytes

// A write through a read-only node.
class NotWriteableError : public std::runtime_error {
 public:
  NotWriteableError() : std::runtime_error("NotWriteableError") {}
  using std::runtime_error::runtime_error;
};

// A fault of one share, which other shares can make up for. Never a local
// coding error: callers drop the share and go on.
class BadShareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The share data at hand ends before the share does; read `needed_bytes`.
class NeedMoreDataError : public BadShareError {
 public:
  NeedMoreDataError(std::uint64_t needed_bytes, std::uint64_t encprivkey_offset,
                    std::uint64_t encprivkey_length);
  std::uint64_t needed_bytes;
  std::uint64_t encprivkey_offset;
  std::uint64_t encprivkey_length;
};

// A share that failed validation. The text names the server's short name,
// the share number and the reason; it is also the reason sent with a
// corruption advisory.
class CorruptShareError : public BadShareError {
 public:
  CorruptShareError(std::shared_ptr<IServer> server, std::uint32_t shnum, std::string reason);
  std::shared_ptr<IServer> server;
  std::uint32_t shnum;
  std::string reason;
};

// A version byte other than 0 (SDMF) and 1 (MDMF).
class UnknownVersionError : public BadShareError {
 public:
  using BadShareError::BadShareError;
};

// A share that is not laid out as its format says, or a writer used in the
// wrong order.
class LayoutInvalid : public BadShareError {
 public:
  using BadShareError::BadShareError;
};

// Another writer changed the file during a publish or a read.
class UncoordinatedWriteError : public std::runtime_error {
 public:
  explicit UncoordinatedWriteError(std::string message = {});
  std::string message;
};

// No version of the file can be rebuilt.
class UnrecoverableFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Too few servers to place the shares of a publish on.
class NotEnoughServersError : public std::runtime_error {
 public:
  explicit NotEnoughServersError(std::string why, std::exception_ptr first_error = nullptr);
  std::string why;
  std::exception_ptr first_error;
};

// AES-128-CTR of the DER signing key under the 16-byte write key, with the
// AES wrapper's default counter block; as long as the input. A wrong key
// decrypts to garbage, which callers catch by hashing the result again.
Bytes encrypt_privkey(BytesView writekey, BytesView privkey);
Bytes decrypt_privkey(BytesView writekey, BytesView enc_privkey);

// The keys of a new mutable file.
struct MutableKeys {
  Bytes writekey;     // 16 bytes
  Bytes encprivkey;   // the DER signing key under the write key
  Bytes fingerprint;  // 32 bytes, of the DER verification key
};

// From a key pair in the key generator's order (verification key, signing key).
MutableKeys derive_mutable_keys(
    const std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>& keypair);

// The signing key in `encprivkey` when it is this file's (its write-key hash
// is `writekey`), else none. Any thread; the DER check is slow enough for the
// CPU pool.
std::optional<crypto::rsa::PrivateKey> checked_privkey(BytesView writekey, BytesView encprivkey);

// The text of a failure, for logs and error messages.
std::string failure_value(const std::exception_ptr& failure);

// Seconds on the steady clock, for timings taken on any thread.
double thread_now();

// The leaf of a block in its share's block hash tree: the hash of the salt
// and the block (MDMF) or of the block alone (SDMF).
Bytes block_leaf_hash(bool sdmf, BytesView block, BytesView salt);

// The MDMF offsets, in the order of the header's table, which is also the
// order of the regions they point at.
inline constexpr const char* MDMF_OFFSETS_ORDER[] = {
    "enc_privkey",          "share_hash_chain", "signature",       "verification_key",
    "verification_key_end", "share_data",       "block_hash_tree", "EOF"};

// Tells `server` that share `shnum` of this storage index is corrupt, for
// `reason`. Not waited for; a failure of the advisory is only logged.
void advise_corrupt_mutable_share(const std::shared_ptr<IServer>& server, BytesView storage_index,
                                  std::uint32_t shnum, const std::string& reason);

}  // namespace merva::mutable_
