// Invitations (see invite.hpp).
#include "node/cli/invite.hpp"

#include <ostream>

#include "node/cli/code_exchange.hpp"
#include "node/core/node_config.hpp"
#include "node/rpc/furl.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

namespace {

namespace jsonbytes = util::jsonbytes;

// Each name is both a key of the settings message and an option of create-client, so join_grid can
// store a value under the key it came with. The two remaining keys, "introducer" and "nickname",
// hold text and go through checked_text instead of share_count.
constexpr const char* SHARE_KEYS[] = {"shares-happy", "shares-needed", "shares-total"};

std::string relay_url(const BaseOptions& options) {
  return global_options(options).get("wormhole-server").value_or("");
}

std::string relay_appid(const BaseOptions& options) {
  return global_options(options).get("wormhole-invite-appid").value_or("");
}

// The ability is a key with an empty map as its value: abilities("server-v1") gives {"abilities":
// {"server-v1": {}}}. The peer tests only that the key is there.
Value abilities(const char* ability) {
  return Value::map({{Value("abilities"), Value::map({{Value(ability), Value::map()}})}});
}

// The abilities of an introduction: none when it is no JSON object with an
// "abilities" object.
std::optional<Value> abilities_of(BytesView introduction) {
  try {
    Value object = jsonbytes::loads(introduction);
    if (!object.is_map()) return std::nullopt;
    const Value* found = object.find(Value("abilities"));
    if (!found || !found->is_map()) return std::nullopt;
    // Returned as a copy, since `found` points into `object`, which ends with this function.
    return *found;
  } catch (const jsonbytes::JSONDecodeError&) {
    return std::nullopt;
  }
}

// Brings a count sent as a number or as digits to one plain decimal form: 7, "7" and "007" all
// give "7". `count` stays 0 for whatever cannot be used, so the single range check at the end
// refuses wrong types, bad text and bad ranges alike.
std::string share_count(const std::string& key, const Value& value) {
  std::uint64_t count = 0;
  if (value.is_integer()) {
    // The range is tested on the 128-bit value before it is narrowed, so a negative or huge number
    // cannot wrap round into the permitted range.
    if (value.as_int128() >= 1 && value.as_int128() <= MAX_SHARES_TOTAL) count = value.as_uint64();
  } else if (value.is_text()) {
    const std::string& text = value.as_text();
    // Digits only, because std::stoull would also take leading spaces, a sign or trailing text. At
    // most three of them, so the conversion cannot overflow; "300" gets through here and is
    // refused by the range check below.
    if (!text.empty() && text.size() <= 3 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      count = std::stoull(text);
    }
  }
  if (count < 1 || count > MAX_SHARES_TOTAL) {
    throw InviteSettingsError("The inviter sent an unusable " + key +
                              ": it must be a whole number from 1 to " +
                              std::to_string(MAX_SHARES_TOTAL));
  }
  return std::to_string(count);
}

// Returns the text unchanged or throws. Failures of the checks it calls are rethrown as
// InviteSettingsError with the key's name in front, so callers have one type to catch.
std::string checked_text(const std::string& key, const Value& value) {
  if (!value.is_text())
    throw InviteSettingsError("The inviter sent an unusable " + key + ": not text");
  const std::string& text = value.as_text();
  try {
    if (key == "introducer") {
      check_furl_option(key, text);
      // Parsed only for the exception a malformed FURL raises; the result is dropped.
      rpc::Furl::parse(text);
    } else {
      check_config_value(key, text);
      // Read as unsigned char because, where char is signed, the bytes of non-ASCII UTF-8 are
      // negative and would be refused as being below 0x20.
      for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
          throw UsageError("--" + key + " may not contain control characters");
      }
    }
  } catch (const std::exception& e) {
    throw InviteSettingsError("The inviter sent an unusable " + key + ": " + e.what());
  }
  return text;
}

// An option that is not set counts as 0, which leaves the verdict to share_counts_problem.
std::uint64_t count_of(const BaseOptions& config, const char* name) {
  return std::stoull(config.get(name).value_or("0"));
}

}  // namespace

