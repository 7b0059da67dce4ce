// The Tor control-port client; see control.hpp.
#include "node/tor/control.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "node/util/bytes.hpp"
#include "node/util/line_reader.hpp"

namespace merva::tor {
namespace asio = boost::asio;

namespace {

// Speaks Tor's control protocol over one stream socket: connects, authenticates, then creates and
// removes onion services and asks for SOCKS listeners. Operations go through command(), which
// writes one line and reads one reply; read_reply() feeds received lines to a ReplyParser until
// the reply is complete. Replies carry no identifier and are matched to commands by order alone,
// and the socket and read buffer are shared, so a command must finish before the next starts.
// Failures found here are raised as TorControlError.
constexpr std::size_t COOKIE_SIZE = 32;
// The two keys differ by direction, so the hash Tor sends cannot be returned to it as the client's
// proof, although both cover the same message.
constexpr std::string_view SERVER_HASH_KEY =
    "Tor safe cookie authentication server-to-controller hash";
constexpr std::string_view CLIENT_HASH_KEY =
    "Tor safe cookie authentication controller-to-server hash";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The buffer starts at the largest digest size OpenSSL knows and is cut to the length HMAC
// reports, 32 bytes for SHA-256.
Bytes hmac_sha256(std::string_view key, BytesView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &n)) {
    throw TorControlError("HMAC-SHA256 failed");
  }
  out.resize(n);
  return out;
}

Bytes read_cookie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TorControlError("cannot read Tor's authentication cookie " + path);
  // One byte more than a cookie is enough to tell a wrong file.
  Bytes cookie(COOKIE_SIZE + 1);
  in.read(reinterpret_cast<char*>(cookie.data()), static_cast<std::streamsize>(cookie.size()));
  // A 32-byte file makes the 33-byte read stop early with a count of 32, which is the wanted case;
  // a longer file gives 33 and a shorter one less than 32. The stream's fail state is therefore
  // expected and not tested.
  if (in.gcount() != static_cast<std::streamsize>(COOKIE_SIZE)) {
    throw TorControlError("Tor's authentication cookie " + path + " is not 32 bytes");
  }
  cookie.resize(COOKIE_SIZE);
  return cookie;
}

// A value that goes into a command line: nothing that could end the line or
// start another argument.
void check_argument(std::string_view value, std::string_view what) {
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' ||
              c == '/' || c == '=' || c == ':' || c == '-';
    if (!ok) throw TorControlError(std::string(what) + " holds a character Tor does not accept");
  }
  if (value.empty()) throw TorControlError(std::string(what) + " is empty");
}

}  // namespace

// Takes one line without its line ending and returns true when it completes the reply. After true,
// take() must be called before the parser is fed another reply.
bool ReplyParser::feed(std::string_view line) {
  // Counted before anything else, so data lines and the closing "." use up the limit too. This
  // bounds the memory a reply without an end can take.
  if (++count_ > CONTROL_REPLY_LINES) {
    throw TorControlError("Tor's reply has more than " + std::to_string(CONTROL_REPLY_LINES) +
                          " lines");
  }
  // Inside a data block lines have no status code, so this must come before the status check
  // below. The lone "." ends the block but not the reply: a further status line has to follow.
  if (in_data_) {
    if (line == ".") {
      in_data_ = false;
      return false;
    }
    // Dot-stuffing: a leading ".." stands for ".".
    if (line.starts_with("..")) line.remove_prefix(1);
    reply_.lines.emplace_back(line);
    return false;
  }
  // The shortest valid line is three digits and a separator, such as "250 " with empty text.
  // Checking the size first keeps the indexing in range.
  if (line.size() < 4 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) ||
      (line[3] != ' ' && line[3] != '-' && line[3] != '+')) {
    throw TorControlError("malformed reply line from Tor: '" +
                          std::string(line.substr(0, 80)) + "'");
  }
  int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (reply_.lines.empty()) {
    reply_.status = status;
  } else if (status != reply_.status) {
    throw TorControlError("Tor's reply changes its status in the middle");
  }
  // The text is stored without its four-character prefix, so "250-ServiceID=abc" becomes
  // "ServiceID=abc", which is what the callers match on.
  reply_.lines.emplace_back(line.substr(4));
  if (line[3] == '+') in_data_ = true;
  // A space marks the last line, "-" says more lines follow, and "+" opens a data block.
  return line[3] == ' ';
}

ControlReply ReplyParser::take() {
  ControlReply reply = std::move(reply_);
  *this = ReplyParser();
  return reply;
}

