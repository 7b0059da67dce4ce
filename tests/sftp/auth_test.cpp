// The accounts file and the check of public-key logins, with real keys made
// by the SSH library.
#include "node/sftp/auth.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <fstream>
#include <memory>

#include "tests/util/temp_dir.hpp"

namespace merva::sftp {
namespace {

// Owns a freshly made key pair for as long as the object lives. The destructor frees the ssh_key,
// so use instances in place or by pointer: a copy would hold the same key.
struct Key {
  explicit Key(ssh_keytypes_e type = SSH_KEYTYPE_ED25519, int bits = 0) {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function with a value
    // expression that a constructor does not allow.
    EXPECT_EQ(ssh_pki_generate(type, bits, &key), SSH_OK);
  }
  ~Key() { ssh_key_free(key); }
  // Gives "type base64", the part of an accounts line that stands between the name and the comment
  // or rootcap.
  std::string line() const {
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    std::string out = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
    // The library allocated this text, so the library's own function frees it, after it has been
    // copied into out.
    ssh_string_free_char(b64);
    return out;
  }
  ssh_key key = nullptr;
};

TEST(SftpAccounts, ContentLinesSkipBlanksAndComments) {
  // The blanks around the one surviving line are trimmed, and "#" marks a comment even when it is
  // indented.
  EXPECT_EQ(content_lines({"", "   \t", "  # indented comment", "#x", "  alice ssh-rsa AAA cap  "}),
            std::vector<std::string>{"alice ssh-rsa AAA cap"});
}

TEST(SftpAccounts, ParsedLinesKeepTheCommentInThePublicKey) {
  struct Case {
    std::string line;
    std::string name, key, rootcap;
  };
  // The first field is the name, the last is the rootcap, and all between them is the key with its
  // comment. Runs of tabs and spaces become one space, so the words "my laptop" stay in the key
  // and do not shift the rootcap.
  std::vector<Case> cases = {
      {"alice ssh-ed25519 AAAAkey URI:DIR2:x", "alice", "ssh-ed25519 AAAAkey", "URI:DIR2:x"},
      {"bob\tssh-rsa   AAAAkey  my laptop \t URI:DIR2:y", "bob", "ssh-rsa AAAAkey my laptop",
       "URI:DIR2:y"},
  };
  for (const auto& c : cases) {
    std::vector<Account> accounts = parse_accounts({c.line});
    ASSERT_EQ(accounts.size(), 1u) << c.line;
    EXPECT_EQ(accounts[0].name, c.name);
    EXPECT_EQ(accounts[0].public_key, c.key);
    EXPECT_EQ(accounts[0].rootcap, c.rootcap);
  }
}

TEST(SftpAccounts, PasswordsAndShortLinesStopTheStart) {
  try {
    // "secret" stands where a key type belongs, which is how a password in the file is recognised.
    parse_accounts({"alice secret URI:DIR2:x"});
    FAIL() << "a password was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Password-based authentication is not supported; configure key-based "
                 "authentication instead.");
  }
  // Two fields leave no room for both key data and a rootcap.
  EXPECT_THROW(parse_accounts({"alice ssh-rsa"}), std::invalid_argument);
  // A key type libssh does not know is named; a password never is.
  try {
    // This has the form of a key type, so the message may quote it and help the operator find the
    // line.
    parse_accounts({"alice ecdsa-sha2-nistp999 AAAA URI:DIR2:x"});
    FAIL() << "an unknown key type was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'ecdsa-sha2-nistp999'"), std::string::npos) << e.what();
  }
  try {
    parse_accounts({"alice Hunter2! URI:DIR2:x"});
    FAIL() << "a password was accepted";
  } catch (const std::invalid_argument& e) {
    // The accounts text may hold a real password, and the message of a failed start is likely to
    // be logged, so the field must not be repeated in it.
    EXPECT_EQ(std::string(e.what()).find("Hunter2"), std::string::npos) << e.what();
  }
}

TEST(SftpAccounts, ALaterLineReplacesTheEarlierOne) {
  // "a" appears twice, with K1/cap1 and then K3/cap3. Two names must remain, and both maps must
  // take the later line, or a key would be paired with the wrong rootcap.
  auto [rootcaps, keys] =
      load_account_file({"a ssh-rsa K1 cap1", "b ssh-rsa K2 cap2", "a ssh-rsa K3 cap3"});
  ASSERT_EQ(rootcaps.size(), 2u);
  // Compared whole: GCC 12 at -O2 takes a look-up by a one-byte key for an
  // overread (-Wstringop-overread).
  EXPECT_EQ(rootcaps.begin()->first, to_bytes("a"));
  EXPECT_EQ(rootcaps.begin()->second, to_bytes("cap3"));
  EXPECT_EQ(keys.begin()->first, to_bytes("a"));
  // A list of exactly one: K3 replaces K1 and is not added beside it.
  EXPECT_EQ(keys.begin()->second, std::vector<std::string>{"ssh-rsa K3"});
}