// The counts are registered without a value of their own, so `count` in invite can tell an option
// that was given from one that was not and fall back to the node's configuration.
InviteOptions::InviteOptions() {
  add_parameter("shares-needed", 0, std::nullopt,
                "How many shares are needed to reconstruct files from this node");
  add_parameter("shares-happy", 0, std::nullopt,
                "Distinct storage servers new node will upload shares to");
  add_parameter("shares-total", 0, std::nullopt, "Total number of shares new node will upload");
}

std::string InviteOptions::synopsis() const {
  return "Usage: " + command_name() + " [global-options] invite [options] <nickname>";
}

void InviteOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("Provide a single argument: the new node's nickname");
  nickname_ = detail::strip(args.front());
}

std::optional<std::string> InviteOptions::description() const {
  return "Invite a new node to this grid";
}

// Returns 1 after a complaint on the error stream and 0 once the settings are sent; failures of
// the relay or the exchange are thrown. The order of messages is fixed: each side sends its
// abilities and reads the other's, then the inviter sends the settings. join_grid has to keep the
// matching order.
int invite(InviteOptions& options) {
  std::ostream& out = *options.out;
  std::ostream& err = *options.err;
  std::string nodedir = global_node_directory(options);
  NodeConfig config = read_config(nodedir, "client.port", {}, client_valid_config());
  std::string furl;
  try {
    furl = get_introducer_furl(nodedir, config);
  } catch (const MervaError& e) {
    err << "Can't find introducer FURL for node '" << nodedir << "': " << e.what() << "\n";
    return 1;
  }
  // An option on the command line wins over the entry in the node's configuration. Either way the
  // value is text, which share_count accepts: `--shares-total 10` travels as "10".
  auto count = [&](const char* option, const char* entry) {
    if (auto given = options.get(option)) return *given;
    return config.get_config("client", entry);
  };
  Value settings =
      Value::map({{Value("shares-needed"), Value(count("shares-needed", "shares.needed"))},
                  {Value("shares-total"), Value(count("shares-total", "shares.total"))},
                  {Value("shares-happy"), Value(count("shares-happy", "shares.happy"))},
                  {Value("nickname"), Value(options.nickname())},
                  {Value("introducer"), Value(furl)}});
  // Checked as the joining side checks them, so that no code is spent on
  // settings it must refuse.
  try {
    auto checked = parse_invite_settings(jsonbytes::dumps_bytes(settings));
    // `at` finds all three keys: the counts are text and never null, so parse_invite_settings has
    // either stored them or thrown.
    auto number = [&](const char* key) { return std::stoull(checked.at(key)); };
    // Each count may be in range and still clash with the others, such as 7 needed of 5 in total.
    // The arguments go needed, happy, total, unlike the order in SHARE_KEYS.
    if (auto problem = share_counts_problem(number("shares-needed"), number("shares-happy"),
                                            number("shares-total"))) {
      throw InviteSettingsError("the share counts do not fit together: " + *problem);
    }
  } catch (const InviteSettingsError& e) {
    err << "Can't invite with these settings: " << e.what() << "\n";
    return 1;
  }

  std::string url = relay_url(options);
  out << "Connecting to '" << url << "'..." << std::endl;
  CodeExchange exchange(connect_relay(url), relay_appid(options));
  out << "Connected to the relay" << std::endl;
  // std::endl flushes, so the code is on the screen before receive() starts waiting for the person
  // who has to type it in.
  out << "Invite Code for client: " << exchange.allocate_code() << std::endl;
  exchange.send(jsonbytes::dumps_bytes(abilities("server-v1")));
  Bytes introduction = exchange.receive();
  out << "  received client introduction" << std::endl;
  auto theirs = abilities_of(introduction);
  if (!theirs) {
    err << "No 'abilities' from client\n";
    // Tells the exchange that it ended in an error; the successful path closes it without a mood.
    exchange.close("errory");
    return 1;
  }
  if (!theirs->contains(Value("client-v1"))) {
    err << "No 'client-v1' in abilities from client\n";
    exchange.close("errory");
    return 1;
  }
  out << "  transmitting configuration" << std::endl;
  // Sent only after the peer has shown "client-v1", since the message carries the introducer FURL.
  // What goes out is `settings` as gathered, not the normalised `checked`; the joining side
  // normalises it again.
  exchange.send(jsonbytes::dumps_bytes(settings));
  exchange.close();
  out << "Completed successfully" << std::endl;
  return 0;
}

