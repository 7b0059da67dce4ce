// The commands' HTTP client (see common_http.hpp).
#include "node/cli/common_http.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "node/util/encodingutil.hpp"
#include "node/util/version.hpp"

namespace merva::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request bodies go out in blocks of this size: a local file is never held
// whole in memory, and a large upload costs few system calls.
constexpr std::size_t REQUEST_BLOCK = 1 << 20;
// Answers read whole are taken in pieces of this size.
constexpr std::size_t ANSWER_PIECE = 65536;

// Cuts blanks and line ends from both ends; text that is blank throughout gives an empty string.
std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// __MERVA_CLI_HTTP_TIMEOUT in seconds; none without a limit. A value that is
// not a positive number is refused rather than taken as "no limit".
std::optional<std::chrono::nanoseconds> timeout_from_environment() {
  const char* value = std::getenv("__MERVA_CLI_HTTP_TIMEOUT");
  if (value == nullptr) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(value, &end);
  // `end == value` catches text that does not start with a number, and `*end` catches a tail, so
  // "5s" is refused. strtod also accepts "inf" and "nan", hence isfinite.
  if (end == value || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
    throw MervaError("__MERVA_CLI_HTTP_TIMEOUT must be a positive number of seconds, not " +
                     util::quote_output(value));
  }
  // The cap of 1e9 seconds keeps the product at or below 1e18, which fits in an int64_t, so the
  // cast cannot overflow. "2.5" becomes 2,500,000,000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

// Query arguments whose values censor_url must hide; the other arguments stay readable in
// messages.
bool censored_argument(std::string_view name) {
  return name == "uri" || name == "private-key" || name == "to_dir" || name == "when_done" ||
         name == "return_to";
}

// Runs one asynchronous operation on `io` to its end: the client blocks, and
// the stream's expiry bounds the wait. The bytes it moved go to `*moved`.
template <class Start>
error_code run_io(asio::io_context& io, Start&& start, std::size_t* moved = nullptr) {
  error_code result;
  bool done = false;
  // The handler's signature varies with the operation: a handshake reports just an error code,
  // reads and writes add a byte count. A single extra argument is taken as that count, so it must
  // convert to std::size_t.
  start([&](error_code ec, auto&&... rest) {
    result = ec;
    done = true;
    if constexpr (sizeof...(rest) == 1) {
      if (moved) ((*moved = static_cast<std::size_t>(rest)), ...);
    }
  });
  // An io_context that ran out of work stays stopped, and run_one() would then return 0 at once.
  // Since one context serves the whole exchange, it is restarted before each operation.
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  // The loop ended for lack of work without the handler having run. `result` would still read as
  // success here, so an error is put in its place.
  if (!done) result = asio::error::operation_aborted;
  return result;
}

// One exchange over a stream (plain TCP or TLS): writes the request, then
// reads the response's body on demand.
template <class Stream>
class Exchange final : public HttpResponse {
 public:
  Exchange(std::unique_ptr<asio::io_context> io, std::unique_ptr<asio::ssl::context> tls,
           std::unique_ptr<Stream> stream, std::optional<std::chrono::nanoseconds> timeout,
           std::string url)
      : io_(std::move(io)),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        timeout_(timeout),
        url_(std::move(url)) {
    // Beast puts a limit on response bodies by default, and a longer download would fail with a
    // body_limit error.
    parser_.body_limit(boost::none);  // downloads are streamed, never held
    // Each socket read takes no more than the buffer's free room (512 bytes
    // once a small header is in): room for whole pieces of a chunked body.
    buffer_.reserve(ANSWER_PIECE);
  }

  // Closes the socket without a TLS shutdown. The request asks for "Connection: close", so the
  // connection serves one exchange, and an error from closing has nobody left to act on it.
  ~Exchange() override {
    error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  // The headers; a failure here means nothing else was sent.
  error_code send_headers(http::request<http::empty_body>& request) {
    // The request type has an empty body, so this writes the header block alone; the bytes
    // promised by Content-Length follow from send_body. The serializer may be a local because
    // run_io blocks until the write has ended.
    http::request_serializer<http::empty_body> serializer(request);
    arm();
    return run_io(*io_, [&](auto handler) {
      http::async_write_header(*stream_, serializer, std::move(handler));
    });
  }

  // Sends exactly `length` bytes from the stream's current position, the number already announced
  // in Content-Length. A body of 3,000,000 bytes goes out as two blocks of 1,048,576 and one of
  // 902,848; a length of 0 sends nothing.
  void send_body(std::istream& body, std::uint64_t length) {
    std::vector<char> block(static_cast<std::size_t>(
        std::min<std::uint64_t>(REQUEST_BLOCK, std::max<std::uint64_t>(length, 1))));
    std::uint64_t sent = 0;
    while (sent < length) {
      // Bounded by what is left, so a file that grew after it was measured does not push more
      // bytes out than were announced.
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - sent));
      body.read(block.data(), static_cast<std::streamsize>(want));
      auto got = static_cast<std::size_t>(body.gcount());
      // The stream gave out before the announced length, as when a file shrinks meanwhile. The
      // request can no longer be completed, so the exchange is given up with an exception.
      if (got == 0) {
        throw HttpBodyError("the request body for " + censor_url(url_) + " ended after " +
                            std::to_string(sent) + " of " + std::to_string(length) + " bytes");
      }
      // Armed anew for each block: the timeout limits how long one block may stall, not the length
      // of the whole upload.
      arm();
      error_code ec = run_io(*io_, [&](auto handler) {
        asio::async_write(*stream_, asio::buffer(block.data(), got), std::move(handler));
      });
      if (ec) fail("sending the request body to", ec);
      sent += got;
    }
  }

  // Call after send_body and before reading the body: it fills status, reason and content_length
  // and decides which way read_into goes. The read may take in the start of the body too; those
  // bytes stay in buffer_.
  void receive_headers() {
    arm();
    error_code ec = run_io(*io_, [&](auto handler) {
      http::async_read_header(*stream_, buffer_, parser_, std::move(handler));
    });
    if (ec) fail("waiting for the response of", ec);
    status = static_cast<int>(parser_.get().result_int());
    reason = std::string(parser_.get().reason());
    if (auto length = parser_.content_length()) content_length = *length;
    // A body of declared length needs no parser: it is read past it, from
    // what arrived with the header and then from the socket.
    if (!parser_.is_done() && !parser_.chunked() && content_length) unparsed_ = *content_length;
  }

  std::string read(std::size_t n) override {
    // Allocates the full `n` and then shrinks to what one read_into call delivered. A result
    // shorter than `n` does not mean the end of the body; an empty one does, when `n` is not 0.
    std::string out(n, '\0');
    out.resize(n == 0 ? 0 : read_into(out));
    return out;
  }

  // Returns 0 for an empty `out` or at the end of the body. read_up_to relies on this to know when
  // to stop.
  std::size_t read_into(std::span<char> out) override {
    if (out.empty()) return 0;
    if (unparsed_) return read_unparsed(out);
    std::size_t got = 0;
    // One read may consume only framing, such as a chunk's size line, and yield no body bytes.
    // Returning 0 then would look like the end, so the loop goes on until there is data or the
    // parser is done.
    while (got == 0 && !parser_.is_done()) {
      // The parser writes straight into the caller's memory and lowers `size` to the room left:
      // with 4096 bytes offered and 1000 left over, 3096 were received. Both fields are set again
      // on each pass.
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      arm();
      error_code ec = run_io(*io_, [&](auto handler) {
        http::async_read_some(*stream_, buffer_, parser_, std::move(handler));
      });
      // need_buffer says that the memory given to the parser is used up. That is the normal end of
      // a full read, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail("reading the response body of", ec);
      got = out.size() - parser_.get().body().size;
    }
    return got;
  }

 private:
  // Sets the deadline for the next operation, counted from now. It must come before each one, or
  // the operation would run under the deadline left by the previous one.
  void arm() {
    auto& lowest = beast::get_lowest_layer(*stream_);
    if (timeout_) {
      lowest.expires_after(*timeout_);
    } else {
      lowest.expires_never();
    }
  }

  // The body of declared length, past the parser.
  std::size_t read_unparsed(std::span<char> out) {
    // Not asking for more than the declared rest keeps the read inside this body, and a rest of 0
    // is reported as the end without touching the socket.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *unparsed_));
    if (want == 0) return 0;
    std::size_t got = 0;
    // What arrived with the header comes first, or the bytes would be out of order. With 1,500
    // bytes buffered, 100,000 to come and room for 65,536, this call returns 1,500 and leaves
    // 98,500 to come; the socket is read by a later call.
    if (buffer_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(out.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      arm();
      error_code ec = run_io(
          *io_,
          [&](auto handler) {
            stream_->async_read_some(asio::buffer(out.data(), want), std::move(handler));
          },
          &got);
      // Here bytes are still owed, so a closed connection means a cut-off body and must not pass
      // for a normal end. stream_truncated is the TLS form, a close without the closing alert.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        ec = http::error::partial_message;
      }
      if (ec) fail("reading the response body of", ec);
    }
    *unparsed_ -= got;
    return got;
  }

  // Common exit for failures once the header is out. It throws, so callers need no return after
  // it, and the URL goes into the message censored.
  [[noreturn]] void fail(std::string_view what, const error_code& ec) {
    std::string reason_text = ec == beast::error::timeout ? "timed out" : ec.message();
    if (ec == http::error::partial_message) reason_text = "the body ended early";
    throw HttpBodyError(std::string(what) + " " + censor_url(url_) + ": " + reason_text);
  }

  // The order of these members matters: the stream was built on the io_context and the TLS
  // context, and members are destroyed in reverse, so the stream goes before what it refers to.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Stream> stream_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::string url_;
  // Holds bytes received but not yet handed out. The parser and read_unparsed both draw on it, so
  // it has to last as long as the exchange.
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  // The bytes still to come of a body read past the parser; none while the
  // parser reads it (chunked, delimited by the connection's end, or none).
  std::optional<std::uint64_t> unparsed_;
};