class SftpKeyCheck : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // checker opens the file. A second call replaces the whole file.
  void write_accounts(const std::string& text) { std::ofstream(dir / "accounts") << text; }
  tests::TempDir dir;
  Key alice, alice_old, stranger;
};

TEST_F(SftpKeyCheck, OnlyTheAccountsKeyLogsIn) {
  // alice is listed twice, first with alice_old and then with her present key. The stranger's key
  // is valid too, but for bob, so its refusal for alice shows that keys are tied to names.
  write_accounts("# accounts\n\nalice " + alice_old.line() + " old URI:LIT:old\nalice " +
                 alice.line() + " laptop URI:LIT:\nbob " + stranger.line() + " URI:LIT:bob\n");
  // Built after the accounts are written, since the constructor itself reads the file and throws
  // if it cannot.
  AccountFileChecker checker(dir / "accounts");
  struct Case {
    const char* what;
    const char* user;
    ssh_key key;
    // std::nullopt is a probe that carries no signature yet; true and false are the outcome of
    // checking one.
    std::optional<bool> signed_ok;
    KeyCheck expected;
  };
  std::vector<Case> cases = {
      {"signed with the listed key", "alice", alice.key, true, KeyCheck::accepted},
      {"probe with the listed key", "alice", alice.key, std::nullopt, KeyCheck::probe_ok},
      {"bad signature", "alice", alice.key, false, KeyCheck::denied},
      {"replaced key", "alice", alice_old.key, true, KeyCheck::denied},
      {"another account's key", "alice", stranger.key, true, KeyCheck::denied},
      {"unknown user", "carol", alice.key, true, KeyCheck::denied},
      {"unknown user probing", "carol", alice.key, std::nullopt, KeyCheck::denied},
  };
  // A listed key gives three different answers, depending only on signed_ok. A probe gets probe_ok
  // and never accepted, so asking about a key does not log anyone in.
  for (const auto& c : cases)
    EXPECT_EQ(checker.check(c.user, c.key, c.signed_ok), c.expected) << c.what;
  FTPAvatarID avatar = checker.avatar_for("alice");
  EXPECT_EQ(avatar.username, to_bytes("alice"));
  // The rootcap comes from the later alice line as well, not "URI:LIT:old" from the first.
  EXPECT_EQ(avatar.rootcap, to_bytes("URI:LIT:"));
}

TEST_F(SftpKeyCheck, EveryKeyTypeTheLibraryParsesIsAccepted) {
  // Only RSA is given a size; the other types fix their own, so they keep the default of 0 bits.
  Key rsa(SSH_KEYTYPE_RSA, 2048), p256(SSH_KEYTYPE_ECDSA_P256), p384(SSH_KEYTYPE_ECDSA_P384),
      p521(SSH_KEYTYPE_ECDSA_P521);
  // A security key's public key (no key here can sign for it).
  const std::string sk_ed25519 =
      "sk-ssh-ed25519@openssh.com "
      "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAICu3UARlZpz4aGhBFJlujHZYL6Ar7637RsLYEFpzxEjDAAAA"
      "BHNz"
      "aDo= yubikey";
  write_accounts("rsa " + rsa.line() + " URI:LIT:\np256 " + p256.line() + " URI:LIT:\np384 " +
                 p384.line() + " URI:LIT:\np521 " + p521.line() + " URI:LIT:\nsk " + sk_ed25519 +
                 " URI:LIT:\n");
  AccountFileChecker checker(dir / "accounts");
  // The security key is covered here: five accounts mean that its line was parsed along with the
  // four generated ones.
  EXPECT_EQ(checker.rootcaps().size(), 5u);
  for (auto [user, key] :
       {std::pair("rsa", &rsa), {"p256", &p256}, {"p384", &p384}, {"p521", &p521}}) {
    EXPECT_EQ(checker.check(user, key->key, true), KeyCheck::accepted) << user;
    // alice's key is sound but is listed nowhere in this file, so every user must refuse it.
    EXPECT_EQ(checker.check(user, alice.key, true), KeyCheck::denied) << user;
  }
}

TEST_F(SftpKeyCheck, UnreadableFilesAndKeysFailTheStart) {
  // The two failures have different types: a file that cannot be read is a runtime_error, while a
  // line that cannot be used is an invalid_argument, which does not derive from it.
  EXPECT_THROW(AccountFileChecker(dir / "missing"), std::runtime_error);
  // "!" is not in the base64 alphabet, so the key type passes but the key data cannot be parsed.
  write_accounts("alice ssh-ed25519 notbase64!! URI:LIT:\n");
  EXPECT_THROW(AccountFileChecker(dir / "accounts"), std::invalid_argument);
}

}  // namespace
}  // namespace merva::sftp
