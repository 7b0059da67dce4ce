/*
 * Loads the accounts file into two maps by account name, one of root caps and one of parsed libssh
 * keys, and decides public-key logins against them. Lines pass through content_lines,
 * parse_accounts and create_account_maps before the AccountFileChecker constructor parses each
 * key. The file is read once, in that constructor, so later edits need a new checker. After that,
 * check and avatar_for only read the maps, and avatar_for relies on check having accepted the
 * name.
 */
#include "node/sftp/auth.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "node/util/fileutil.hpp"

namespace merva::sftp {

namespace {

// A fixed ASCII set, independent of the locale, so bytes of multi-byte UTF-8 characters do not
// split a name.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The tokens of `s` between runs of blanks; at most `max_fields` when given,
// the last one then holding the rest.
std::vector<std::string> split(std::string_view s, std::size_t max_fields = 0) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    // Without this stop, trailing blanks would add an empty last token.
    if (i == s.size()) break;
    // With a limit of 3, "a b c d e" gives "a", "b" and "c d e". A limit of 0 means none.
    if (max_fields && out.size() + 1 == max_fields) {
      out.push_back(strip(s.substr(i)));
      break;
    }
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Key type names are lower-case words joined by "-", as in
// "ecdsa-sha2-nistp256" or "sk-ssh-ed25519@openssh.com".
bool looks_like_key_type(std::string_view word) {
  if (word.size() > 64 || word.find('-') == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '@' || c == '.';
  });
}

}  // namespace

std::vector<std::string> open_account_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the accounts file " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  // The loop ends both at the end of the file and on a read error; only this test keeps a partly
  // read file from passing as the full list of accounts.
  if (in.bad()) throw std::runtime_error("cannot read the accounts file " + path);
  return lines;
}

std::vector<std::string> content_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Stripping also removes the '\r' that getline leaves on lines ending in CRLF.
    std::string s = strip(line);
    if (!s.empty() && s[0] != '#') out.push_back(std::move(s));
  }
  return out;
}

std::vector<Account> parse_accounts(const std::vector<std::string>& lines) {
  std::vector<Account> accounts;
  for (const auto& line : lines) {
    // The third field keeps the base64 key, the comment and the cap together, since the comment
    // may itself contain blanks.
    std::vector<std::string> fields = split(line, 3);
    if (fields.size() < 3) {
      throw std::invalid_argument(
          "accounts file: a line needs an account name, a key and a root cap");
    }
    if (ssh_key_type_from_name(fields[1].c_str()) == SSH_KEYTYPE_UNKNOWN) {
      // A word that could be a key type is named; anything else may be a
      // password, which stays out of the message.
      if (looks_like_key_type(fields[1])) {
        throw std::invalid_argument("accounts file: unknown public-key type '" + fields[1] +
                                    "' for account '" + fields[0] + "'");
      }
      throw std::invalid_argument(
          "Password-based authentication is not supported; configure key-based authentication "
          "instead.");
    }
    // At least one token is present, because the third field is not blank. With "name type cap"
    // the cap is the only one: public_key is then just the type, which passes here and is refused
    // by the AccountFileChecker constructor.
    std::vector<std::string> rest = split(fields[2]);
    Account account;
    account.name = fields[0];
    account.rootcap = rest.back();
    account.public_key = fields[1];
    // Stops before the last token, the cap. Tokens are rejoined with single spaces, so runs of
    // blanks in a comment shrink.
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) account.public_key += " " + rest[i];
    accounts.push_back(std::move(account));
  }
  return accounts;
}

std::pair<RootCaps, PublicKeys> create_account_maps(const std::vector<Account>& accounts) {
  RootCaps rootcaps;
  PublicKeys keys;
  for (const auto& a : accounts) {
    Bytes name = to_bytes(a.name);
    rootcaps[name] = to_bytes(a.rootcap);
    // The list holds exactly one line, and the constructor reads its front without testing for an
    // empty list.
    keys[name] = {a.public_key};
  }
  return {std::move(rootcaps), std::move(keys)};
}

std::pair<RootCaps, PublicKeys> load_account_file(const std::vector<std::string>& lines) {
  return create_account_maps(parse_accounts(content_lines(lines)));
}

// Defined here so that the header needs only a forward declaration of the key type, not libssh's
// own header.
void AccountFileChecker::KeyFree::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

AccountFileChecker::AccountFileChecker(const std::string& accountfile) {
  auto [rootcaps, public_keys] =
      load_account_file(open_account_file(util::abspath_expanduser_unicode(accountfile)));
  for (const auto& [name, lines] : public_keys) {
    std::vector<std::string> fields = split(lines.front());
    ssh_key key = nullptr;
    enum ssh_keytypes_e type = ssh_key_type_from_name(fields.front().c_str());
    // The order matters: fields[1] is read only once it is known to exist, and the import runs
    // only for a known type.
    if (fields.size() < 2 || type == SSH_KEYTYPE_UNKNOWN ||
        ssh_pki_import_pubkey_base64(fields[1].c_str(), type, &key) != SSH_OK) {
      throw std::invalid_argument("accounts file: the public key of account '" + to_text(name) +
                                  "' cannot be parsed");
    }
    // Ownership of the key passes to the map, which frees it along with the checker.
    keys_.emplace(name, KeyPtr(key));
  }
  rootcaps_ = std::move(rootcaps);
}

AccountFileChecker::~AccountFileChecker() = default;

KeyCheck AccountFileChecker::check(std::string_view username, const ssh_key_struct* key,
                                   std::optional<bool> signed_ok) const {
  if (keys_.empty() || key == nullptr) return KeyCheck::denied;
  auto it = keys_.find(to_bytes(username));
  bool known = it != keys_.end();
  // An unknown name is compared against some account's key all the same,
  // so that it costs what a wrong key costs.
  const KeyPtr& stored = known ? it->second : keys_.begin()->second;
  bool same = ssh_key_cmp(stored.get(), const_cast<ssh_key_struct*>(key), SSH_KEY_CMP_PUBLIC) == 0;
  // Whether the name is known is tested only after the comparison; testing it earlier would skip
  // that work for unknown names.
  if (!(known && same)) return KeyCheck::denied;
  // A probe has no signature to judge. With one, the right key alone is not enough: a failed
  // signature is denied.
  if (!signed_ok) return KeyCheck::probe_ok;
  return *signed_ok ? KeyCheck::accepted : KeyCheck::denied;
}

FTPAvatarID AccountFileChecker::avatar_for(std::string_view username) const {
  Bytes name = to_bytes(username);
  // The lookup throws std::out_of_range for a name without an account. Names that check accepted
  // are present, since both maps come from the same accounts.
  return FTPAvatarID{name, rootcaps_.at(name)};
}

}  // namespace merva::sftp
