/*
 * Encrypts a JSON text under a password into a self-describing JSON file, and reverses it.
 * Encryption draws a new salt and nonce, derives the key from password and salt, and stores all
 * but the password and key, so decryption can derive the same key again. Decryption checks size,
 * version, iteration count and field lengths before the costly derivation, and returns the
 * plaintext only after the GCM tag has matched. The asynchronous pair hands these synchronous
 * functions to a worker, with the password turned into UTF-8 bytes first.
 */
#include "app/services/backup_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace merva::app {

namespace {

using Json = nlohmann::ordered_json;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes(const QByteArray& data) {
  return reinterpret_cast<const unsigned char*>(data.constData());
}
// For output buffers: data() detaches, so OpenSSL writes into this array's own storage and not
// into one shared with a copy.
unsigned char* bytes(QByteArray& data) { return reinterpret_cast<unsigned char*>(data.data()); }

[[noreturn]] void cryptoFault(const char* what) {
  throw BackupCryptoException(std::string("OpenSSL failed to ") + what);
}

std::string base64(const QByteArray& data) { return data.toBase64().toStdString(); }

// The standard padded alphabet only.
QByteArray fromBase64(const Json& file, const char* member) {
  // A missing member or one that is not a string throws a Json::exception here, which decryptText
  // turns into a BackupCryptoException.
  std::string text = file.at(member).get<std::string>();
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw BackupCryptoException(std::string("Invalid base64 in \"") + member + "\"");
  return *decoded;
}

}  // namespace

QByteArray BackupCrypto::randomBytes(int count) {
  QByteArray out(count, '\0');
  if (RAND_bytes(bytes(out), count) != 1) cryptoFault("draw random bytes");
  return out;
}

QByteArray BackupCrypto::deriveKey(const QByteArray& password, const QByteArray& salt,
                                   int iterations) {
  // The same password, salt and iteration count give the same key; changing any of them makes
  // existing files fail at the tag check.
  QByteArray key(KEY_BYTES, '\0');
  if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), bytes(salt), salt.size(), iterations,
                        EVP_sha256(), KEY_BYTES, bytes(key)) != 1) {
    cryptoFault("derive the key");
  }
  return key;
}

std::string BackupCrypto::encryptText(const std::string& json, const QByteArray& password) {
  QByteArray salt = randomBytes(SALT_BYTES);
  QByteArray key = deriveKey(password, salt, ITERATIONS);
  // GCM must not see the same key and nonce twice. Both the salt, and with it the key, and the
  // nonce are drawn anew for each file, even when the password and contents are unchanged.
  QByteArray nonce = randomBytes(NONCE_BYTES);
  QByteArray plain = QByteArray::fromStdString(json);
  QByteArray cipherText(plain.size(), '\0');
  QByteArray tag(TAG_BYTES, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order is fixed by OpenSSL: choose the cipher, set the nonce length, then give key and
  // nonce, and fetch the tag only after the final step. GCM adds no padding, so the ciphertext is
  // as long as the plaintext. The first failing call ends the chain.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(context.get(), bytes(cipherText), &length, bytes(plain), plain.size()) !=
          1 ||
      EVP_EncryptFinal_ex(context.get(), bytes(cipherText) + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) != 1) {
    cryptoFault("encrypt");
  }
  Json file;
  file["version"] = VERSION;
  file["iterations"] = ITERATIONS;
  file["salt"] = base64(salt);
  file["nonce"] = base64(nonce);
  file["mac"] = base64(tag);
  file["cipherText"] = base64(cipherText);
  return file.dump();
}

