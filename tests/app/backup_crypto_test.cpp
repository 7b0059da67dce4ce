/*
 * Encrypts a small backup, takes the resulting file apart, damages it in many ways and checks that
 * decrypting gives the plaintext back or the exact failure message. One file, encrypted once with
 * the password "pw", serves the whole suite, so tests edit copies and never the shared string.
 * Damaged copies come from edited() or from flipping a bit, and failureOf() turns the exception
 * into text to compare. Two tests exchange files with Python in both directions, which ties the
 * format to the published algorithms and not just to this code agreeing with itself.
 */
#include "app/services/backup_crypto.hpp"

#include <gtest/gtest.h>

#include <QProcess>

#include "tests/app/app_test_support.hpp"

namespace merva::app {
namespace {

using Json = nlohmann::ordered_json;
using test::awaitTask;

// The ordered JSON type keeps members in the order written, so dump() gives the same text each
// time and its size can be compared with the cipher text's.
Json plaintext() {
  return Json::parse(R"({"introducerFurl":"pb://t@h:1/s","sharesNeeded":2,"sharesHappy":2,)"
                     R"("sharesTotal":3,"aliases":[{"name":"merva","cap":"URI:DIR2:a:b"}]})");
}

// Runs /usr/bin/python3 on `script` with `input` on its standard input.
std::string python(const QString& script, const std::string& input) {
  QProcess process;
  // An environment variable can name another interpreter, for systems whose default one lacks the
  // cryptography package.
  process.start(qEnvironmentVariable("MERVA_TEST_PYTHON", "/usr/bin/python3"), {"-c", script});
  process.write(QByteArray::fromStdString(input));
  // The scripts read their input to its end, so without closing the channel they would wait until
  // the 60 seconds are over.
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput().toStdString();
}

// Only the backup's own exception type is caught; any other escapes and fails the test. A
// decryption that succeeds returns "no failure", which matches none of the expected messages.
std::string failureOf(const std::string& file, const QString& password = "pw") {
  try {
    BackupCrypto::decryptText(file, password.toUtf8());
  } catch (const BackupCryptoException& e) {
    return e.what();
  }
  return "no failure";
}

// The file with `member` replaced (or removed, for a null value).
std::string edited(const std::string& file, const char* member, const Json& value) {
  Json json = Json::parse(file);
  // Null stands for removal, so this helper cannot store a JSON null as a member's value.
  if (value.is_null()) {
    json.erase(member);
  } else {
    json[member] = value;
  }
  return json.dump();
}

class BackupCryptoTest : public testing::Test {
 protected:
  // Deriving the key takes 100000 iterations, so the file is made once for the suite and not again
  // for each test.
  static void SetUpTestSuite() { file_ = BackupCrypto::encryptText(plaintext().dump(), "pw"); }
  static std::string file_;
};
std::string BackupCryptoTest::file_;

TEST_F(BackupCryptoTest, TheFileHasItsMembersInOrderAndNothingElse) {
  Json json = Json::parse(file_);
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "iterations", "salt", "nonce", "mac",
                                            "cipherText"}));
  EXPECT_EQ(json["version"], 2);
  EXPECT_EQ(json["iterations"], 100000);
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(json["salt"])).size(), 32);
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(json["nonce"])).size(), 12);
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(json["mac"])).size(), 16);
  // AES-GCM adds no padding: the cipher text is as long as the plaintext, and the 16-byte tag is
  // kept apart in "mac".
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(json["cipherText"])).size(),
            static_cast<qsizetype>(plaintext().dump().size()));
  EXPECT_EQ(file_.find_first_of(" \n"), std::string::npos);
}

TEST_F(BackupCryptoTest, RoundTripOnTheWorkerGivesThePlaintextBack) {
  // The non-ASCII letter and the trailing blank are part of the password; trimming or re-encoding
  // it on one side only would break the round trip.
  std::string file = awaitTask(BackupCrypto::encrypt(plaintext(), "pässword "));
  EXPECT_EQ(awaitTask(BackupCrypto::decrypt(file, "pässword ")), plaintext());
  Json empty = plaintext();
  // An empty list must come back as an empty array, neither null nor left out.
  empty["aliases"] = Json::array();
  EXPECT_EQ(awaitTask(BackupCrypto::decrypt(awaitTask(BackupCrypto::encrypt(empty, "p")), "p")),
            empty);
}

TEST_F(BackupCryptoTest, TwoEncryptionsDifferAndBothDecrypt) {
  std::string again = BackupCrypto::encryptText(plaintext().dump(), "pw");
  EXPECT_NE(again, file_);
  // A fresh salt also means a fresh key, so equal content under an equal password does not give
  // equal files.
  EXPECT_NE(Json::parse(again)["salt"], Json::parse(file_)["salt"]);
  EXPECT_EQ(BackupCrypto::decryptText(again, "pw"), plaintext());
}

TEST_F(BackupCryptoTest, AWorkerFailureIsTheCallsFailure) {
  // The exception is thrown in the worker's task, and awaitTask() rethrows it here with its type
  // intact.
  EXPECT_THROW(awaitTask(BackupCrypto::decrypt(file_, "wrong")), BackupCryptoException);
}

