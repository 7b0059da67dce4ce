// A blocking HTTP/1.1 client for the gateway's tests: one request per
// connection to 127.0.0.1, with the status, headers (names lower-cased) and
// whatever body arrived, and whether the body was complete. `on_thread`
// runs such a call on its own thread while the test's loop serves it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "tests/support/merva_node.hpp"  // connected_servers

namespace merva::tests {

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool complete = false;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpRequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
};

inline HttpResult http_fetch(std::uint16_t port, const HttpRequestSpec& spec) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(spec.method), spec.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : spec.headers) req.set(name, value);
  req.body() = spec.body;
  if (spec.chunked) {
    req.chunked(true);
  } else if (!spec.body.empty() || spec.method == "PUT" || spec.method == "POST") {
    req.prepare_payload();
  }
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  HttpResult result;
  boost::system::error_code ec;
  std::optional<http::response_parser<http::string_body>> parsing;
  do {  // past any "100 Continue"
    parsing.emplace();
    parsing->body_limit(boost::none);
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
  result.complete = !ec && parser.is_done();
  return result;
}

inline HttpResult http_get(std::uint16_t port, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http_fetch(port, {"GET", std::move(target), std::move(headers), {}, false});
}

// Runs f() on a thread of its own while `loop` runs; its result, or its
// failure rethrown.
template <class F>
auto on_thread(util::EventLoop& loop, F f) -> decltype(f()) {
  using R = decltype(f());
  Deferred<void> done;
  util::ThreadWork work(loop);
  std::optional<R> result;
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      result.emplace(f());
    } catch (...) {
      failure = std::current_exception();
    }
    work.post_to_loop([done]() mutable { done.callback(); });
  });
  loop.run_until(done, 120);
  thread.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace merva::tests
