// The code exchange (see code_exchange.hpp).
#include "node/cli/code_exchange.hpp"

#include <sodium.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "node/util/hashutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/version.hpp"

namespace merva::cli {

namespace {

namespace jsonbytes = util::jsonbytes;

// Two words of 256 make a code hard to guess in the one try that the key
// exchange allows an attacker.
constexpr std::array<const char*, 256> WORDS = {
    "acorn",    "adder",    "agent",    "album",   "amber",   "anchor",  "angle",    "apple",
    "apron",    "arrow",    "atlas",    "attic",   "autumn",  "badge",   "bagel",    "baker",
    "bamboo",   "banjo",    "barrel",   "basket",  "beacon",  "beaver",  "bench",    "berry",
    "bishop",   "blanket",  "blossom",  "boat",    "bonnet",  "border",  "bottle",   "bramble",
    "breeze",   "brick",    "bridge",   "bronze",  "brook",   "bucket",  "buffalo",  "bugle",
    "butter",   "button",   "cabin",    "cactus",  "camel",   "candle",  "canoe",    "canyon",
    "carbon",   "carpet",   "carrot",   "castle",  "cedar",   "cellar",  "chalk",    "cherry",
    "chess",    "chimney",  "cider",    "circus",  "citrus",  "clover",  "cobalt",   "cocoa",
    "comet",    "copper",   "coral",    "cotton",  "cradle",  "crane",   "crater",   "cricket",
    "crystal",  "cupboard", "cymbal",   "dagger",  "daisy",   "dancer",  "delta",    "denim",
    "desert",   "diamond",  "dolphin",  "domino",  "dragon",  "drum",    "eagle",    "easel",
    "echo",     "ember",    "emerald",  "engine",  "falcon",  "feather", "fern",     "ferry",
    "fiddle",   "figure",   "flannel",  "flint",   "forest",  "fossil",  "fountain", "fox",
    "galaxy",   "garden",   "garlic",   "gecko",   "ginger",  "glacier", "globe",    "goblet",
    "granite",  "grape",    "gravel",   "griffin", "guitar",  "hammer",  "harbor",   "harvest",
    "hazel",    "helmet",   "heron",    "hollow",  "honey",   "horizon", "hornet",   "iceberg",
    "igloo",    "indigo",   "iris",     "island",  "ivory",   "jacket",  "jasmine",  "jelly",
    "jigsaw",   "jungle",   "kayak",    "kernel",  "kettle",  "kitten",  "ladder",   "lagoon",
    "lantern",  "lava",     "lemon",    "lilac",   "linen",   "lizard",  "lobster",  "locket",
    "lotus",    "magnet",   "mango",    "maple",   "marble",  "meadow",  "melon",    "meteor",
    "mint",     "mirror",   "mitten",   "monsoon", "mosaic",  "moss",    "mountain", "muffin",
    "nectar",   "needle",   "nickel",   "noodle",  "nutmeg",  "oasis",   "ocean",    "olive",
    "onion",    "opal",     "orbit",    "orchid",  "otter",   "owl",     "oyster",   "paddle",
    "pagoda",   "palette",  "panda",    "parrot",  "pebble",  "pepper",  "pewter",   "piano",
    "pickle",   "pigeon",   "pillow",   "pine",    "pirate",  "planet",  "plum",     "pocket",
    "pollen",   "pony",     "poppy",    "puzzle",  "quartz",  "quill",   "rabbit",   "radish",
    "rain",     "raven",    "reef",     "ribbon",  "river",   "robin",   "rocket",   "saddle",
    "saffron",  "salmon",   "sapphire", "satchel", "scarf",   "shadow",  "shell",    "silver",
    "sketch",   "sled",     "slipper",  "smoke",   "snail",   "sparrow", "spider",   "spruce",
    "squirrel", "statue",   "stone",    "sugar",   "summit",  "sunset",  "swan",     "tablet",
    "tango",    "teapot",   "thimble",  "thistle", "thunder", "tiger",   "timber",   "toffee",
    "topaz",    "torch",    "tulip",    "tunnel",  "turnip",  "turtle",  "umbrella", "valley",
};

// Bounds on what a relay or a peer can make this side hold.
constexpr std::size_t MAX_RELAY_MESSAGE = 1 << 20;
// Limits the messages that wait unread in inbound_, not the length of the exchange: with 64 held,
// handle() refuses the next, and each receive() frees a place.
constexpr std::size_t MAX_WAITING_MESSAGES = 64;

const std::string* text_field(const Value& object, const char* name) {
  const Value* v = object.find(Value(name));
  return v && v->is_text() ? &v->as_text() : nullptr;
}

std::string required_text(const Value& object, const char* name, std::string_view type) {
  const std::string* text = text_field(object, name);
  if (!text) {
    throw CodeExchangeError("the relay's " + std::string(type) + " message has no " + name);
  }
  return *text;
}

Bytes random_bytes(std::size_t size) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  Bytes out(size);
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string json_text(const Value& value) { return jsonbytes::dumps(value); }

}  // namespace

WrongCodeError::WrongCodeError()
    : CodeExchangeError(
          "the other side used a different invite code (or someone tried to "
          "guess it); nothing was exchanged") {}

// Checks the fields that the exchange goes on to read, so wait_for() and handle() can use them
// without a test. A type not named here, such as "closed", comes back with only `type` filled in.
// A "welcome" without an error text is a normal one and leaves `error` empty.
RelayMessage parse_relay_message(std::string_view text) {
  Value object;
  try {
    object = jsonbytes::loads(text);
  } catch (const jsonbytes::JSONDecodeError& e) {
    throw CodeExchangeError(std::string("the relay sent what is not JSON: ") + e.what());
  }
  if (!object.is_map()) throw CodeExchangeError("the relay sent what is not a JSON object");
  RelayMessage message;
  message.type = required_text(object, "type", "relay");
  if (message.type == "welcome") {
    const Value* welcome = object.find(Value("welcome"));
    if (welcome && welcome->is_map()) {
      if (const std::string* error = text_field(*welcome, "error")) message.error = *error;
    }
  } else if (message.type == "allocated") {
    message.nameplate = required_text(object, "nameplate", message.type);
  } else if (message.type == "claimed") {
    message.mailbox = required_text(object, "mailbox", message.type);
  } else if (message.type == "message") {
    message.side = required_text(object, "side", message.type);
    message.phase = required_text(object, "phase", message.type);
    try {
      message.body = from_hex(required_text(object, "body", message.type));
    } catch (const std::invalid_argument&) {
      throw CodeExchangeError("the relay's message body is not hexadecimal");
    }
  } else if (message.type == "error") {
    const std::string* error = text_field(object, "error");
    message.error = error ? *error : "(no reason given)";
  }
  return message;
}

// The SPAKE2 message is hexadecimal inside the JSON, and add() turns the whole JSON text into
// hexadecimal once more. Bytes 01 02 become {"pake_v1": "0102"} here.
Bytes pake_body(BytesView message) {
  return jsonbytes::dumps_bytes(Value::map({{Value("pake_v1"), Value(to_hex(message))}}));
}

Bytes pake_message(BytesView body) {
  try {
    Value object = jsonbytes::loads(body);
    const std::string* hex = object.is_map() ? text_field(object, "pake_v1") : nullptr;
    if (!hex) throw CodeExchangeError("the other side's key exchange message has no pake_v1");
    return from_hex(*hex);
  } catch (const jsonbytes::JSONDecodeError&) {
    throw CodeExchangeError("the other side's key exchange message is not JSON");
  } catch (const std::invalid_argument&) {
    throw CodeExchangeError("the other side's key exchange message is not hexadecimal");
  }
}

// Both names are hashed to 32 bytes before they are joined, so the border between them cannot
// shift: side "ab" with phase "c" and side "a" with phase "bc" give different keys. The side keeps
// the two directions apart, as both programs call their first message "0". To open a box, pass the
// sender's side, not your own.
Bytes derive_phase_key(BytesView key, std::string_view side, std::string_view phase) {
  Bytes purpose = concat({as_bytes_view("wormhole:phase:"), util::sha256(as_bytes_view(side)),
                          util::sha256(as_bytes_view(phase))});
  return crypto::spake2::hkdf_sha256(key, {}, purpose, crypto_secretbox_KEYBYTES);
}

Bytes seal(BytesView key, BytesView plaintext) {
  if (key.size() != crypto_secretbox_KEYBYTES) throw std::invalid_argument("a box key is 32 bytes");
  // The buffer starts as the nonce and is then grown, which keeps those 24 bytes at the front. Tag
  // and ciphertext follow, so 10 bytes of plaintext make a box of 24 + 16 + 10 = 50 bytes.
  Bytes box = random_bytes(crypto_secretbox_NONCEBYTES);
  box.resize(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, plaintext.data(),
                        plaintext.size(), box.data(), key.data());
  return box;
}

Bytes open_box(BytesView key, BytesView box) {
  if (key.size() != crypto_secretbox_KEYBYTES) throw std::invalid_argument("a box key is 32 bytes");
  // Anything shorter than nonce and tag together (40 bytes) cannot be a box, and the subtraction
  // below would wrap around for it. Exactly 40 bytes can open, to an empty message.
  if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) throw WrongCodeError();
  Bytes plaintext(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plaintext.data(), box.data() + crypto_secretbox_NONCEBYTES,
                                 box.size() - crypto_secretbox_NONCEBYTES, box.data(),
                                 key.data()) != 0) {
    throw WrongCodeError();
  }
  return plaintext;
}

