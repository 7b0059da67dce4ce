// Request parsing and the censoring of caps; see request.hpp.
#include "node/web/request.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace merva::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~';
}

// Query values that may hold a cap, or a link that holds one.
bool censored_name(std::string_view name) {
  return name == "uri" || name == "private-key" || name == "to_dir" || name == "when_done" ||
         name == "return_to";
}

}  // namespace

void QueryArgs::add(std::string name, std::string value) {
  auto [at, added] = index_.try_emplace(name, items_.size());
  if (!added) {
    items_[at->second].second.push_back(std::move(value));
    return;
  }
  items_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

const std::vector<std::string>* QueryArgs::find(std::string_view name) const {
  auto at = index_.find(name);
  return at == index_.end() ? nullptr : &items_[at->second].second;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

QueryArgs parse_query_args(std::string_view query) {
  QueryArgs args;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find_first_of("&;", pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(pos, end - pos);
    pos = end + 1;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    args.add(percent_decode(item.substr(0, eq), true), percent_decode(item.substr(eq + 1), true));
  }
  return args;
}

std::string url_quote(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string url_quote_plus(std::string_view text, std::string_view safe) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t space = text.find(' ', pos);
    if (space == std::string_view::npos) space = text.size();
    out += url_quote(text.substr(pos, space - pos), safe);
    if (space < text.size()) out.push_back('+');
    pos = space + 1;
  }
  return out;
}

std::string censor(std::string_view query) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    // The separators of parse_query_args: a cap after a ";" is an argument
    // the request reads, so it is censored as one, not logged inside the
    // value before it.
    std::size_t end = query.find_first_of("&;", pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(pos, end - pos);
    std::size_t eq = item.find('=');
    std::string name = percent_decode(item.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true);
    if (censored_name(name)) value = "[CENSORED]";
    out += url_quote_plus(name, "[]") + "=" + url_quote_plus(value, "[]");
    if (end < query.size()) out.push_back(query[end]);
    pos = end + 1;
  }
  return out;
}

std::string censored_target(std::string_view target) {
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string out;
  // Routes match on the decoded segments (so "//uri/..." and "/%75ri/..."
  // reach the URI handler too); any such path is censored whole.
  std::vector<std::string> segments = path_segments(path);
  std::size_t first = 0;
  while (first < segments.size() && segments[first].empty()) ++first;
  bool cap_route = false;
  if (first < segments.size() && first + 1 < segments.size()) {
    const std::string& route = segments[first];
    cap_route = route == "uri" || route == "cap" || route == "file" || route == "named";
    if (cap_route) out = "/" + route + "/[CENSORED]";
  }
  if (!cap_route) out = std::string(path);
  if (question != std::string_view::npos) out += "?" + censor(target.substr(question + 1));
  return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) found = value;
  }
  return found;
}

std::string Request::host_url() const {
  return scheme + "://" + header("host").value_or("127.0.0.1");
}

namespace {

// The host (lower case, IPv6 without brackets) and port of an authority
// "host[:port]"; the port is `default_port` when none is given, and none
// when the authority is malformed.
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority,
                                                                   std::string_view default_port) {
  std::string host, port(default_port);
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  return std::pair{ascii_lower(host), port};
}

std::string default_port_of(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::optional<std::pair<unsigned, std::string>> cross_site_refusal(const Request& req,
                                                                   bool loopback_only) {
  std::optional<std::string> host_header = req.header("host");
  std::optional<std::pair<std::string, std::string>> host;
  if (host_header) host = split_authority(*host_header, default_port_of(req.scheme));
  if (loopback_only && host_header && !(host && is_loopback_host(host->first))) {
    return std::pair{421u,
                     "Misdirected Request: this gateway listens on loopback only and "
                     "answers for localhost and loopback addresses, not for the host '" +
                         *host_header + "'"};
  }
  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
  const std::string refused =
      "Forbidden: a page of another site may not change anything through this gateway";
  if (ascii_lower(req.header("sec-fetch-site").value_or("")) == "cross-site") {
    return std::pair{403u, refused + " (Sec-Fetch-Site: cross-site)"};
  }
  if (std::optional<std::string> origin = req.header("origin")) {
    std::size_t sep = origin->find("://");
    std::optional<std::pair<std::string, std::string>> from;
    if (sep != std::string::npos) {
      std::string scheme = ascii_lower(origin->substr(0, sep));
      std::string_view authority = std::string_view(*origin).substr(sep + 3);
      if (authority.find('/') == std::string_view::npos) {
        from = split_authority(authority, default_port_of(scheme));
      }
    }
    if (!from || !host || *from != *host) {
      return std::pair{403u, refused + " (Origin " + *origin + " is not this gateway's " +
                                 host_header.value_or("(no Host)") + ")"};
    }
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = path.find('/', pos);
    segments.push_back(percent_decode(path.substr(pos, slash - pos)));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return segments;
}

void Request::parse_target() {
  std::size_t question = uri.find('?');
  path = uri.substr(0, question);
  args = question == std::string::npos ? QueryArgs() : parse_query_args(uri.substr(question + 1));
  prepath.clear();
  postpath = path_segments(path);
}

}  // namespace merva::web
