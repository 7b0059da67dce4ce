// The code exchange that invitations travel over: two programs that share a
// short one-time code ("<nameplate>-<word>-<word>") meet in a mailbox of a
// relay server, agree on a key with SPAKE2 keyed by the code, and then pass
// each other messages in secret boxes that the relay cannot read or change.
//
// The relay protocol: JSON objects over a WebSocket. The client binds to an
// application id with a random side name, allocates or claims a nameplate,
// opens the mailbox it names and adds messages to it by phase; the relay
// hands every message of the mailbox to every side (its own included).
// Phases: "pake" (the SPAKE2 message as {"pake_v1": hex}), "version" (a box
// whose failure to open means the other side used another code), then "0",
// "1", ... for the application's messages, each in a box keyed per side and
// phase. Message bodies travel as hexadecimal.
//
// Callers: the invite command and create-client --join. Blocking calls on
// the caller's thread: the exchange waits for the person at the other end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/cli/common.hpp"
#include "node/crypto/spake2.hpp"
#include "node/util/bytes.hpp"

namespace merva::cli {

// The exchange failed: the relay refused or went away, or the other side
// broke the protocol.
class CodeExchangeError : public MervaError {
 public:
  explicit CodeExchangeError(const std::string& reason)
      : MervaError("The invite code exchange failed: " + reason) {}
};

// The other side's boxes do not open: it used another code.
class WrongCodeError : public CodeExchangeError {
 public:
  WrongCodeError();
};

// One message from the relay, checked for the fields its type needs.
struct RelayMessage {
  std::string type;
  std::string nameplate;  // "allocated"
  std::string mailbox;    // "claimed"
  std::string side;       // "message"
  std::string phase;      // "message"
  Bytes body;             // "message"
  std::string error;      // "error", and a "welcome" that refuses
};

// Parses one relay message; CodeExchangeError for text that is not a JSON
// object with a text "type", or that lacks what its type needs.
RelayMessage parse_relay_message(std::string_view text);

// The "pake" phase body, and the SPAKE2 message in it (CodeExchangeError).
Bytes pake_body(BytesView message);
Bytes pake_message(BytesView body);

// The key of one side's messages of one phase.
Bytes derive_phase_key(BytesView key, std::string_view side, std::string_view phase);
// A secret box: a random 24-byte nonce, then the ciphertext with its tag.
Bytes seal(BytesView key, BytesView plaintext);
// WrongCodeError when the box does not open.
Bytes open_box(BytesView key, BytesView box);

// A fresh code for an allocated nameplate: "<nameplate>-<word>-<word>".
std::string make_code(std::string_view nameplate);
// The nameplate of a code a person typed: the digits before the first "-";
// CodeExchangeError for a code of another form.
std::string nameplate_of(std::string_view code);

// The relay's messages, one text per WebSocket message.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  virtual void send(const std::string& text) = 0;
  // The next message; CodeExchangeError when the connection ends.
  virtual std::string receive() = 0;
};

// A WebSocket connection to the relay at `url` ("ws://host:port/path");
// CodeExchangeError when it cannot be reached.
std::unique_ptr<RelayConnection> connect_relay(const std::string& url);

class CodeExchange {
 public:
  // Waits for the relay's welcome and binds to `appid`.
  CodeExchange(std::unique_ptr<RelayConnection> relay, std::string appid);
  ~CodeExchange();
  CodeExchange(const CodeExchange&) = delete;
  CodeExchange& operator=(const CodeExchange&) = delete;

  // Allocates a nameplate and answers the code made for it; the exchange
  // then waits in its mailbox.
  std::string allocate_code();
  // Joins the mailbox of a code that the other side allocated.
  void set_code(const std::string& code);

  // The application's messages, in order. Both first finish the key
  // exchange and check that the other side used the same code.
  void send(BytesView message);
  Bytes receive();

  // Closes the mailbox ("happy" when all went well) and the connection.
  void close(std::string_view mood = "happy");

 private:
  void transmit(std::string_view type,
                std::initializer_list<std::pair<const char*, std::string>> fields);
  RelayMessage next();
  RelayMessage wait_for(std::string_view type);
  void claim_and_open(const std::string& nameplate, const std::string& code);
  void handle(const RelayMessage& message);
  void add(const std::string& phase, BytesView body);
  void wait_until_verified();

  std::unique_ptr<RelayConnection> relay_;
  std::string appid_;
  std::string side_;
  std::string nameplate_;
  std::string mailbox_;
  std::optional<crypto::spake2::Symmetric> pake_;
  std::optional<Bytes> key_;
  std::string their_side_;
  bool verified_ = false;
  bool closed_ = false;
  std::uint64_t next_outbound_ = 0;
  std::uint64_t next_inbound_ = 0;
  std::map<std::uint64_t, Bytes> inbound_;
};

}  // namespace merva::cli