std::string make_code(std::string_view nameplate) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  std::string code(nameplate);
  // Each word is drawn on its own, so one word can come twice and there are 256 * 256 = 65536
  // pairs. randombytes_uniform() gives each index the same chance.
  for (int i = 0; i < 2; ++i) code += std::string("-") + WORDS[randombytes_uniform(WORDS.size())];
  return code;
}

// The words are neither counted nor looked up in WORDS; a mistyped word shows only later, when the
// version box does not open. In "4-apple-river" the dash is at 1 and "4" is returned, while "4",
// "4-", "-apple" and "4-apple river" all fail.
std::string nameplate_of(std::string_view code) {
  std::size_t dash = code.find('-');
  std::string_view nameplate = code.substr(0, dash);
  bool digits =
      !nameplate.empty() && nameplate.size() <= 10 &&
      std::all_of(nameplate.begin(), nameplate.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (dash == std::string_view::npos || !digits || dash + 1 == code.size() ||
      code.find_first_of(" \t\r\n") != std::string_view::npos) {
    throw CodeExchangeError("an invite code is a number, a dash and words (like 4-apple-river)");
  }
  return std::string(nameplate);
}

// --- The WebSocket connection ---------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WebSocketRelay final : public RelayConnection {
 public:
  explicit WebSocketRelay(const std::string& url) : ws_(io_) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) {
      throw CodeExchangeError("the relay URL must begin with ws://: " + url);
    }
    std::string rest = url.substr(scheme.size());
    std::string authority = rest.substr(0, rest.find('/'));
    std::string path = rest.size() > authority.size() ? rest.substr(authority.size()) : "/";
    std::string host = authority, port = "80";
    if (auto colon = authority.rfind(':'); colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // The brackets belong to the URL form of an IPv6 address. The resolver wants the bare address,
    // while the handshake keeps the authority as it was written.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    try {
      asio::ip::tcp::resolver resolver(io_);
      asio::connect(ws_.next_layer(), resolver.resolve(host, port));
      ws_.read_message_max(MAX_RELAY_MESSAGE);
      ws_.handshake(authority, path);
      ws_.text(true);
    } catch (const boost::system::system_error& e) {
      throw CodeExchangeError("cannot reach the relay " + url + ": " + e.code().message() +
                              ".\nName a relay that both sides can reach with "
                              "--wormhole-server=ws://HOST:PORT/v1 (a global option, before the "
                              "command).");
    }
  }
  ~WebSocketRelay() override {
    // The form of close() with an error code does not throw, which a destructor needs; a relay
    // that is gone already is ignored.
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  void send(const std::string& text) override {
    try {
      ws_.write(asio::buffer(text));
    } catch (const boost::system::system_error& e) {
      throw CodeExchangeError("the relay connection failed: " + e.code().message());
    }
  }

  std::string receive() override {
    beast::flat_buffer buffer;
    try {
      ws_.read(buffer);
    } catch (const boost::system::system_error& e) {
      throw CodeExchangeError("the relay connection ended: " + e.code().message());
    }
    return beast::buffers_to_string(buffer.data());
  }

 private:
  // Must stand before ws_: the stream is built on io_ and has to be destroyed before it, and
  // members are destroyed in reverse order.
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
};

}  // namespace

