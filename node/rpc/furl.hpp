// FURLs: "pb://<tubid>@<hint>[,<hint>...]/<swissnum>", the text form of a
// reference to a registered object, and the connection hints inside them.
//
// A hint is "<type>:<rest>" ("tcp:host:port", "tor:...", "i2p:..."); the
// legacy form "host:port" stands for "tcp:host:port". The swissnum is the
// secret that names the object within its tub.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merva::rpc {

struct Furl {
  std::string tub_id;
  std::vector<std::string> hints;  // may be empty: the object is not reachable from outside
  std::string swissnum;

  // Throws std::invalid_argument naming the fault (never the swissnum).
  static Furl parse(std::string_view text);
  std::string to_string() const;
};

// A "tcp:host:port" hint (or the legacy "host:port").
struct TcpHint {
  std::string host;
  std::uint16_t port = 0;
};

// The hint type: "tcp" for the legacy form.
std::string hint_type(std::string_view hint);
// None when `hint` is not a well-formed tcp hint.
std::optional<TcpHint> parse_tcp_hint(std::string_view hint);

// A host name of an anonymity network (".onion", ".i2p", any case): it has
// no DNS record, and asking the system's resolver for it would tell the
// network which service this node is after. Only a provider may dial it.
bool is_anonymous_host(std::string_view host);

}  // namespace merva::rpc
