// The I2P SAM v3 client: the few requests the node makes of an I2P router's
// SAM bridge. HELLO, DEST GENERATE (a new destination and its private key),
// SESSION CREATE (a streaming session for a destination), NAMING LOOKUP,
// and STREAM CONNECT / STREAM ACCEPT, after which the SAM socket is the
// stream to the peer.
//
// Every wait has a time limit and every answer line a length bound
// (SAM_LINE_LIMIT); an answer that is not the one asked for, or not
// RESULT=OK, fails the request with the bridge's message.
//
// Callers: the I2P provider (its handler and listener) and its listener
// plug-in. Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/util/bytes.hpp"
#include "node/util/endpoint_description.hpp"

namespace merva::i2p {

// Destinations are about 400 to 1000 characters; answers are one line.
constexpr std::size_t SAM_LINE_LIMIT = 16384;

class SamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "HELLO REPLY RESULT=OK VERSION=3.1" -> {"HELLO", "REPLY", {...}};
// values may be quoted ("MESSAGE=\"no such session\"").
struct SamReply {
  std::string topic;
  std::string kind;
  std::map<std::string, std::string> values;
};
SamReply parse_sam_reply(std::string_view line);

// I2P's base64 (A-Z a-z 0-9 - ~); SamError for anything else.
Bytes i2p_base64_decode(std::string_view text);
// "<base32 of SHA-256 of the destination>.b32.i2p".
std::string destination_host(std::string_view destination);

struct Destination {
  std::string public_key;   // the destination, I2P base64
  std::string private_key;  // destination and its private keys, I2P base64
};

// One connection to the SAM bridge, greeted with HELLO.
class SamConnection {
 public:
  SamConnection(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds limit);

  static boost::asio::awaitable<std::unique_ptr<SamConnection>> open(
      util::EndpointDescription bridge, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Sends one request line and reads the answer of `topic` (HELLO, DEST,
  // SESSION, NAMING, STREAM); a RESULT other than OK fails.
  boost::asio::awaitable<SamReply> request(std::string line, std::string_view topic);
  boost::asio::awaitable<std::string> read_line(std::chrono::milliseconds limit);

  // The socket, for a stream after STREAM CONNECT or ACCEPT. Bytes already
  // read past the answer line are the peer's first bytes.
  boost::asio::ip::tcp::socket release(std::string* early_bytes);

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  std::chrono::milliseconds limit_;
};

boost::asio::awaitable<Destination> generate_destination(
    util::EndpointDescription bridge, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A value that goes into a request line: I2P base64 or a host name, never a
// blank or a line end.
void check_sam_argument(std::string_view value, std::string_view what);

}  // namespace merva::i2p