std::unique_ptr<RelayConnection> connect_relay(const std::string& url) {
  return std::make_unique<WebSocketRelay>(url);
}

// --- The exchange -----------------------------------------------------------------------

CodeExchange::CodeExchange(std::unique_ptr<RelayConnection> relay, std::string appid)
    : relay_(std::move(relay)), appid_(std::move(appid)), side_(to_hex(random_bytes(5))) {
  // The relay speaks first, so nothing is sent until its welcome is in. A refusal can come inside
  // the welcome itself, where next() does not look, hence the test below.
  RelayMessage welcome = wait_for("welcome");
  if (!welcome.error.empty()) throw CodeExchangeError("the relay refuses: " + welcome.error);
  transmit("bind", {{"appid", appid_}, {"side", side_}});
}

CodeExchange::~CodeExchange() = default;

void CodeExchange::transmit(std::string_view type,
                            std::initializer_list<std::pair<const char*, std::string>> fields) {
  ValueMap object;
  object.insert_or_assign(Value("type"), Value(type));
  object.insert_or_assign(Value("id"), Value(to_hex(random_bytes(2))));
  for (const auto& [name, value] : fields) object.insert_or_assign(Value(name), Value(value));
  relay_->send(json_text(Value(std::move(object))));
}

RelayMessage CodeExchange::next() {
  RelayMessage message = parse_relay_message(relay_->receive());
  if (message.type == "error") throw CodeExchangeError("the relay reports: " + message.error);
  return message;
}