// Counts from the current position, not from the beginning, and puts the position back: a stream
// of 100 bytes standing at 40 gives 60. A stream that cannot seek is refused, because
// Content-Length must be known before the body is sent.
std::uint64_t stream_length(std::istream& body) {
  auto start = body.tellg();
  body.seekg(0, std::ios::end);
  auto end = body.tellg();
  body.seekg(start);
  if (start < 0 || end < start || !body) {
    throw std::invalid_argument("do_http body must be a seekable stream");
  }
  return static_cast<std::uint64_t>(end - start);
}

std::string connect_error_text(const error_code& ec) {
  return ec == beast::error::timeout ? "timed out" : ec.message();
}

}  // namespace

// Splits a URL without decoding it. "host:3456/uri?t=json" gives host "host", port 3456 and path
// "/uri?t=json": the query stays in `path`, which do_http uses as the request target.
ParsedUrl parse_url(std::string_view raw, std::optional<int> default_port) {
  std::string url = trim(raw);
  ParsedUrl parsed;
  std::string_view rest = url;
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    parsed.scheme = std::string(rest.substr(0, scheme_end));
    rest.remove_prefix(scheme_end + 3);
  }
  auto netloc_end = rest.find_first_of("/?#");
  std::string_view netloc = rest.substr(0, netloc_end);
  parsed.path = netloc_end == std::string_view::npos ? "" : std::string(rest.substr(netloc_end));
  if (parsed.path.empty()) parsed.path = "/";
  // A port written in the URL replaces this further down; `default_port` in turn goes before the
  // scheme's own port.
  parsed.port = default_port.value_or(parsed.scheme == "https" ? 443 : 80);
  auto colon = netloc.find(':');
  parsed.host = std::string(netloc.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view port = netloc.substr(colon + 1);
    int value = 0;
    // Five digits at most keep `value` at or below 99999, so the sum cannot overflow before the
    // check against 65535. A colon with nothing after it is refused as well.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) value = value * 10 + (c - '0');
    }
    if (!digits || value > 65535) {
      throw std::invalid_argument("invalid port in URL: " + util::quote_output(port));
    }
    parsed.port = value;
  }
  return parsed;
}

