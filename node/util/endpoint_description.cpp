// Client endpoint descriptions; see endpoint_description.hpp.
#include "node/util/endpoint_description.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "node/util/line_reader.hpp"

namespace merva::util {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reads endpoint strings and opens client connections from them. parse_endpoint_description turns
// a client string into either a host and port or a socket path, and connect_endpoint takes that
// result and connects, using connect_tcp for the TCP case. Listening strings go through their own
// parser, which understands backslash escapes and options. Bad strings raise std::invalid_argument
// with the text in the message, so mistakes show up before any socket is made.
std::uint16_t parse_port(std::string_view text, std::string_view whole) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Comparing end with the end of the text refuses trailing characters, as in "80x". A number too
  // large for unsigned is caught through ec, and 65536 and up by the range test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 ||
      port > 65535) {
    throw std::invalid_argument("endpoint '" + std::string(whole) + "' has no valid port");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

EndpointDescription parse_endpoint_description(std::string_view text) {
  EndpointDescription result;
  if (text.starts_with("unix:")) {
    // The rest of the string is the path, colons included: "unix:/run/a:b" gives "/run/a:b". The
    // "path=" prefix is optional.
    std::string_view path = text.substr(5);
    if (path.starts_with("path=")) path.remove_prefix(5);
    if (path.empty())
      throw std::invalid_argument("endpoint '" + std::string(text) + "' has no path");
    result.is_unix = true;
    result.path = std::string(path);
    return result;
  }
  if (!text.starts_with("tcp:")) {
    throw std::invalid_argument("unsupported endpoint '" + std::string(text) +
                                "' (use tcp:HOST:PORT or unix:PATH)");
  }
  std::vector<std::string_view> fields;
  // The field is stored before the end is tested, so the last one is kept and "tcp:" gives one
  // empty field, which is later refused for having no host.
  for (std::string_view rest = text.substr(4);;) {
    std::size_t colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string_view host, port;
  // Counts only the fields without a keyword: the first is the host, the second the port.
  // "tcp:port=80:example.org" therefore gives the host example.org and the port 80.
  std::size_t positional = 0;
  for (std::string_view field : fields) {
    if (field.starts_with("host=")) {
      host = field.substr(5);
    } else if (field.starts_with("port=")) {
      port = field.substr(5);
    } else if (positional == 0) {
      host = field, ++positional;
    } else if (positional == 1) {
      port = field, ++positional;
    } else {
      throw std::invalid_argument("endpoint '" + std::string(text) + "' has extra fields");
    }
  }
  if (host.empty()) throw std::invalid_argument("endpoint '" + std::string(text) + "' has no host");
  result.host = std::string(host);
  result.port = parse_port(port, text);
  return result;
}

// A backslash takes the next character literally, which lets a value contain colons:
// tcp:80:interface=\:\:1 splits into "tcp", "80" and "interface=::1". A backslash at the very end
// stands for itself.
std::vector<std::string> split_endpoint_fields(std::string_view text) {
  // Starts with one empty field, so back() is valid from the first character and even empty text
  // returns one field.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      fields.back().push_back(text[++i]);
    } else if (text[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(text[i]);
    }
  }
  return fields;
}

ListenEndpoint parse_listen_endpoint(std::string_view text, std::string_view setting) {
  std::string full(text);
  // A bare number is short for TCP: "8080" is read as "tcp:8080".
  if (!full.empty() && full[0] >= '0' && full[0] <= '9') full = "tcp:" + full;
  std::vector<std::string> fields = split_endpoint_fields(full);
  // Builds the exception and leaves throwing to the caller. It quotes the setting's name and the
  // text as it was given, without the "tcp:" that may have been added.
  auto bad = [&](std::string why) {
    return std::invalid_argument(std::string(setting) + " '" + std::string(text) + "': " + why);
  };
  if (fields[0] != "tcp") throw bad("only tcp endpoints are served");
  ListenEndpoint endpoint;
  bool have_port = false;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::string field = fields[i];
    std::size_t eq = field.find('=');
    // A field without "=" is the port as long as none has been seen. After that it gets the key
    // "?", which matches no option and is refused below.
    std::string key = eq == std::string::npos ? (have_port ? "?" : "port") : field.substr(0, eq);
    std::string value = eq == std::string::npos ? field : field.substr(eq + 1);
    if (key == "port") {
      unsigned port = 0;
      // At most five digits are accepted, so the sum cannot pass 99999 and cannot overflow before
      // the range test. Port 0 is accepted here, unlike in parse_port.
      bool ok = !value.empty() && value.size() <= 5;
      for (char c : value) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) port = port * 10 + static_cast<unsigned>(c - '0');
      }
      if (!ok || port > 65535) throw bad("bad port");
      endpoint.port = static_cast<std::uint16_t>(port);
      have_port = true;
    } else if (key == "interface") {
      boost::system::error_code ec;
      // Takes literal IPv4 or IPv6 addresses only; a host name sets ec and is refused.
      boost::asio::ip::make_address(value, ec);
      if (ec) throw bad("bad interface address");
      endpoint.interface = value;
    } else if (key != "backlog") {
      throw bad("unknown option " + key);
    }
  }
  if (!have_port) throw bad("no port");
  return endpoint;
}

// Takes the host by value, so that the coroutine has its own copy while it is suspended. A failed
// name lookup throws directly from async_resolve.
asio::awaitable<tcp::socket> connect_tcp(std::string host, std::uint16_t port,
                                         std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  bool expired = false;
  {
    // Created after the name lookup, so the limit covers only the connection attempts.
    // async_connect tries the resolved addresses in turn until one succeeds, and they all share
    // this one limit.
    StreamDeadline<tcp::socket> deadline(socket, limit);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    // Copied out because the deadline object is gone after this block.
    expired = deadline.expired();
  }
  // Tested before ec, so that running out of time is reported as such, whatever error the attempt
  // ended with.
  if (expired)
    throw std::runtime_error("connecting to " + host + ":" + std::to_string(port) +
                             ": no answer in time");
  if (ec)
    throw boost::system::system_error(ec, "connecting to " + host + ":" + std::to_string(port));
  co_return socket;
}

// Returns the generic socket type so that callers handle TCP and local connections alike; the
// specific socket is moved into it.
asio::awaitable<asio::generic::stream_protocol::socket> connect_endpoint(
    EndpointDescription endpoint, std::chrono::milliseconds limit) {
  if (!endpoint.is_unix) {
    co_return asio::generic::stream_protocol::socket(
        co_await connect_tcp(endpoint.host, endpoint.port, limit));
  }
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  // A local socket answers at once or not at all; the limit still holds.
  {
    StreamDeadline<asio::local::stream_protocol::socket> deadline(socket, limit);
    // redirect_error puts the outcome in ec instead of throwing, so the exception raised below can
    // name the path.
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(endpoint.path),
                                  asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) throw boost::system::system_error(ec, "connecting to unix:" + endpoint.path);
  co_return asio::generic::stream_protocol::socket(std::move(socket));
}

}  // namespace merva::util
