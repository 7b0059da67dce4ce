// FURL and hint parsing (see furl.hpp).
#include "node/rpc/furl.hpp"

#include <charconv>
#include <stdexcept>

#include "node/rpc/certificate.hpp"

namespace merva::rpc {
namespace {

// Takes FURLs and connection hints apart at their separators. Furl::parse throws on the first
// fault it meets, while parse_tcp_hint returns none and hint_type an empty string for a hint
// without a colon. Hints inside a FURL are only split and tested for emptiness; their form is
// checked when one of the hint functions gets them.
constexpr std::string_view FURL_PREFIX = "pb://";

// Empty fields are kept: "a,,b" gives three parts, and an empty text gives one empty part.
// Furl::parse relies on this to reject a stray comma, and so tests for an empty hint list before
// calling.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool is_swissnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Furl Furl::parse(std::string_view text) {
  if (text.substr(0, FURL_PREFIX.size()) != FURL_PREFIX) {
    throw std::invalid_argument("FURL: does not begin with \"pb://\"");
  }
  std::string_view rest = text.substr(FURL_PREFIX.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw std::invalid_argument("FURL: no swissnum");
  std::string_view location = rest.substr(0, slash);
  std::string_view swissnum = rest.substr(slash + 1);
  if (!is_swissnum(swissnum)) throw std::invalid_argument("FURL: malformed swissnum");
  Furl furl;
  std::size_t at = location.find('@');
  furl.tub_id = std::string(location.substr(0, at));
  if (!is_valid_tub_id(furl.tub_id)) throw std::invalid_argument("FURL: malformed tub id");
  if (at != std::string_view::npos) {
    std::string_view hints = location.substr(at + 1);
    if (!hints.empty()) {
      for (auto& hint : split(hints, ',')) {
        if (hint.empty()) throw std::invalid_argument("FURL: empty connection hint");
        furl.hints.push_back(hint);
      }
    }
  }
  furl.swissnum = std::string(swissnum);
  return furl;
}

std::string Furl::to_string() const {
  std::string out(FURL_PREFIX);
  out += tub_id;
  out += '@';
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i) out += ',';
    out += hints[i];
  }
  out += '/';
  out += swissnum;
  return out;
}

std::string hint_type(std::string_view hint) {
  std::size_t colon = hint.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view type = hint.substr(0, colon);
  // "host:port" has a numeric second field and no third: the legacy tcp form.
  if (hint.find(':', colon + 1) == std::string_view::npos) {
    std::string_view port = hint.substr(colon + 1);
    bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    // "host:80" is tcp, but "tor:80" stays tor: those two type names win over the legacy reading.
    if (numeric && type != "tor" && type != "i2p") return "tcp";
  }
  return std::string(type);
}

std::optional<TcpHint> parse_tcp_hint(std::string_view hint) {
  if (hint.substr(0, 4) == "tcp:") hint.remove_prefix(4);
  // The last colon sets off the port, so the colons of a bracketed IPv6 address stay in the host:
  // "tcp:[::1]:80" gives host ::1 and port 80.
  std::size_t colon = hint.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = hint.substr(0, colon);
  std::string_view port = hint.substr(colon + 1);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "80x". 70000 fits the
  // unsigned value and is refused by the range check, before the cast to 16 bits could turn it
  // into 4464.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  if (host.empty() || host.find(':') != std::string_view::npos) {
    // Only bracketed IPv6 literals may hold colons.
    if (hint.front() != '[') return std::nullopt;
  }
  return TcpHint{std::string(host), static_cast<std::uint16_t>(value)};
}

bool is_anonymous_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  // Only the host's letters are folded, so a suffix must be given in lower case. Its dot counts:
  // "x.ONION" matches, plain "onion" does not.
  auto ends_with = [&](std::string_view suffix) {
    if (host.size() < suffix.size()) return false;
    std::string_view tail = host.substr(host.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != suffix[i]) return false;
    }
    return true;
  };
  return ends_with(".onion") || ends_with(".i2p");
}

}  // namespace merva::rpc