// Makes a URL fit for messages. "/uri/abc/f?t=json&uri=xyz#top" becomes
// "/uri/[CENSORED]?t=json&uri=[CENSORED]". Scheme, host and port stay, and the fragment is
// dropped.
std::string censor_url(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t path_start =
      url.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (path_start == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, path_start));
  std::string_view target = url.substr(path_start);
  target = target.substr(0, target.find('#'));
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view segments = path;
  while (segments.starts_with('/')) segments.remove_prefix(1);
  auto slash = segments.find('/');
  std::string_view route = segments.substr(0, slash);
  // Everything behind the route goes, the names below the cap included. A route with no slash
  // after it, as in "/uri?t=json", has nothing behind it to hide and is kept.
  if (slash != std::string_view::npos &&
      (route == "uri" || route == "cap" || route == "file" || route == "named")) {
    out += "/" + std::string(route) + "/[CENSORED]";
  } else {
    out += std::string(path);
  }
  if (question == std::string_view::npos) return out;
  out += "?";
  std::string_view query = target.substr(question + 1);
  for (bool first = true; !query.empty() || first; first = false) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!first) out += "&";
    auto eq = item.find('=');
    if (eq != std::string_view::npos && censored_argument(item.substr(0, eq))) {
      out += std::string(item.substr(0, eq)) + "=[CENSORED]";
    } else {
      out += std::string(item);
    }
    if (amp == std::string_view::npos) break;
  }
  return out;
}

