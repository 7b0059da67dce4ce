// BackupCrypto: the text of an encrypted backup file from the backup's
// plaintext (grid settings and aliases, a JSON object) and back, under a
// password: PBKDF2-HMAC-SHA-256 for the key, AES-256-GCM for the data. The
// file is one compact JSON object:
//   {"version":2,"iterations":100000,"salt":b64(32),"nonce":b64(12),
//    "mac":b64(16),"cipherText":b64}
// encrypt/decrypt run the work on a short-lived thread of their own; the
// *Text functions are the synchronous core.
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/services/task.hpp"

namespace merva::app {

// Every failure of the backup cipher; its text form is "Exception: " and the
// message.
class BackupCryptoException : public std::runtime_error {
 public:
  explicit BackupCryptoException(const std::string& message) : std::runtime_error(message) {}
  QString text() const { return "Exception: " + QString::fromStdString(what()); }
};

class BackupCrypto {
 public:
  static constexpr int VERSION = 2;
  static constexpr int ITERATIONS = 100000;
  // A file may name another count; more than this would keep the worker busy
  // for minutes on a crafted file.
  static constexpr long long MAX_ITERATIONS = 10000000;
  static constexpr int SALT_BYTES = 32;
  static constexpr int NONCE_BYTES = 12;
  static constexpr int TAG_BYTES = 16;
  static constexpr int KEY_BYTES = 32;
  // Backups hold settings and a few aliases; a larger file is not one.
  static constexpr qsizetype MAX_FILE_BYTES = 16 * 1024 * 1024;

  static Task<std::string> encrypt(nlohmann::ordered_json plaintext, QString password);
  static Task<nlohmann::ordered_json> decrypt(std::string fileText, QString password);

  static std::string encryptText(const std::string& json, const QByteArray& password);
  static nlohmann::ordered_json decryptText(const std::string& fileText,
                                            const QByteArray& password);

  static QByteArray deriveKey(const QByteArray& password, const QByteArray& salt,
                              int iterations = ITERATIONS);
  static QByteArray randomBytes(int count = SALT_BYTES);
};

}  // namespace merva::app
