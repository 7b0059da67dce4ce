// The Tor control-port client: what the node asks of a Tor process through
// its control port. It authenticates (no authentication, SAFECOOKIE or
// COOKIE, in that order of preference; passwords are not supported), adds
// and removes ephemeral onion services, asks for the SOCKS listeners and
// can take ownership of a Tor it launched (that Tor then exits when this
// connection closes).
//
// Every reply is read line by line with a length bound (CONTROL_LINE_LIMIT),
// a bound on its number of lines and a time limit per command: a Tor that
// answers too much, too little or malformed fails the command.
//
// Callers: the Tor provider and its listener plug-in. Loop-thread only; one
// command at a time per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "node/util/endpoint_description.hpp"

namespace merva::tor {

constexpr std::size_t CONTROL_LINE_LIMIT = 8192;
constexpr std::size_t CONTROL_REPLY_LINES = 256;

// Tor refused a command, or answered outside the protocol.
class TorControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One complete reply: its status and the text of each line after the
// status and separator ("250-ServiceID=x" gives "ServiceID=x"); the lines
// of a data block ("250+...") follow their header line, unescaped.
struct ControlReply {
  int status = 0;
  std::vector<std::string> lines;
};

// Gathers the lines of one reply. `feed` answers true when the reply is
// complete; TorControlError for a malformed line or too many lines.
class ReplyParser {
 public:
  bool feed(std::string_view line);
  ControlReply take();

 private:
  ControlReply reply_;
  bool in_data_ = false;
  std::size_t count_ = 0;
};

// "KEY=VALUE KEY2="quoted \" value"" -> map; a bare word maps to "".
// TorControlError for an unterminated quoted value.
std::map<std::string, std::string> parse_keywords(std::string_view text);

// The authentication methods and cookie file of a PROTOCOLINFO reply.
struct ProtocolInfo {
  std::vector<std::string> methods;
  std::optional<std::string> cookie_file;
};
ProtocolInfo parse_protocol_info(const ControlReply& reply);

struct OnionService {
  std::string service_id;   // the host name without ".onion"
  std::string private_key;  // "ED25519-V3:<base64>", Tor's text form; empty when Tor kept it
  std::string hostname() const { return service_id + ".onion"; }
};

class TorControl {
 public:
  explicit TorControl(boost::asio::generic::stream_protocol::socket socket,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Connects to the control endpoint and authenticates.
  static boost::asio::awaitable<std::shared_ptr<TorControl>> connect(
      util::EndpointDescription endpoint,
      std::chrono::milliseconds limit = std::chrono::seconds(60));

  boost::asio::awaitable<void> authenticate();
  // Sends one command line and reads its reply; a status other than 250
  // fails with Tor's text.
  boost::asio::awaitable<ControlReply> command(std::string line);

  // ADD_ONION: virtual port `external_port` to 127.0.0.1:`local_port`, with
  // a new ED25519-V3 key when `private_key` is empty, else that key.
  boost::asio::awaitable<OnionService> add_onion(std::uint16_t external_port,
                                                 std::uint16_t local_port,
                                                 std::string private_key = "");
  boost::asio::awaitable<void> del_onion(std::string service_id);
  // "host:port" of each SOCKS listener (none when Tor has no network).
  boost::asio::awaitable<std::vector<std::string>> socks_listeners();
  // TAKEOWNERSHIP: Tor exits when this connection closes.
  boost::asio::awaitable<void> take_ownership();

  void close();

 private:
  boost::asio::awaitable<ControlReply> read_reply();

  boost::asio::generic::stream_protocol::socket socket_;
  std::string buffer_;
  std::chrono::milliseconds limit_;
};

}  // namespace merva::tor
