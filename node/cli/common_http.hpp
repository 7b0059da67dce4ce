// The blocking HTTP client of the file-store commands: one request per
// connection ("Connection: close"), never retried, the body streamed in
// 1 MiB blocks from a seekable stream, the response handed back unread so
// that a download can be copied piece by piece (a body of declared length
// straight from the socket into the caller's buffer). Also the texts with
// which the commands report HTTP outcomes.
//
// The environment variable __MERVA_CLI_HTTP_TIMEOUT (seconds, fractions
// allowed) bounds connecting and every later wait on the socket; unset, the
// client waits without limit.
//
// Callers: the file-store commands, on the runner's worker thread. Each call
// runs its own private I/O context; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "node/cli/common.hpp"

namespace merva::cli {

struct ParsedUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;  // with query and fragment; "/" at least
};

// (scheme, host, port, path) of a URL; the default port is 443 for "https"
// and 80 otherwise unless `default_port` is given. std::invalid_argument for
// a port that is not a decimal number.
ParsedUrl parse_url(std::string_view url, std::optional<int> default_port = std::nullopt);

// The URL as error texts show it: below the routes that take a cap (/uri/,
// /cap/, /file/, /named/) the path is "[CENSORED]", and so are the values of
// the query arguments that carry caps or keys. A cap in a URL is the whole
// authority over the object it names.
std::string censor_url(std::string_view url);

// A response: status, reason, and the body read on demand. A body that ends
// before its Content-Length (or its last chunk) throws HttpBodyError from
// read(), so a caller never takes a short body for the whole.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  int status = 0;
  std::string reason;
  // The Content-Length the server announced, when it did.
  std::optional<std::uint64_t> content_length;
  // At most `n` bytes (n > 0); empty at the end of the body.
  virtual std::string read(std::size_t n) = 0;
  // At most `out.size()` bytes (not none) into `out`; 0 at the end of the
  // body. For large downloads: a body of declared length goes from the
  // socket into `out` without passing through another buffer, in reads as
  // large as `out` and what has arrived allow.
  virtual std::size_t read_into(std::span<char> out);
  // All the rest of the body; a MervaError when it is longer than
  // MAX_ANSWER_BYTES, which no answer the commands read whole comes near.
  std::string read();
  // At most `limit` bytes of the rest of the body; `*more` tells whether
  // the body went on.
  std::string read_up_to(std::size_t limit, bool* more);
};

inline constexpr std::size_t MAX_ANSWER_BYTES = 64 << 20;
// The body shown in an error text.
inline constexpr std::size_t MAX_ERROR_TEXT_BYTES = 64 << 10;

// The response that stands for a failed connection: status -1, the reason
// "Error trying to connect to <url>: <error>", an empty body.
class BadResponse final : public HttpResponse {
 public:
  BadResponse(std::string_view url, std::string error);
  std::string read(std::size_t) override { return {}; }
  std::string error;
};

// The connection failed after the request headers went out: a body that
// could not be sent whole, a response that did not come in time, a body cut
// short. The command ends with it as an unexpected error.
class HttpBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one request. `body` must be positioned at its start and seekable;
// its length (found by seeking to its end and back) is the Content-Length,
// and exactly that many bytes are sent: a stream that ends sooner throws
// HttpBodyError. A failed connection answers a BadResponse.
std::unique_ptr<HttpResponse> do_http(std::string_view method, std::string_view url,
                                      std::istream& body);
std::unique_ptr<HttpResponse> do_http(std::string_view method, std::string_view url,
                                      std::string_view body = {});

// "<status> <reason>", shown by quote_output without forced quote marks.
std::string format_http_success(const HttpResponse& response);
// "<msg>: <status> <reason>\n<rest of the body as a b'...' literal>", shown
// by quote_output without forced quote marks. Reads the rest of the body.
std::string format_http_error(std::string_view msg, HttpResponse& response);
// The b'...' literal of `bytes` as format_http_error writes it.
std::string bytes_literal(std::string_view bytes);

// For a status outside 200..299: prints format_http_error("Error during HTTP
// request", ...) on `err` and answers 1; else none.
std::optional<int> check_http_error(HttpResponse& response, std::ostream& err);

// A command-line error whose message is format_http_error(msg, response).
class HTTPError : public MervaError {
 public:
  HTTPError(std::string_view msg, HttpResponse& response)
      : MervaError(format_http_error(msg, response)) {}
};

// The node URL with "uri/" and the percent-encoded cap, then "/" and the
// escaped path when the path is not empty.
std::string grid_url(std::string_view node_url, std::string_view cap, std::string_view path);

}  // namespace merva::cli
