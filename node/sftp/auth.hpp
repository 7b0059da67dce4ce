// The accounts file of the SFTP frontend and the check of SSH public-key
// logins against it.
//
// The file is UTF-8 text, one account per line: the account name, an
// OpenSSH public key (key type, base64 key, optional comment) and, as the
// last token, the root cap the account sees. Blank lines and lines beginning
// with "#" are skipped. Only public-key logins exist; a password in place of
// a key type stops the start.
//
// Callers: the SFTP server, which asks `AccountFileChecker::check` for every
// public key the SSH library presents. Loop-thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"

struct ssh_key_struct;

namespace merva::sftp {

// The identity of a logged-in user.
struct FTPAvatarID {
  Bytes username;  // the account name, UTF-8
  Bytes rootcap;   // the account's root cap, UTF-8
};

// One account as the file gives it.
struct Account {
  std::string name;
  std::string public_key;  // one OpenSSH public-key line: type, base64 key, comment
  std::string rootcap;
};

// The lines of the file at `path` (UTF-8 text); std::runtime_error naming
// the path when it cannot be read.
std::vector<std::string> open_account_file(const std::string& path);
// The stripped lines that are neither empty nor comments.
std::vector<std::string> content_lines(const std::vector<std::string>& lines);
// One account per content line, in file order. std::invalid_argument for a
// line of fewer than three fields, and for a key type that libssh does not
// know: naming it when it looks like a key type name, else (it may be a
// password) "Password-based authentication is not supported; configure
// key-based authentication instead.".
std::vector<Account> parse_accounts(const std::vector<std::string>& lines);

// Root caps and public keys by account name (UTF-8 bytes); a later line for
// a name replaces the earlier one in both.
using RootCaps = std::map<Bytes, Bytes>;
using PublicKeys = std::map<Bytes, std::vector<std::string>>;
std::pair<RootCaps, PublicKeys> create_account_maps(const std::vector<Account>& accounts);
std::pair<RootCaps, PublicKeys> load_account_file(const std::vector<std::string>& lines);

// What a public-key login attempt gets.
enum class KeyCheck {
  denied,    // not the account's key, or no such account
  probe_ok,  // the account's key offered without a signature: the client may sign with it
  accepted,  // the account's key with a valid signature
};

class AccountFileChecker {
 public:
  // Expands a leading "~", makes the path absolute and reads the file now.
  // Fails as the parser does, and with std::invalid_argument naming the
  // account when its public key cannot be parsed.
  explicit AccountFileChecker(const std::string& accountfile);
  ~AccountFileChecker();
  AccountFileChecker(const AccountFileChecker&) = delete;
  AccountFileChecker& operator=(const AccountFileChecker&) = delete;

  // `signed_ok`: none for a probe (no signature), else whether the SSH
  // library verified the signature. An unknown name and a wrong key take
  // the same path: one key comparison either way.
  KeyCheck check(std::string_view username, const ssh_key_struct* key,
                 std::optional<bool> signed_ok) const;

  // After `check` accepted: the identity of the login.
  FTPAvatarID avatar_for(std::string_view username) const;

  const RootCaps& rootcaps() const { return rootcaps_; }

 private:
  struct KeyFree {
    void operator()(ssh_key_struct* key) const;
  };
  using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

  RootCaps rootcaps_;
  std::map<Bytes, KeyPtr> keys_;
};

}  // namespace merva::sftp