// Run by both sides, so the inviter refuses what the joiner would. Unknown keys are ignored, and
// the first bad value ends the parse. Whether the counts fit together is left to the caller.
std::map<std::string, std::string> parse_invite_settings(BytesView message) {
  Value object;
  try {
    object = jsonbytes::loads(message);
  } catch (const jsonbytes::JSONDecodeError& e) {
    throw InviteSettingsError(std::string("The inviter's configuration is not JSON: ") + e.what());
  }
  if (!object.is_map()) throw InviteSettingsError("The inviter's configuration is not an object");
  std::map<std::string, std::string> settings;
  for (const char* key : SHARE_KEYS) {
    const Value* value = object.find(Value(key));
    // Null is treated like a missing key, so join_grid leaves its own option in place for it.
    if (value && !value->is_none()) settings[key] = share_count(key, *value);
  }
  for (const char* key : {"introducer", "nickname"}) {
    const Value* value = object.find(Value(key));
    if (value && !value->is_none()) settings[key] = checked_text(key, *value);
  }
  return settings;
}

// The options in `config` stay as they were until the whole settings message has been parsed. Only
// the last check, on how the counts fit together, returns false after they have been replaced.
bool join_grid(BaseOptions& config, const std::string& code) {
  std::ostream& out = *config.out;
  std::ostream& err = *config.err;
  std::string url = relay_url(config);
  out << "Opening the invite with code '" << code << "'" << std::endl;
  out << "Connecting to '" << url << "'" << std::endl;
  nameplate_of(code);  // a mistyped code fails before the relay is asked
  CodeExchange exchange(connect_relay(url), relay_appid(config));
  out << "Connected to the relay" << std::endl;
  exchange.set_code(code);
  exchange.send(jsonbytes::dumps_bytes(abilities("client-v1")));
  Bytes introduction = exchange.receive();
  out << "  received server introduction" << std::endl;
  auto theirs = abilities_of(introduction);
  if (!theirs) {
    err << "  Expected 'abilities' in server introduction\n";
    exchange.close("errory");
    return false;
  }
  if (!theirs->contains(Value("server-v1"))) {
    err << "  Expected 'server-v1' in server abilities\n";
    exchange.close("errory");
    return false;
  }
  // The second of two receives, matching the two sends of invite: abilities first, then settings.
  Bytes message = exchange.receive();
  out << "  received configuration" << std::endl;
  // Closed before the settings are parsed, so a refusal below is reported on this side only.
  exchange.close();
  std::map<std::string, std::string> settings;
  try {
    settings = parse_invite_settings(message);
  } catch (const InviteSettingsError& e) {
    err << e.what() << "\n";
    return false;
  }
  // Shows what will be in force: the inviter's value, or the option already in `config` when the
  // inviter sent none.
  auto shown = [&](const char* key) {
    auto it = settings.find(key);
    return it != settings.end() ? it->second : config.get(key).value_or("");
  };
  out << "Encoding: " << shown("shares-needed") << " of " << shown("shares-total")
      << " shares, on at least " << shown("shares-happy") << " servers\n";
  out << "Overriding the following config:\n";
  for (const char* key :
       {"shares-happy", "shares-needed", "shares-total", "introducer", "nickname"}) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    config.set(key, it->second);
    if (std::string_view(key) == "nickname") out << "  nickname: " << it->second << "\n";
    // The FURL is kept off the terminal. The counts need no line here, as the "Encoding" line has
    // shown them.
    if (std::string_view(key) == "introducer") {
      out << "  " << key << ": [sensitive data; see merva.cfg]\n";
    }
  }
  // Checks the merged options, not `settings`, because the inviter may leave counts out: a total
  // of 5 from the inviter can clash with 7 needed that was already in `config`.
  if (auto problem =
          share_counts_problem(count_of(config, "shares-needed"), count_of(config, "shares-happy"),
                               count_of(config, "shares-total"))) {
    err << "The inviter's share counts do not fit together: " << *problem << "\n";
    return false;
  }
  return true;
}

}  // namespace merva::cli
