#include "tests/web/http_fetch.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace merva::tests {

HttpResult http_fetch(std::uint16_t port, const HttpRequestSpec& spec) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(spec.method), spec.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces a field of the same name, so a caller's Host overrides the default and a repeated
  // name keeps its last value.
  for (const auto& [name, value] : spec.headers) req.set(name, value);
  req.body() = spec.body;
  if (spec.chunked) {
    req.chunked(true);
  } else if (!spec.body.empty() || spec.method == "PUT" || spec.method == "POST") {
    // Gives an empty PUT or POST a Content-Length of 0.
    req.prepare_payload();
  }
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  HttpResult result;
  boost::system::error_code ec;
  std::optional<http::response_parser<http::string_body>> parsing;
  do {  // past any "100 Continue"
    // A parser handles one message only, so each round needs a new one.
    parsing.emplace();
    parsing->body_limit(boost::none);
    // A HEAD answer may announce a length but carries no body; without this the read would wait
    // for one.
    if (spec.method == "HEAD") parsing->skip(true);
    http::read_header(socket, buffer, *parsing, ec);
    if (ec) return result;
  } while (parsing->get().result_int() == 100);
  auto& parser = *parsing;
  result.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = std::string(field.value());
  }
  http::read(socket, buffer, parser, ec);
  result.body = parser.get().body();
  // False when the connection ended before the announced body did; the part received is still in
  // body.
  result.complete = !ec && parser.is_done();
  return result;
}

HttpResult http_get(std::uint16_t port, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers) {
  return http_fetch(port, {"GET", std::move(target), std::move(headers), {}, false});
}

}  // namespace merva::tests