// Splits blank-separated words into keys and values. A word without "=" gets an empty value, and a
// repeated key keeps its last value. For example, A=1 B="x y" C gives A as 1, B as "x y" and C as
// empty.
std::map<std::string, std::string> parse_keywords(std::string_view text) {
  std::map<std::string, std::string> result;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::size_t key_start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '=') ++i;
    std::string key(text.substr(key_start, i - key_start));
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        bool closed = false;
        while (i < text.size()) {
          char c = text[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value. A backslash at the very end leaves the value unclosed and is reported below.
          if (c == '\\') {
            if (i == text.size()) break;
            c = text[i++];
          }
          value.push_back(c);
        }
        if (!closed) throw TorControlError("unterminated quoted value in Tor's reply");
      } else {
        std::size_t value_start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        value = std::string(text.substr(value_start, i - value_start));
      }
    }
    result[std::move(key)] = std::move(value);
  }
  return result;
}

ProtocolInfo parse_protocol_info(const ControlReply& reply) {
  ProtocolInfo info;
  for (const std::string& line : reply.lines) {
    // Other lines of the PROTOCOLINFO reply, such as the version, are skipped.
    if (!line.starts_with("AUTH ")) continue;
    auto words = parse_keywords(std::string_view(line).substr(5));
    // A missing METHODS yields an empty string and so no methods. The view points into the map, so
    // words must outlive the loop.
    std::string_view methods = words["METHODS"];
    while (!methods.empty()) {
      std::size_t comma = methods.find(',');
      // With "COOKIE,SAFECOOKIE" the first pass finds the comma at 6, stores "COOKIE" and drops
      // seven characters; the second finds no comma, stores the rest and stops.
      info.methods.emplace_back(methods.substr(0, comma));
      if (comma == std::string_view::npos) break;
      methods.remove_prefix(comma + 1);
    }
    if (auto it = words.find("COOKIEFILE"); it != words.end()) info.cookie_file = it->second;
  }
  return info;
}

TorControl::TorControl(asio::generic::stream_protocol::socket socket,
                       std::chrono::milliseconds limit)
    : socket_(std::move(socket)), limit_(limit) {}

asio::awaitable<std::shared_ptr<TorControl>> TorControl::connect(util::EndpointDescription endpoint,
                                                                 std::chrono::milliseconds limit) {
  // The object is handed out only after authentication succeeds; if that throws, the last
  // reference goes and the socket with it.
  auto control =
      std::make_shared<TorControl>(co_await util::connect_endpoint(std::move(endpoint), limit), limit);
  co_await control->authenticate();
  co_return control;
}

asio::awaitable<ControlReply> TorControl::read_reply() {
  for (;;) {
    ReplyParser parser;
    for (;;) {
      std::string line =
          co_await util::read_line(socket_, buffer_, CONTROL_LINE_LIMIT, limit_, "Tor control port");
      if (parser.feed(line)) break;
    }
    ControlReply reply = parser.take();
    // Asynchronous events belong to no command (none are asked for).
    if (reply.status != 650) co_return reply;
  }
}

asio::awaitable<ControlReply> TorControl::command(std::string line) {
  // Checked before the ending is added, since an embedded line break would make Tor read a second
  // command and shift every later reply by one.
  if (line.find_first_of("\r\n") != std::string::npos) {
    throw TorControlError("a control command must be one line");
  }
  line += "\r\n";
  {
    // The deadline covers the write alone and ends with this block; the reads that follow are
    // given the limit themselves.
    util::StreamDeadline<asio::generic::stream_protocol::socket> deadline(socket_, limit_);
    co_await asio::async_write(socket_, asio::buffer(line), asio::use_awaitable);
  }
  ControlReply reply = co_await read_reply();
  if (reply.status != 250) {
    // Only the command's first word is quoted, which keeps arguments such as the cookie or a
    // private key out of the error text.
    std::string word = line.substr(0, line.find_first_of(" \r"));
    throw TorControlError("Tor refused " + word + ": " + std::to_string(reply.status) + " " +
                          (reply.lines.empty() ? std::string() : reply.lines.front()));
  }
  co_return reply;
}

