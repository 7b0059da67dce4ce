// Tub options, connection handlers and the main tub's port and location; see
// endpoint_config.hpp.
#include "node/core/endpoint_config.hpp"

#include <boost/system/system_error.hpp>
#include <charconv>

#include "node/core/protocol_switch.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "node/util/log.hpp"

namespace merva {

namespace {

constexpr std::string_view ENDPOINT_FACILITY = "merva.node";
using detail::ascii_lower;
using detail::strip;

// Accepts ASCII digits only, so signs, spaces and the empty string give false. `parse_whole` and
// the port-shape tests below rely on the empty case being false.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives nullopt for text that is not all digits and for numbers beyond 64 bits:
// "18446744073709551616" passes the digit test, but `from_chars` reports it out of range. Leading
// zeros are fine, so "007" gives 7.
std::optional<std::uint64_t> parse_whole(std::string_view s) {
  std::uint64_t n = 0;
  if (!all_digits(s)) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Keeps empty pieces and never returns an empty vector: "a,,b" gives three pieces and "" gives one
// empty piece. Callers depend on this when they read the first piece without a size check.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// An unset or empty option gives nullopt, which `create_tub` later turns into 0. An explicit "0"
// therefore ends up the same as leaving the option out. Other text that `parse_whole` refuses
// throws, naming the option and the value.
std::optional<std::uint64_t> timeout_option(const NodeConfig& config, std::string_view option) {
  std::optional<std::string> value = config.get_config_or_none("node", option);
  if (!value || value->empty()) return std::nullopt;
  std::optional<std::uint64_t> seconds = parse_whole(*value);
  if (!seconds) {
    throw std::invalid_argument("[node]" + std::string(option) +
                                "= must be a whole number of seconds, not " +
                                util::quote_output(*value));
  }
  return seconds;
}

// A bare "host:port" hint is an old spelling of "tcp:host:port".
std::string convert_legacy_hint(const std::string& hint) {
  std::size_t colon = hint.find(':');
  // Without a colon, or with nothing before it, there is no host to prefix, so the hint stays as
  // it is.
  if (colon == std::string::npos || colon == 0) return hint;
  std::string_view port = std::string_view(hint).substr(colon + 1);
  // Only digits after the first colon mark the old spelling: "example:3457" becomes
  // "tcp:example:3457", while "tcp:example:3457" has "example:3457" after its first colon and
  // comes back unchanged.
  if (!all_digits(port)) return hint;
  return "tcp:" + hint;
}

// The port of the tub port's first tcp element (its second colon-separated
// field). Looking at that element, not the whole text, lets AUTO work with a
// tub port of several elements such as "tcp:3457,listen:tor".
std::uint64_t auto_location_port(const std::string& tubport) {
  for (const std::string& element : split(tubport, ',')) {
    std::vector<std::string> fields = split(strip(element), ':');
    // Elements of other kinds are passed over: for "listen:tor,tcp:3457:interface=x" the first
    // element is skipped and the second gives 3457.
    if (ascii_lower(fields[0]) != "tcp") continue;
    std::optional<std::uint64_t> port = fields.size() >= 2 ? parse_whole(fields[1]) : std::nullopt;
    // The search ends at the first tcp element even when its second field is not a number, as in
    // "tcp:port=3457"; a later tcp element is not tried.
    if (!port) {
      throw std::invalid_argument("tub.location uses AUTO, but the tub.port element " +
                                  util::quote_output(element) + " has no port number");
    }
    return *port;
  }
  throw std::invalid_argument("tub.location uses AUTO, but tub.port " +
                              util::quote_output(tubport) +
                              " has no tcp: element to take the port from");
}

const char* support_name(std::string_view handler) {
  if (handler == "tor") return "Tor";
  if (handler == "i2p") return "I2P";
  return "direct TCP";
}

}  // namespace

NodeTubOptions create_tub_options(const NodeConfig& config) {
  NodeTubOptions options;
  options.keepalive_timeout = timeout_option(config, "timeout.keepalive");
  options.disconnect_timeout = timeout_option(config, "timeout.disconnect");
  return options;
}

ConnectionHandlers create_connection_handlers(const NodeConfig& config,
                                              NetworkProvider& i2p_provider,
                                              NetworkProvider& tor_provider,
                                              std::shared_ptr<ClientEndpoint> tcp_handler) {
  // A transport without an endpoint keeps its key with a null pointer.
  // `create_default_connection_handlers` needs that to tell an unavailable handler from an unknown
  // name.
  HandlerObjects handlers{
      {"tcp", std::move(tcp_handler)},
      {"tor", tor_provider.get_client_endpoint()},
      {"i2p", i2p_provider.get_client_endpoint()},
  };
  std::vector<std::string> known;  // sorted: the map is
  for (const auto& [name, handler] : handlers) {
    if (handler) known.push_back(name);
  }
  util::msg("built connection handlers for: %(known_handlers)s", {{"known_handlers", known}},
            {.facility = ENDPOINT_FACILITY, .umid = "Pu1h8g"});
  // This must run before the return statement, which moves `handlers` away.
  HandlerMap defaults = create_default_connection_handlers(config, handlers);
  return ConnectionHandlers{std::move(defaults), std::move(handlers)};
}

// Maps each hint type to the name of the handler that serves it. Tor and i2p hints stay with their
// own handlers; only tcp hints can be redirected, for instance with `tcp = tor`, or switched off.
HandlerMap create_default_connection_handlers(const NodeConfig& config,
                                              const HandlerObjects& handlers) {
  bool reveal_ip = config.get_config_bool("node", "reveal-IP-address", true);
  HandlerMap defaults;
  // Names are entered even for null handlers; `choose_hint_handlers` drops those when the tub is
  // built.
  for (const auto& [name, handler] : handlers) defaults[name] = name;

  std::string tcp = ascii_lower(config.get_config("connections", "tcp", "tcp"));
  if (tcp == "disabled") {
    // The key stays with no value, meaning that tcp hints get no handler, unless an override names
    // one later.
    defaults["tcp"] = std::nullopt;
  } else {
    auto found = handlers.find(tcp);
    if (found == handlers.end()) {
      throw std::invalid_argument("'merva.cfg [connections] tcp=' uses unknown handler type '" +
                                  tcp + "'");
    }
    if (!found->second) {
      throw std::invalid_argument(
          "'merva.cfg [connections] tcp=' uses unavailable/unimportable handler type '" + tcp +
          "'. Please use a build of merva with " + support_name(tcp) + " support and keep [" + tcp +
          "]enabled, or choose another handler.");
    }
    defaults["tcp"] = tcp;
  }

  // Tested on the settled mapping, so `tcp = tor` and `tcp = disabled` both pass with
  // `reveal-IP-address = false`. Leaving tcp unset does not, because its default is "tcp".
  if (!reveal_ip && defaults["tcp"] == "tcp") {
    throw PrivacyError(
        "Privacy requested with `reveal-IP-address = false` but `tcp = tcp` conflicts with "
        "this.");
  }
  return defaults;
}

// Resolves hint types to endpoints in two steps: overrides replace the defaults entry by entry,
// then names are looked up in `handlers`. With tcp mapped to "tor" by default and an override of
// tcp to nullopt, the result has no tcp entry at all.
std::map<std::string, std::shared_ptr<ClientEndpoint>, std::less<>> choose_hint_handlers(
    const HandlerMap& default_connection_handlers, const HandlerObjects& handlers,
    const HandlerMap& handler_overrides) {
  HandlerMap chosen = default_connection_handlers;
  for (const auto& [hint_type, name] : handler_overrides) chosen[hint_type] = name;
  std::map<std::string, std::shared_ptr<ClientEndpoint>, std::less<>> installed;
  for (const auto& [hint_type, name] : chosen) {
    if (!name) continue;
    auto found = handlers.find(*name);
    // A name that is unknown or has a null endpoint is left out without an error, so hints of that
    // type go unserved.
    if (found != handlers.end() && found->second) installed[hint_type] = found->second;
  }
  return installed;
}

// A bare number becomes a tcp endpoint without its leading zeros: "03457" gives "tcp:3457" and
// "000" gives "tcp:0", a form the zero-port check in `_tub_portlocation` recognises. It works on
// the text, so long digit strings cannot overflow here. Anything else passes through unchanged.
std::string _convert_tub_port(std::string_view s) {
  if (!all_digits(s)) return std::string(s);
  std::size_t first = s.find_first_not_of('0');
  return "tcp:" +
         (first == std::string_view::npos ? std::string("0") : std::string(s.substr(first)));
}

// Settles where the tub listens and what it advertises; nullopt means neither. The port comes from
// the configuration, else from the port-number file, else from `allocate_tcp_port`. The location
// is worked out last because AUTO takes its port number from the port text.
std::optional<TubPortLocation> _tub_portlocation(
    const NodeConfig& config,
    const std::function<std::vector<std::string>()>& get_local_addresses_sync,
    const std::function<std::uint16_t()>& allocate_tcp_port) {
  std::optional<std::string> cfg_tubport = config.get_config_or_none("node", "tub.port");
  std::optional<std::string> cfg_location = config.get_config_or_none("node", "tub.location");
  bool reveal_ip = config.get_config_bool("node", "reveal-IP-address", true);

  bool tubport_disabled = false;
  if (cfg_tubport) {
    cfg_tubport = strip(*cfg_tubport);
    if (cfg_tubport->empty()) throw std::invalid_argument("tub.port must not be empty");
    tubport_disabled = *cfg_tubport == "disabled";
  }
  bool location_disabled = false;
  if (cfg_location) {
    cfg_location = strip(*cfg_location);
    if (cfg_location->empty()) throw std::invalid_argument("tub.location must not be empty");
    location_disabled = *cfg_location == "disabled";
  }
  // Both disabled is the one valid use of the word, so it is tested first; past this line, either
  // flag alone means the two settings disagree. An unset partner counts as not disabled and also
  // throws.
  if (tubport_disabled && location_disabled) return std::nullopt;
  if (tubport_disabled) throw std::invalid_argument("tub.port is disabled, but not tub.location");
  if (location_disabled) throw std::invalid_argument("tub.location is disabled, but not tub.port");

  std::string tubport;
  if (cfg_tubport) {
    tubport = _convert_tub_port(*cfg_tubport);
  } else {
    std::optional<std::string> stored =
        config.get_config_from_file(std::string_view(config.portnum_fname()));
    if (stored) {
      tubport = _convert_tub_port(*stored);
    } else {
      // Kept in the port-number file, so later starts listen on the same port
      // and earlier FURLs stay valid.
      tubport = "tcp:" + std::to_string(allocate_tcp_port());
      util::write_atomically(config.portnum_fname(), tubport + "\n", "t");
    }
  }

  // Port 0 asks the system for any free port, which would leave no fixed number to advertise. Each
  // element is compared, so "listen:tor,tcp:0" is refused too.
  for (const std::string& element : split(tubport, ',')) {
    if (element == "0" || element == "tcp:0" || element == "tcp:port=0" ||
        element == "tcp:0:interface=127.0.0.1") {
      throw PortAssignmentRequired();
    }
  }

  // An unset location behaves as AUTO, so with `reveal-IP-address = false` a location has to be
  // configured explicitly.
  std::string location = cfg_location.value_or("AUTO");
  std::vector<std::string> split_location = split(location, ',');
  std::vector<std::string> local_addresses;
  std::uint64_t auto_port = 0;
  for (const std::string& element : split_location) {
    if (element != "AUTO") continue;
    // Refuses before the local addresses are even looked up.
    if (!reveal_ip) throw PrivacyError("tub.location uses AUTO");
    local_addresses = get_local_addresses_sync();
    auto_port = auto_location_port(tubport);
    // One lookup serves every AUTO in the list; without an AUTO, neither the addresses nor a tcp
    // port are needed.
    break;
  }

  std::vector<std::string> new_locations;
  for (const std::string& element : split_location) {
    if (element == "AUTO") {
      // With local addresses A and B and port 3457, AUTO expands in place to
      // "tcp:A:3457,tcp:B:3457". No addresses means it adds nothing.
      for (const std::string& address : local_addresses) {
        new_locations.push_back("tcp:" + address + ":" + std::to_string(auto_port));
      }
      continue;
    }
    if (!reveal_ip) {
      // The converted form is used only for this test, so that an old "host:port" hint counts as
      // tcp. The element is advertised as it was written.
      std::string hint = convert_legacy_hint(element);
      if (hint.substr(0, hint.find(':')) == "tcp") {
        throw PrivacyError("tub.location includes tcp: hint");
      }
    }
    new_locations.push_back(element);
  }
  return TubPortLocation{std::move(tubport), join(new_locations, ",")};
}

// Builds a tub that neither listens nor has a location yet; `tub_listen_on` adds both. Handlers
// are cleared first and installed afterwards, since the reverse order would wipe out the chosen
// ones.
std::unique_ptr<rpc::Tub> create_tub(util::EventLoop& loop, const NodeTubOptions& tub_options,
                                     const HandlerMap& default_connection_handlers,
                                     const HandlerObjects& handlers,
                                     const HandlerMap& handler_overrides, bool force_rpc,
                                     std::optional<std::string> certificate_file) {
  rpc::TubOptions options;
  // The RPC layer reads 0 as "never".
  options.keepalive_timeout = static_cast<double>(tub_options.keepalive_timeout.value_or(0));
  options.disconnect_timeout = static_cast<double>(tub_options.disconnect_timeout.value_or(0));
  std::unique_ptr<rpc::Tub> tub =
      force_rpc ? rpc::Tub::create(loop, std::move(certificate_file), options)
                : create_tub_with_https_support(loop, std::move(certificate_file), options);
  // A tub starts with the direct TCP handler; only the chosen ones remain.
  for (const char* type : {"tcp", "tor", "i2p"}) tub->set_hint_handler(type, nullptr);
  // Overrides may name hint types beyond the three above. An override without a usable handler
  // leaves its type cleared.
  for (const auto& [type, name] : handler_overrides) tub->set_hint_handler(type, nullptr);
  for (auto& [type, handler] :
       choose_hint_handlers(default_connection_handlers, handlers, handler_overrides)) {
    tub->set_hint_handler(type, handler);
  }
  return tub;
}

// Starts a listener for each element of the tub port, then sets the location. If a listener
// throws, the location is not set, and listeners already started are not undone here.
void tub_listen_on(NetworkProvider& i2p_provider, NetworkProvider& tor_provider, rpc::Tub& tub,
                   std::string_view tubport, std::string location) {
  for (const std::string& element : split(tubport, ',')) {
    if (element == "listen:i2p") {
      i2p_provider.listen(tub);
    } else if (element == "listen:tor") {
      tor_provider.listen(tub);
    } else {
      try {
        tub.listen_on(element);
      } catch (const boost::system::system_error& e) {
        // Mostly a port that another program holds: the user's to choose again.
        throw std::runtime_error("config error: cannot listen on tub.port " + element + ": " +
                                 e.code().message());
      }
    }
  }
  tub.set_location(std::move(location));
}

// Ties the steps together: settle port and location, create the tub with its handlers, then listen
// and advertise. The port step comes first, so a configuration error there throws before the
// private directory or the tub is made.
std::unique_ptr<rpc::Tub> create_main_tub(
    util::EventLoop& loop, const NodeConfig& config, const NodeTubOptions& tub_options,
    const HandlerMap& default_connection_handlers, const HandlerObjects& handlers,
    NetworkProvider& i2p_provider, NetworkProvider& tor_provider,
    const HandlerMap& handler_overrides,
    std::function<std::vector<std::string>()> get_local_addresses_sync,
    std::function<std::uint16_t()> allocate_tcp_port) {
  // Empty functions select the real system lookups; callers can pass their own to control
  // addresses and ports.
  if (!get_local_addresses_sync) get_local_addresses_sync = util::get_local_addresses_sync;
  if (!allocate_tcp_port) allocate_tcp_port = util::allocate_tcp_port;
  std::optional<TubPortLocation> portlocation =
      _tub_portlocation(config, get_local_addresses_sync, allocate_tcp_port);
  bool force_rpc = config.get_config_bool("storage", "force_rpc", false);
  // node.pem holds the tub's private key: it goes into an owner-only private/.
  config.make_private_dir();
  std::unique_ptr<rpc::Tub> tub =
      create_tub(loop, tub_options, default_connection_handlers, handlers, handler_overrides,
                 force_rpc, config.get_private_path("node.pem"));
  // With port and location both disabled, the tub is returned with its connection handlers
  // installed but no listener and no location.
  if (!portlocation) {
    util::msg("Tub is not listening", {}, {.facility = ENDPOINT_FACILITY, .umid = "nL5tUb"});
    return tub;
  }
  tub_listen_on(i2p_provider, tor_provider, *tub, portlocation->port, portlocation->location);
  util::msg("Tub location set to %(location)r", {{"location", portlocation->location}},
            {.facility = ENDPOINT_FACILITY, .umid = "Lc8tUb"});
  return tub;
}

}  // namespace merva