// An answer over the limit is refused whole rather than cut, so a caller never works on part of
// one.
std::string HttpResponse::read() {
  bool more = false;
  std::string all = read_up_to(MAX_ANSWER_BYTES, &more);
  if (more) {
    throw MervaError("Error: the gateway's answer is larger than " +
                     std::to_string(MAX_ANSWER_BYTES >> 20) + " MiB; nothing was taken from it.");
  }
  return all;
}

// Returns at most `limit` bytes; `more` must not be null. With a limit of 100,000 the pieces asked
// for are 65,536 and then, if that one came back full, 34,465. Reaching 100,001 bytes sets
// `*more`, and the extra byte is cut off.
std::string HttpResponse::read_up_to(std::size_t limit, bool* more) {
  std::string all;
  // One byte past the limit tells whether the body goes on.
  while (all.size() <= limit) {
    std::string piece = read(std::min(ANSWER_PIECE, limit + 1 - all.size()));
    if (piece.empty()) break;
    all += piece;
  }
  *more = all.size() > limit;
  if (*more) all.resize(limit);
  return all;
}

// Fallback for responses that supply just read(n), which must return no more than `n` bytes, since
// the copy does not check the room in `out`. Exchange goes the other way and builds read(n) on its
// own read_into.
std::size_t HttpResponse::read_into(std::span<char> out) {
  std::string piece = read(out.size());
  std::copy(piece.begin(), piece.end(), out.begin());
  return piece.size();
}

BadResponse::BadResponse(std::string_view url, std::string error_text)
    : error(std::move(error_text)) {
  // No HTTP status is negative, so check_http_error takes this for a failure without knowing the
  // type.
  status = -1;
  reason = "Error trying to connect to " + censor_url(url) + ": " + error;
}

// Failures up to and including the sending of the header come back as a BadResponse; from the
// first body byte on they are thrown as HttpBodyError, since the gateway may already have begun to
// act. A bad URL, timeout, scheme or stream throws before any connection is made.
std::unique_ptr<HttpResponse> do_http(std::string_view method, std::string_view url,
                                      std::istream& body) {
  ParsedUrl parsed = parse_url(url);
  auto timeout = timeout_from_environment();
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw std::invalid_argument("unknown scheme '" + parsed.scheme + "', need http or https");
  }
  std::uint64_t length = stream_length(body);

  http::request<http::empty_body> request;
  request.method_string(std::string(method));
  request.target(parsed.path);
  request.version(11);
  // The Host field leaves out the scheme's own port: 443 under https gives the bare host, while 80
  // under https gives "host:80".
  bool default_port = parsed.port == (parsed.scheme == "https" ? 443 : 80);
  request.set(http::field::host,
              default_port ? parsed.host : parsed.host + ":" + std::to_string(parsed.port));
  request.set("Hostname", parsed.host);
  request.set(http::field::user_agent, std::string(full_app_version) + " (merva-client)");
  request.set(http::field::accept, "text/plain, application/octet-stream");
  request.set(http::field::connection, "close");
  // Set by hand, because the request object has an empty body and knows nothing of the bytes that
  // send_body adds.
  request.set(http::field::content_length, std::to_string(length));

  auto io = std::make_unique<asio::io_context>();
  tcp::resolver resolver(*io);
  error_code ec;
  auto endpoints = resolver.resolve(parsed.host, std::to_string(parsed.port), ec);
  if (ec) return std::make_unique<BadResponse>(url, ec.message());

  // The steps shared by http and https; the two differ in the stream type and in `handshake`,
  // which runs between connecting and the first byte of the request.
  auto exchange = [&](auto stream, std::unique_ptr<asio::ssl::context> tls,
                      auto&& handshake) -> std::unique_ptr<HttpResponse> {
    using Stream = typename decltype(stream)::element_type;
    auto& lowest = beast::get_lowest_layer(*stream);
    if (timeout) lowest.expires_after(*timeout);
    error_code connect_ec = run_io(*io, [&](auto handler) {
      // The connect handler also receives the endpoint that was chosen. It is dropped here,
      // because run_io would try to convert a single extra argument to a byte count.
      lowest.async_connect(endpoints,
                           [h = std::move(handler)](error_code e, auto) mutable { h(e); });
    });
    if (!connect_ec) connect_ec = handshake(*stream);
    if (connect_ec) return std::make_unique<BadResponse>(url, connect_error_text(connect_ec));
    // From here the response owns the io_context, the TLS context and the stream, and the local
    // pointers are empty. An early return or an exception below closes the connection through its
    // destructor.
    auto response = std::make_unique<Exchange<Stream>>(
        std::move(io), std::move(tls), std::move(stream), timeout, std::string(url));
    if (error_code header_ec = response->send_headers(request)) {
      return std::make_unique<BadResponse>(url, connect_error_text(header_ec));
    }
    response->send_body(body, length);
    response->receive_headers();
    return response;
  };

  if (parsed.scheme == "http") {
    // Plain TCP needs no handshake, so this reports success at once.
    return exchange(std::make_unique<beast::tcp_stream>(*io), nullptr,
                    [](beast::tcp_stream&) { return error_code{}; });
  }
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  // With verify_peer the handshake fails unless the certificate chains to one of the system's
  // authorities, loaded the line before.
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(*io, *tls);
  // A valid chain alone would let in a certificate issued for another host; this ties it to the
  // host of the URL.
  stream->set_verify_callback(asio::ssl::host_name_verification(parsed.host));
  // Sends the host name in the TLS greeting (SNI), so that a server with several names can pick
  // the matching certificate.
  SSL_set_tlsext_host_name(stream->native_handle(), parsed.host.c_str());
  asio::io_context& loop = *io;
  return exchange(std::move(stream), std::move(tls), [&](beast::ssl_stream<beast::tcp_stream>& s) {
    // Gives the handshake a full timeout of its own instead of what connecting left over.
    if (timeout) beast::get_lowest_layer(s).expires_after(*timeout);
    return run_io(loop, [&](auto handler) {
      s.async_handshake(asio::ssl::stream_base::client, std::move(handler));
    });
  });
}

