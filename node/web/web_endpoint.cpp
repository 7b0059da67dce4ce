// The endpoint of web.port; see web_endpoint.hpp.
#include "node/web/web_endpoint.hpp"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>
#include <vector>

#include "node/util/endpoint_description.hpp"

namespace merva::web {

namespace {

// The "tcp:" text that the TCP parser reads for the port and interface of
// an "ssl:" endpoint.
std::string escaped(std::string_view value) {
  // Puts a backslash before each colon and backslash, so that the second parse sees one field
  // where the first one did: "interface=::1" becomes "interface=\:\:1".
  std::string out;
  for (char c : value) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool WebEndpoint::loopback_only() const {
  if (kind == Kind::unix_socket || interface.empty()) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(interface, ec);
  return !ec && address.is_loopback();
}

WebEndpoint parse_web_endpoint(std::string_view text, std::string_view setting) {
  // Builds the exception without throwing it, so each place that uses it reads as a throw.
  auto bad = [&](const std::string& why) {
    return std::invalid_argument(std::string(setting) + " '" + std::string(text) + "': " + why);
  };
  std::vector<std::string> fields = util::split_endpoint_fields(text);
  WebEndpoint endpoint;
  if (fields[0] == "unix") {
    endpoint.kind = WebEndpoint::Kind::unix_socket;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string& field = fields[i];
      std::size_t eq = field.find('=');
      // A field without "=" gets an empty key and is taken as the socket path, just like
      // "address=".
      std::string key = eq == std::string::npos ? "" : field.substr(0, eq);
      std::string value = eq == std::string::npos ? field : field.substr(eq + 1);
      if (key.empty() || key == "address") {
        if (!endpoint.path.empty()) throw bad("more than one path");
        endpoint.path = value;
      } else if (key == "mode") {
        unsigned mode = 0;
        // At most four digits, so the value stays within 07777. "0600" runs through 0, 6, 48 and
        // 384. One bad digit turns `ok` off for the rest of the loop.
        bool ok = !value.empty() && value.size() <= 4;
        for (char c : value) {
          ok = ok && c >= '0' && c <= '7';
          if (ok) mode = mode * 8 + static_cast<unsigned>(c - '0');
        }
        if (!ok) throw bad("mode must be octal, such as 0600");
        endpoint.mode = mode;
      } else if (key != "backlog" && key != "lockfile") {
        // The options backlog and lockfile are accepted but have no effect; any other key is an
        // error.
        throw bad("unknown option " + key);
      }
    }
    if (endpoint.path.empty()) throw bad("no socket path");
    // Unix socket addresses have a small fixed path buffer, 108 bytes on Linux, so a long path is
    // refused while parsing instead of at bind time.
    if (endpoint.path.size() > 100) throw bad("the socket path is too long");
    return endpoint;
  }
  if (fields[0] == "ssl") {
    endpoint.kind = WebEndpoint::Kind::ssl;
    std::string tcp = "tcp";
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string& field = fields[i];
      std::size_t eq = field.find('=');
      std::string key = eq == std::string::npos ? "" : field.substr(0, eq);
      std::string value = eq == std::string::npos ? field : field.substr(eq + 1);
      if (key == "privateKey") {
        endpoint.private_key = value;
      } else if (key == "certKey") {
        endpoint.cert_key = value;
      } else {
        tcp += ":" + escaped(field);
      }
    }
    if (endpoint.private_key.empty()) throw bad("an ssl endpoint needs privateKey=FILE");
    // One PEM file may hold both the key and the certificate.
    if (endpoint.cert_key.empty()) endpoint.cert_key = endpoint.private_key;
    util::ListenEndpoint listen = util::parse_listen_endpoint(tcp, setting);
    endpoint.port = listen.port;
    endpoint.interface = listen.interface;
    return endpoint;
  }
  // Any other text goes to the listen parser unchanged, and `kind` keeps its default.
  util::ListenEndpoint listen = util::parse_listen_endpoint(text, setting);
  endpoint.port = listen.port;
  endpoint.interface = listen.interface;
  return endpoint;
}

}  // namespace merva::web
