// Modes, errors and keys of mutable files. See common.hpp.
#include "node/mutable/common.hpp"

#include <chrono>

#include "node/crypto/aes.hpp"
#include "node/rpc/remote.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/log.hpp"

namespace merva::mutable_ {

namespace {

// A null server prints as "?". Server abcd, share 3 and reason "bad hash" give: <CorruptShareError
// server=b'abcd' shnum[3]: bad hash
std::string corrupt_text(const std::shared_ptr<IServer>& server, std::uint32_t shnum,
                         const std::string& reason) {
  const std::string name = server ? server->get_name() : std::string("?");
  // The text has no closing ">": peers and logs have always seen it so.
  return "<CorruptShareError server=b'" + name + "' shnum[" + std::to_string(shnum) +
         "]: " + reason;
}

}  // namespace

std::string failure_value(const std::exception_ptr& failure) {
  return util::describe_failure(failure).message;
}

// The steady clock's zero point is unspecified, so only differences between two calls mean
// anything.
double thread_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// For SDMF the salt argument is ignored. For MDMF the salt goes before the block, and that order
// is part of the hash.
Bytes block_leaf_hash(bool sdmf, BytesView block, BytesView salt) {
  if (sdmf) return util::block_hash(block);
  return util::block_hash(concat({salt, block}));
}

NeedMoreDataError::NeedMoreDataError(std::uint64_t needed, std::uint64_t offset,
                                     std::uint64_t length)
    : BadShareError("<NeedMoreDataError (" + std::to_string(needed) + " bytes)>"),
      needed_bytes(needed),
      encprivkey_offset(offset),
      encprivkey_length(length) {}

// The base class is initialised before the members, so corrupt_text reads the parameters before
// they are moved from.
CorruptShareError::CorruptShareError(std::shared_ptr<IServer> server_in, std::uint32_t shnum_in,
                                     std::string reason_in)
    : BadShareError(corrupt_text(server_in, shnum_in, reason_in)),
      server(std::move(server_in)),
      shnum(shnum_in),
      reason(std::move(reason_in)) {}

// what() is always this fixed text; the detail passed in is found only in `message`.
UncoordinatedWriteError::UncoordinatedWriteError(std::string message_in)
    : std::runtime_error(
          "<UncoordinatedWriteError -- You, oh user, tried to change a file or directory at the "
          "same time as another process was trying to change it.  To avoid data loss, don't do "
          "this.  Please see docs/write_coordination.rst for details.>"),
      message(std::move(message_in)) {}

NotEnoughServersError::NotEnoughServersError(std::string why_in, std::exception_ptr first)
    : std::runtime_error(why_in), why(std::move(why_in)), first_error(std::move(first)) {}

Bytes encrypt_privkey(BytesView writekey, BytesView privkey) {
  auto encryptor = crypto::aes::create_encryptor(writekey);
  return crypto::aes::encrypt_data(encryptor, privkey);
}

Bytes decrypt_privkey(BytesView writekey, BytesView enc_privkey) {
  auto decryptor = crypto::aes::create_decryptor(writekey);
  return crypto::aes::decrypt_data(decryptor, enc_privkey);
}

// The order matters: the write key is the hash of the DER signing key, and that same DER is then
// encrypted under it. This is what lets checked_privkey recognise the right key later by hashing
// what it decrypts.
MutableKeys derive_mutable_keys(
    const std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>& keypair) {
  const Bytes pubkey = crypto::rsa::der_string_from_verifying_key(keypair.first);
  const Bytes privkey = crypto::rsa::der_string_from_signing_key(keypair.second);
  MutableKeys keys;
  keys.writekey = util::ssk_writekey_hash(privkey);
  keys.encprivkey = encrypt_privkey(keys.writekey, privkey);
  keys.fingerprint = util::ssk_pubkey_fingerprint_hash(pubkey);
  return keys;
}

// Decrypts, hashes the result and compares it with the write key before parsing, so garbage from a
// wrong key or a damaged share gives nullopt and does not reach the DER parser. The pair returned
// by the parser has the signing key first, the reverse of the order derive_mutable_keys takes.
std::optional<crypto::rsa::PrivateKey> checked_privkey(BytesView writekey, BytesView encprivkey) {
  const Bytes privkey = decrypt_privkey(writekey, encprivkey);
  if (util::ssk_writekey_hash(privkey) != Bytes(writekey.begin(), writekey.end())) {
    return std::nullopt;
  }
  return crypto::rsa::create_signing_keypair_from_string(privkey).first;
}

// Does nothing when the server has no storage server object at the moment. The bytes are built as
// locals and the returned Deferred is dropped, with a handler attached that logs a failure.
void advise_corrupt_mutable_share(const std::shared_ptr<IServer>& server, BytesView storage_index,
                                  std::uint32_t shnum, const std::string& reason) {
  auto storage = server->get_storage_server();
  if (!storage) return;
  const Bytes type = to_bytes("mutable");
  const Bytes why = to_bytes(reason);
  (void)storage->advise_corrupt_share(type, storage_index, shnum, why)
      .on_failure([](std::exception_ptr failure) {
        util::msg("corruption advisory failed: %(f_value)s",
                  {{"f_value", util::describe_failure(failure).message}},
                  {.level = util::LogLevel::UNUSUAL, .facility = "merva.mutable"});
      });
}

}  // namespace merva::mutable_