// Messages from the mailbox can come in ahead of the awaited answer. They go to handle(), since a
// message dropped here would be lost to the exchange; other types are skipped.
RelayMessage CodeExchange::wait_for(std::string_view type) {
  for (;;) {
    RelayMessage message = next();
    if (message.type == type) return message;
    if (message.type == "message") handle(message);
  }
}

// The code is returned only after the mailbox is opened and our key exchange message sent, so a
// person is not shown a code that nobody waits behind.
std::string CodeExchange::allocate_code() {
  transmit("allocate", {});
  std::string nameplate = wait_for("allocated").nameplate;
  nameplate_of(nameplate + "-x");  // the relay's nameplate must be a number too
  std::string code = make_code(nameplate);
  claim_and_open(nameplate, code);
  return code;
}

void CodeExchange::set_code(const std::string& code) { claim_and_open(nameplate_of(code), code); }

// The order matters: the answer to the claim names the mailbox, and the open needs that name
// before add() can write. pake_ doubles as the mark that a code was set. It is filled before
// anything is read after the open, so handle() finds it when the other side's message arrives, and
// it has to live on because finish() completes what start() began.
void CodeExchange::claim_and_open(const std::string& nameplate, const std::string& code) {
  if (pake_) throw std::logic_error("the code of an exchange is set once");
  nameplate_ = nameplate;
  transmit("claim", {{"nameplate", nameplate_}});
  mailbox_ = wait_for("claimed").mailbox;
  transmit("open", {{"mailbox", mailbox_}});
  pake_.emplace(as_bytes_view(code), as_bytes_view(appid_));
  add("pake", pake_body(pake_->start()));
}

void CodeExchange::add(const std::string& phase, BytesView body) {
  transmit("add", {{"phase", phase}, {"body", to_hex(body)}});
}

