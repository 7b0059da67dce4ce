// `merva invite NICKNAME` and the other side of it, `create-client --join
// CODE`: a node of a grid hands the grid's settings (introducer FURL and
// share counts) to a new node over the code exchange. The inviter prints a
// one-time code; the new node's owner passes it to --join.
//
// What arrives through --join is checked before it reaches merva.cfg or
// introducers.yaml: share counts are decimal integers of 1 to 255 (needed
// and happy at most total), the FURL is a well-formed FURL, and nothing
// holds a line break.
//
// Callers: the runner (invite) and create-node/create-client (join).
// Blocking: both wait for the person at the other end.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/cli/common.hpp"

namespace merva::cli {

class InviteOptions final : public BaseOptions {
 public:
  InviteOptions();
  std::string synopsis() const override;
  const std::string& nickname() const { return nickname_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description() const override;

 private:
  std::string nickname_;
};

int invite(InviteOptions& options);

// The inviter's settings message is unusable; the text says which value.
class InviteSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings that replace create-client's options, by option name
// ("shares-happy", "shares-needed", "shares-total", "introducer",
// "nickname"), each checked; absent and null entries are left out.
// InviteSettingsError for a message that is not a JSON object or holds an
// unusable value.
std::map<std::string, std::string> parse_invite_settings(BytesView message);

// Fetches the grid's settings with `code` and puts them into `config`'s
// options, printing the progress on its output. False, after the complaint
// on its error stream, when the inviter's messages are unusable; a failure
// of the exchange itself is thrown.
bool join_grid(BaseOptions& config, const std::string& code);

}  // namespace merva::cli