std::unique_ptr<HttpResponse> do_http(std::string_view method, std::string_view url,
                                      std::string_view body) {
  // The stream may be a local: the body has been sent in full by the time do_http returns, and the
  // response keeps no reference to it.
  std::istringstream stream{std::string(body)};
  return do_http(method, url, stream);
}

std::string format_http_success(const HttpResponse& response) {
  return util::quote_output(std::to_string(response.status) + " " + response.reason, false);
}

// Writes bytes in the style of a Python bytes literal, so that binary or multi-line answers stay
// on one printable line. The byte 0xe9 comes out as \xe9.
std::string bytes_literal(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  bool single = bytes.find('\'') != std::string_view::npos;
  bool dbl = bytes.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one, so a quote
  // needs escaping only if both kinds occur: it's becomes b"it's".
  char quote = single && !dbl ? '"' : '\'';
  std::string out = "b";
  out += quote;
  // Must be unsigned: where char is signed, a byte from 0x80 up would be negative and `c >> 4`
  // would index before HEX.
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// Reads the start of the body for the message, so that part is gone for the caller afterwards. A
// BadResponse has no body from a gateway and shows '' instead.
std::string format_http_error(std::string_view msg, HttpResponse& response) {
  std::string literal = "''";
  if (!dynamic_cast<BadResponse*>(&response)) {
    bool more = false;
    literal = bytes_literal(response.read_up_to(MAX_ERROR_TEXT_BYTES, &more));
    if (more) literal += " (cut short)";
  }
  return util::quote_output(std::string(msg) + ": " + std::to_string(response.status) + " " +
                                response.reason + "\n" + literal,
                            false);
}

// Anything outside 200 to 299 is printed and answered with 1, redirects included, as they are not
// followed. On success the body is left unread for the caller.
std::optional<int> check_http_error(HttpResponse& response, std::ostream& err) {
  if (response.status < 200 || response.status >= 300) {
    err << format_http_error("Error during HTTP request", response) << "\n";
    return 1;
  }
  return std::nullopt;
}

// `node_url` must end in "/", since "uri/" is appended directly. Cap "abc" and path "d/f" give
// "uri/abc/d/f" after it; an empty path adds no trailing slash.
std::string grid_url(std::string_view node_url, std::string_view cap, std::string_view path) {
  std::string url = std::string(node_url) + "uri/" + escape_path(cap);
  if (!path.empty()) url += "/" + escape_path(path);
  return url;
}

}  // namespace merva::cli