// Takes the other side's messages from wait_for(), wait_until_verified() and receive(), and
// enforces their order: "pake" sets key_, a "version" box that opens sets verified_, and only then
// do numbered messages enter inbound_. A known phase out of turn throws; phases with unknown names
// are skipped once key_ is set.
void CodeExchange::handle(const RelayMessage& message) {
  if (message.side == side_) return;  // the relay hands back our own messages too
  if (!their_side_.empty() && message.side != their_side_) {
    throw CodeExchangeError("a third side wrote into the mailbox");
  }
  if (message.phase == "pake") {
    if (key_) throw CodeExchangeError("the other side sent a second key exchange message");
    if (!pake_) throw CodeExchangeError("a key exchange message before the code was set");
    try {
      // SPAKE2 yields a key even when the codes differ, only not the same key on both sides. The
      // version box is what shows whether they agree.
      key_ = pake_->finish(pake_message(message.body));
    } catch (const crypto::spake2::SpakeError& e) {
      throw CodeExchangeError(std::string("the other side's key exchange failed: ") + e.what());
    }
    their_side_ = message.side;
    transmit("release", {{"nameplate", nameplate_}});
    // Sealed under our own side name, from which the receiver derives the same key. The content
    // does not matter: the receiving end of this code discards the plaintext and only asks whether
    // the box opens.
    add("version",
        seal(derive_phase_key(*key_, side_, "version"),
             jsonbytes::dumps_bytes(Value::map({{Value("app_versions"), Value::map()}}))));
    return;
  }
  if (!key_) throw CodeExchangeError("a message before the key exchange");
  if (message.phase == "version") {
    try {
      open_box(derive_phase_key(*key_, message.side, message.phase), message.body);
    } catch (const WrongCodeError&) {
      // close() talks to the relay and can throw too. Catching that in here keeps it from
      // replacing the WrongCodeError, which the bare throw passes on.
      try {
        close("scary");
      } catch (const std::exception&) {
        // The relay may be gone already; the wrong code is what matters.
      }
      throw;
    }
    verified_ = true;
    return;
  }
  const std::string& phase = message.phase;
  // With at most 9 digits, stoull() below can neither overflow nor meet a character it rejects.
  bool number =
      !phase.empty() && phase.size() <= 9 &&
      std::all_of(phase.begin(), phase.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return;  // phases of later versions of the protocol
  if (!verified_) throw CodeExchangeError("a message before the other side's version");
  std::uint64_t n = std::stoull(phase);
  // A number below next_inbound_ was handed out already, and one in inbound_ still waits. Once "0"
  // is received next_inbound_ is 1, so a second "0" fails, while a "2" that comes before "1" is
  // kept.
  if (n < next_inbound_ || inbound_.contains(n)) {
    throw CodeExchangeError("the other side repeated message " + phase);
  }
  if (inbound_.size() >= MAX_WAITING_MESSAGES) {
    throw CodeExchangeError("the other side sent too many messages");
  }
  // The right side of the assignment runs first, so a box that does not open leaves no empty entry
  // behind for receive() to hand out.
  inbound_[n] = open_box(derive_phase_key(*key_, message.side, phase), message.body);
}

// Without a code there is no key exchange to wait for, hence the logic_error. verified_ is never
// reset, so calls after the first success return at once.
void CodeExchange::wait_until_verified() {
  if (!pake_) throw std::logic_error("the exchange has no code yet");
  while (!verified_) {
    RelayMessage message = next();
    if (message.type == "message") handle(message);
  }
}

// The number is the phase name and so part of the key, which gives each message a key of its own.
// The other side's receive() counts up from 0 in the same way.
void CodeExchange::send(BytesView message) {
  wait_until_verified();
  std::string phase = std::to_string(next_outbound_++);
  add(phase, seal(derive_phase_key(*key_, side_, phase), message));
}

// The number sets the order, not the arrival: a "1" that comes before "0" stays in inbound_ until
// the following call.
Bytes CodeExchange::receive() {
  wait_until_verified();
  while (!inbound_.contains(next_inbound_)) {
    RelayMessage message = next();
    if (message.type == "message") handle(message);
  }
  auto it = inbound_.find(next_inbound_++);
  Bytes message = std::move(it->second);
  inbound_.erase(it);
  return message;
}

void CodeExchange::close(std::string_view mood) {
  if (closed_) return;
  // Set before anything can throw, so a second call does nothing: after handle() has closed with
  // "scary", a later close("happy") sends no other mood.
  closed_ = true;
  if (mailbox_.empty()) return;
  transmit("close", {{"mailbox", mailbox_}, {"mood", std::string(mood)}});
  // Does not use next(), because an "error" answer ends the wait here instead of throwing. Mailbox
  // messages that still arrive are dropped, and a connection that ends first makes receive()
  // throw.
  for (;;) {
    RelayMessage message = parse_relay_message(relay_->receive());
    if (message.type == "closed" || message.type == "error") return;
  }
}

}  // namespace merva::cli
