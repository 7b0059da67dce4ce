// The I2P SAM v3 client; see sam.hpp.
#include "node/i2p/sam.hpp"

#include <openssl/evp.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/line_reader.hpp"

namespace merva::i2p {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Talks to a SAM bridge over one TCP connection, one request line out and one answer line back.
// The answer is split into two leading words and a map of named values, and the topic and RESULT
// are judged before a caller sees it. Opening a connection includes the HELLO exchange, so request
// can be used on it at once, and generate_destination is built that way. Successive reads share
// one buffer: bytes read past a line stay there for the next read, or leave with the socket on
// release.
SamReply parse_sam_reply(std::string_view line) {
  SamReply reply;
  std::size_t i = 0;
  auto word = [&]() {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    return std::string(line.substr(start, i - start));
  };
  reply.topic = word();
  reply.kind = word();
  if (reply.topic.empty() || reply.kind.empty()) {
    throw SamError("malformed SAM answer: '" + std::string(line.substr(0, 80)) + "'");
  }
  // For RESULT=OK MESSAGE="no such session" this stores RESULT as OK and MESSAGE as no such
  // session. A word without "=" is stored with an empty value, and a repeated key keeps its last
  // value.
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != '=' && line[i] != ' ') ++i;
    std::string key(line.substr(start, i - start));
    std::string value;
    if (i < line.size() && line[i] == '=') {
      ++i;
      if (i < line.size() && line[i] == '"') {
        // The search starts behind the opening quote. With quotes at 8 and 16 the value is the 16
        // - 8 - 1 = 7 characters between them, blanks included.
        std::size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) throw SamError("unterminated quoted value in SAM answer");
        value = std::string(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        value = std::string(line.substr(start, i - start));
      }
    }
    reply.values[std::move(key)] = std::move(value);
  }
  return reply;
}

Bytes i2p_base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) throw SamError("not I2P base64");
  // OpenSSL's decoder skips blanks at the ends and reads "=" anywhere as a
  // zero digit; only the alphabet, and "=" as the last one or two, are base64.
  std::size_t padding = text.size() - (text.find_last_not_of('=') + 1);
  // For a text of "=" alone, find_last_not_of gives npos, npos + 1 wraps to 0, and padding is the
  // whole length, so "====" is refused here with 4.
  if (padding > 2) throw SamError("not I2P base64");
  std::string standard(text);
  // Stops before the padding, so an "=" further inside fails the alphabet test. "+" and "/" fail
  // it too: the I2P forms of those two digits are the ones accepted.
  for (std::size_t i = 0; i < standard.size() - padding; ++i) {
    char& c = standard[i];
    if (c == '-') {
      c = '+';
    } else if (c == '~') {
      c = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      throw SamError("not I2P base64");
    }
  }
  Bytes out(standard.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                          static_cast<int>(standard.size()));
  if (n < 0) throw SamError("not I2P base64");
  // EVP_DecodeBlock counts padding as zero bytes in its result. "QUI=" gives n = 3, and taking off
  // 1 leaves the 2 bytes "AB".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string destination_host(std::string_view destination) {
  // The hash is over the decoded bytes, not the base64 text, so malformed text throws before there
  // is a host name.
  Bytes digest = util::sha256(i2p_base64_decode(destination));
  std::string host = to_text(util::b2a(digest));
  return host + ".b32.i2p";
}

// Requests are split at blanks and ended by a newline, so a value holding either would change the
// request it is put into. Run this before joining a value into a line.
void check_sam_argument(std::string_view value, std::string_view what) {
  if (value.empty()) throw SamError(std::string(what) + " is empty");
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '~' || c == '=' || c == '.' || c == '_';
    if (!ok) throw SamError(std::string(what) + " holds a character SAM does not accept");
  }
}

SamConnection::SamConnection(tcp::socket socket, std::chrono::milliseconds limit)
    : socket_(std::move(socket)), limit_(limit) {}

asio::awaitable<std::unique_ptr<SamConnection>> SamConnection::open(
    util::EndpointDescription bridge, std::chrono::milliseconds limit) {
  if (bridge.is_unix) throw SamError("the SAM bridge is reached by TCP");
  auto connection = std::make_unique<SamConnection>(
      co_await util::connect_tcp(bridge.host, bridge.port, limit), limit);
  // If the greeting fails, the exception destroys the connection and with it the socket; the
  // caller gets no half-opened object.
  co_await connection->request("HELLO VERSION MIN=3.1 MAX=3.3", "HELLO");
  co_return connection;
}

asio::awaitable<std::string> SamConnection::read_line(std::chrono::milliseconds limit) {
  co_return co_await util::read_line(socket_, buffer_, SAM_LINE_LIMIT, limit, "I2P SAM bridge");
}

asio::awaitable<SamReply> SamConnection::request(std::string line, std::string_view topic) {
  // The first two words, for error messages: "DEST GENERATE SIGNATURE_TYPE=7" gives "DEST
  // GENERATE". Arguments, which may include keys, stay out of the messages. A line of one word is
  // taken whole, as npos + 1 wraps to 0.
  std::string word = line.substr(0, line.find(' ', line.find(' ') + 1));
  line += "\n";
  {
    // The block limits this deadline to the write. The read below gets limit_ anew, so one request
    // may take about twice that.
    util::StreamDeadline<tcp::socket> deadline(socket_, limit_);
    co_await asio::async_write(socket_, asio::buffer(line), asio::use_awaitable);
  }
  SamReply reply = parse_sam_reply(co_await read_line(limit_));
  if (reply.topic != topic) {
    throw SamError("SAM bridge answered " + reply.topic + " " + reply.kind + " to " + word);
  }
  auto result = reply.values.find("RESULT");
  // An answer with no RESULT passes, so callers must check the values they need, as
  // generate_destination does.
  if (result != reply.values.end() && result->second != "OK") {
    auto message = reply.values.find("MESSAGE");
    throw SamError("SAM bridge refused " + word + ": " + result->second +
                   (message == reply.values.end() ? "" : " (" + message->second + ")"));
  }
  co_return reply;
}

tcp::socket SamConnection::release(std::string* early_bytes) {
  // With a null early_bytes the buffered bytes are dropped. The connection has no usable socket
  // afterwards.
  if (early_bytes) *early_bytes = std::move(buffer_);
  buffer_.clear();
  return std::move(socket_);
}

asio::awaitable<Destination> generate_destination(util::EndpointDescription bridge,
                                                  std::chrono::milliseconds limit) {
  auto sam = co_await SamConnection::open(std::move(bridge), limit);
  // Signature type 7: EdDSA-SHA512-Ed25519.
  SamReply reply = co_await sam->request("DEST GENERATE SIGNATURE_TYPE=7", "DEST");
  // A missing PUB or PRIV becomes an empty string here, which check_sam_argument then refuses.
  Destination destination{reply.values["PUB"], reply.values["PRIV"]};
  check_sam_argument(destination.public_key, "the generated destination");
  check_sam_argument(destination.private_key, "the generated destination key");
  // Called for its checks alone: it throws if the destination is not well-formed base64.
  i2p_base64_decode(destination.public_key);
  co_return destination;
}

}  // namespace merva::i2p