asio::awaitable<void> TorControl::authenticate() {
  ProtocolInfo info = parse_protocol_info(co_await command("PROTOCOLINFO 1"));
  auto offers = [&](std::string_view method) {
    return std::find(info.methods.begin(), info.methods.end(), method) != info.methods.end();
  };
  // Methods are tried in order: none needed, then SAFECOOKIE, then COOKIE. SAFECOOKIE goes first
  // because it proves knowledge of the cookie without sending it.
  if (offers("NULL")) {
    co_await command("AUTHENTICATE");
    co_return;
  }
  // Guarantees that the cookie_file dereferences in both branches below have a value.
  if ((offers("SAFECOOKIE") || offers("COOKIE")) && !info.cookie_file) {
    throw TorControlError("Tor offers cookie authentication but names no cookie file");
  }
  if (offers("SAFECOOKIE")) {
    Bytes cookie = read_cookie(*info.cookie_file);
    Bytes client_nonce(32);
    if (RAND_bytes(client_nonce.data(), static_cast<int>(client_nonce.size())) != 1) {
      throw TorControlError("no random bytes for the authentication nonce");
    }
    ControlReply challenge =
        co_await command("AUTHCHALLENGE SAFECOOKIE " + to_hex(client_nonce));
    std::string_view first = challenge.lines.front();
    if (!first.starts_with("AUTHCHALLENGE ")) {
      throw TorControlError("Tor's AUTHCHALLENGE reply is malformed");
    }
    auto words = parse_keywords(first.substr(14));
    Bytes server_hash, server_nonce;
    try {
      server_hash = from_hex(words["SERVERHASH"]);
      server_nonce = from_hex(words["SERVERNONCE"]);
    } catch (const std::invalid_argument&) {
      throw TorControlError("Tor's AUTHCHALLENGE reply is malformed");
    }
    // Both sides hash the cookie, the client nonce and the server nonce in exactly this order;
    // another order gives a different hash and authentication fails.
    Bytes message = cookie;
    message.insert(message.end(), client_nonce.begin(), client_nonce.end());
    message.insert(message.end(), server_nonce.begin(), server_nonce.end());
    Bytes expected = hmac_sha256(SERVER_HASH_KEY, message);
    // The cookie is a secret: compare in constant time.
    if (server_hash.size() != expected.size() ||
        CRYPTO_memcmp(server_hash.data(), expected.data(), expected.size()) != 0) {
      throw TorControlError("Tor's control port does not know the cookie: it is not our Tor");
    }
    // Sent only after the server's hash has matched, so a peer that does not know the cookie never
    // receives this proof.
    co_await command("AUTHENTICATE " + to_hex(hmac_sha256(CLIENT_HASH_KEY, message)));
    co_return;
  }
  if (offers("COOKIE")) {
    co_await command("AUTHENTICATE " + to_hex(read_cookie(*info.cookie_file)));
    co_return;
  }
  throw TorControlError("Tor's control port offers no authentication merva supports");
}

// An empty private_key asks Tor to generate one; otherwise the existing service is restored from
// its key. No Detach flag is sent, so Tor drops the service when this control connection closes.
asio::awaitable<OnionService> TorControl::add_onion(std::uint16_t external_port,
                                                    std::uint16_t local_port,
                                                    std::string private_key) {
  std::string key = private_key.empty() ? "NEW:ED25519-V3" : private_key;
  if (!private_key.empty()) {
    if (!private_key.starts_with("ED25519-V3:")) {
      throw TorControlError("the onion service key is not an ED25519-V3 key");
    }
    check_argument(private_key, "the onion service key");
  }
  ControlReply reply = co_await command("ADD_ONION " + key + " Port=" +
                                        std::to_string(external_port) + ",127.0.0.1:" +
                                        std::to_string(local_port));
  OnionService service;
  // Tor returns a PrivateKey line only for a key it generated, so a supplied key is kept from the
  // argument, while a new one must come from the reply.
  service.private_key = private_key;
  for (const std::string& line : reply.lines) {
    if (line.starts_with("ServiceID=")) service.service_id = line.substr(10);
    if (line.starts_with("PrivateKey=")) service.private_key = line.substr(11);
  }
  if (service.service_id.empty()) throw TorControlError("Tor's ADD_ONION reply has no ServiceID");
  // The id comes from the peer and may later be put into a DEL_ONION line, so it must meet the
  // same character rule.
  check_argument(service.service_id, "Tor's ServiceID");
  if (service.private_key.empty()) {
    throw TorControlError("Tor's ADD_ONION reply has no PrivateKey");
  }
  co_return service;
}

asio::awaitable<void> TorControl::del_onion(std::string service_id) {
  check_argument(service_id, "the onion service id");
  co_await command("DEL_ONION " + service_id);
}

asio::awaitable<std::vector<std::string>> TorControl::socks_listeners() {
  ControlReply reply = co_await command("GETINFO net/listeners/socks");
  std::vector<std::string> listeners;
  for (const std::string& line : reply.lines) {
    if (!line.starts_with("net/listeners/socks=")) continue;
    std::string_view rest = std::string_view(line).substr(20);
    // Quoted entries separated by blanks: "127.0.0.1:9050" "[::1]:9050"
    while (!rest.empty()) {
      std::size_t open = rest.find('"');
      if (open == std::string_view::npos) break;
      std::size_t close = rest.find('"', open + 1);
      if (close == std::string_view::npos) throw TorControlError("malformed SOCKS listener list");
      // For the first entry of the example the quotes are at 0 and 15, so 14 characters are taken
      // and 16 removed; the next search skips the blank.
      listeners.emplace_back(rest.substr(open + 1, close - open - 1));
      rest.remove_prefix(close + 1);
    }
  }
  co_return listeners;
}

// Tor then exits when this control connection closes, so the connection has to stay open for as
// long as Tor should run.
asio::awaitable<void> TorControl::take_ownership() { co_await command("TAKEOWNERSHIP"); }

// Uses the overload that reports through an error code, so closing does not throw. Operations
// still pending on the socket are cancelled.
void TorControl::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace merva::tor