Json BackupCrypto::decryptText(const std::string& fileText, const QByteArray& password) {
  // Checked before parsing, so an oversized text costs no parse. It also keeps the decoded
  // ciphertext's length well within the int that OpenSSL takes.
  if (fileText.size() > static_cast<std::size_t>(MAX_FILE_BYTES)) {
    throw BackupCryptoException("Not a valid backup file.");
  }
  // With exceptions off, a syntax error gives a discarded value, so that text which is not JSON
  // and JSON which is not an object get the same message.
  Json file = Json::parse(fileText, nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded() || !file.is_object()) {
    throw BackupCryptoException("Not a valid backup file.");
  }
  try {
    auto version = file.find("version");
    if (version == file.end() || version->is_null()) {
      throw BackupCryptoException("Unsupported backup version (null).");
    }
    if (!version->is_number_integer()) {
      throw BackupCryptoException("\"version\" is not a whole number");
    }
    if (version->get<long long>() != VERSION) {
      throw BackupCryptoException("Unsupported backup version (" +
                                  std::to_string(version->get<long long>()) + ").");
    }
    QByteArray salt = fromBase64(file, "salt");
    QByteArray nonce = fromBase64(file, "nonce");
    QByteArray tag = fromBase64(file, "mac");
    QByteArray cipherText = fromBase64(file, "cipherText");
    long long iterations = ITERATIONS;
    // A file without this member is read with the default count; one that has it must give a whole
    // number, so null is refused.
    if (auto found = file.find("iterations"); found != file.end()) {
      if (!found->is_number_integer()) {
        throw BackupCryptoException("\"iterations\" is not a whole number");
      }
      iterations = found->get<long long>();
    }
    // The range check comes before the cast to int below: the upper bound, 10000000, fits an int,
    // while a larger long long might not.
    if (iterations < 1 || iterations > MAX_ITERATIONS) {
      throw BackupCryptoException("Unsupported iteration count (" + std::to_string(iterations) +
                                  ").");
    }
    // GCM takes other sizes, but every file has these; anything else is not
    // a backup, and a short tag would weaken the check.
    if (nonce.size() != NONCE_BYTES) throw BackupCryptoException("\"nonce\" is not 12 bytes");
    if (tag.size() != TAG_BYTES) throw BackupCryptoException("\"mac\" is not 16 bytes");
    if (salt.isEmpty() || salt.size() > 1024) {
      throw BackupCryptoException("\"salt\" is not 1 to 1024 bytes");
    }

    QByteArray key = deriveKey(password, salt, static_cast<int>(iterations));
    QByteArray plain(cipherText.size(), '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(context.get(), bytes(plain), &length, bytes(cipherText),
                          cipherText.size()) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1) {
      cryptoFault("decrypt");
    }
    // The final step compares the tag set above with the one computed from the data. Until it
    // succeeds, `plain` holds unverified bytes and must not be used. A wrong password gives
    // another key and so fails here just as altered data does; the two cannot be told apart.
    if (EVP_DecryptFinal_ex(context.get(), bytes(plain) + length, &length) != 1) {
      throw BackupCryptoException("Incorrect password or corrupted backup file.");
    }
    // This parse does throw on bad JSON, unlike the one for the outer file; the handler below
    // converts it.
    Json result = Json::parse(plain.toStdString());
    if (!result.is_object()) throw BackupCryptoException("The backup's contents are not an object");
    // A BackupCryptoException thrown in this block is not a Json::exception and leaves with its
    // own message.
    return result;
  } catch (const Json::exception& e) {
    // Missing members, members of another type, and plaintexts that are not
    // UTF-8 JSON: the parser's own description.
    throw BackupCryptoException(e.what());
  }
}

Task<std::string> BackupCrypto::encrypt(Json plaintext, QString password) {
  std::string json = plaintext.dump();
  QByteArray secret = password.toUtf8();
  // The lambda holds copies of the text and the password bytes, so the worker does not read this
  // coroutine's variables.
  auto worker = runInWorker([json, secret] { return encryptText(json, secret); });
  co_return co_await worker;
}

Task<Json> BackupCrypto::decrypt(std::string fileText, QString password) {
  QByteArray secret = password.toUtf8();
  auto worker = runInWorker([fileText, secret] { return decryptText(fileText, secret); });
  co_return co_await worker;
}

}  // namespace merva::app