TEST_F(BackupCryptoTest, FailuresHaveTheirMessages) {
  const std::string wrongTag = [] {
    Json json = Json::parse(file_);
    auto tag = QByteArray::fromBase64(QByteArray::fromStdString(json["mac"]));
    // One flipped bit leaves the tag 16 bytes long, so it passes the length check and fails only
    // at authentication.
    tag[0] = static_cast<char>(tag[0] ^ 1);
    json["mac"] = tag.toBase64().toStdString();
    return json.dump();
  }();
  const std::string flippedCipherText = [] {
    Json json = Json::parse(file_);
    auto data = QByteArray::fromBase64(QByteArray::fromStdString(json["cipherText"]));
    data[5] = static_cast<char>(data[5] ^ 0x80);
    json["cipherText"] = data.toBase64().toStdString();
    return json.dump();
  }();
  struct Case {
    const char* what;
    std::string file;
    QString password;
    std::string message;
  };
  // A wrong password and changed data share one message, because a failed GCM tag cannot tell them
  // apart. The lengths are chosen to miss: "AAAA" decodes to 3 bytes instead of 12, and twenty
  // letters A to 15 instead of 16. The huge count, 2 to the 40th, must be refused with its full
  // value; cut to 32 bits it would read 0.
  const Case cases[] = {
      {"wrong password", file_, "PW", "Incorrect password or corrupted backup file."},
      {"password with a blank", file_, "pw ", "Incorrect password or corrupted backup file."},
      {"changed tag", wrongTag, "pw", "Incorrect password or corrupted backup file."},
      {"changed cipher text", flippedCipherText, "pw",
       "Incorrect password or corrupted backup file."},
      {"truncated file", file_.substr(0, file_.size() / 2), "pw", "Not a valid backup file."},
      {"not JSON", "hello", "pw", "Not a valid backup file."},
      {"JSON array", "[1,2]", "pw", "Not a valid backup file."},
      {"version 1", edited(file_, "version", 1), "pw", "Unsupported backup version (1)."},
      {"no version", edited(file_, "version", nullptr), "pw", "Unsupported backup version (null)."},
      {"huge iteration count", edited(file_, "iterations", 1LL << 40), "pw",
       "Unsupported iteration count (1099511627776)."},
      {"zero iterations", edited(file_, "iterations", 0), "pw", "Unsupported iteration count (0)."},
      {"short nonce", edited(file_, "nonce", "AAAA"), "pw", "\"nonce\" is not 12 bytes"},
      {"short tag", edited(file_, "mac", "AAAAAAAAAAAAAAAAAAAA"), "pw", "\"mac\" is not 16 bytes"},
      {"bad base64", edited(file_, "salt", "%%%"), "pw", "Invalid base64 in \"salt\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.file, c.password), c.message) << c.what;
  }
}

TEST_F(BackupCryptoTest, FaultsOfTypeAreTheParsersOwnWords) {
  for (const char* member : {"salt", "nonce", "mac", "cipherText"}) {
    // Removing a member and giving it the wrong type are two separate faults: the first is
    // recognised by the JSON library's exception prefix, the second by its words about the type.
    EXPECT_NE(failureOf(edited(file_, member, nullptr)).find("json.exception"), std::string::npos)
        << member;
    EXPECT_NE(failureOf(edited(file_, member, 7)).find("type must be string"), std::string::npos)
        << member;
  }
  EXPECT_EQ(failureOf(edited(file_, "iterations", "many")), "\"iterations\" is not a whole number");
  // Cut down to a whole number, 2.5 would pass as the supported version 2, so it has to be
  // refused.
  EXPECT_EQ(failureOf(edited(file_, "version", 2.5)), "\"version\" is not a whole number");
}

TEST_F(BackupCryptoTest, AFileWithoutIterationsIsReadWithTheDefaultCount) {
  // The shared file was made with 100000 iterations, so this succeeds only if the default is that
  // same count; any other would derive a different key.
  EXPECT_EQ(BackupCrypto::decryptText(edited(file_, "iterations", nullptr), "pw"), plaintext());
}

TEST_F(BackupCryptoTest, TheTextFormOfAFailure) {
  try {
    BackupCrypto::decryptText("x", "pw");
    FAIL();
  } catch (const BackupCryptoException& e) {
    // text() puts "Exception: " before the message that what() gives alone.
    EXPECT_EQ(e.text(), "Exception: Not a valid backup file.");
  }
}

// An independent PBKDF2 and AES-GCM: Python's cryptography package.
TEST_F(BackupCryptoTest, AFileWrittenByAnotherImplementationDecrypts) {
  // The file asks for 1000 iterations, so it decrypts only if the count is taken from the file and
  // not from the default. Python's AESGCM appends the tag to the cipher text, hence the split at
  // the last 16 bytes.
  const QString writer = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
plain = sys.stdin.buffer.read()
salt, nonce = os.urandom(32), os.urandom(12)
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=1000).derive("pässword".encode())
sealed = AESGCM(key).encrypt(nonce, plain, None)
b64 = lambda b: base64.b64encode(b).decode()
print(json.dumps({"version": 2, "iterations": 1000, "salt": b64(salt), "nonce": b64(nonce),
                  "mac": b64(sealed[-16:]), "cipherText": b64(sealed[:-16])}, separators=(",", ":")), end="")
)";
  std::string file = python(writer, plaintext().dump());
  EXPECT_EQ(BackupCrypto::decryptText(file, QString("pässword").toUtf8()), plaintext());
}

TEST_F(BackupCryptoTest, AnotherImplementationDecryptsOurFile) {
  // The tag is joined to the end of the cipher text again, as AESGCM expects. A tag that does not
  // match raises an exception, which python() reports through the exit code.
  const QString reader = R"(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
f = json.loads(sys.stdin.read())
d = lambda k: base64.b64decode(f[k], validate=True)
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=d("salt"), iterations=f["iterations"]).derive(b"pw")
sys.stdout.write(AESGCM(key).decrypt(d("nonce"), d("cipherText") + d("mac"), None).decode())
)";
  EXPECT_EQ(Json::parse(python(reader, file_)), plaintext());
}

}  // namespace
}  // namespace merva::app
