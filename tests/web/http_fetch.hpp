// A blocking HTTP/1.1 client for the gateway's tests: one request per
// connection to 127.0.0.1, with the status, headers (names lower-cased) and
// whatever body arrived, and whether the body was complete. `on_thread`
// runs such a call on its own thread while the test's loop serves it.
#pragma once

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

// Beast's templates are built once, in http_fetch.cpp, not in every test
// that fetches.
HttpResult http_fetch(std::uint16_t port, const HttpRequestSpec& spec);
HttpResult http_get(std::uint16_t port, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {});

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
