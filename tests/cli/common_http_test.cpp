// The commands' HTTP client against real listeners on 127.0.0.1: the
// request as it goes out, streamed bodies, time-outs, failed connections,
// short bodies, and the texts that report outcomes.
#include "node/cli/common_http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/cli/canned_http_server.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

using cli::do_http;

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

struct UrlCase {
  std::string url;
  std::string scheme, host;
  int port;
  // Holds the query and fragment too: a URL with nothing after the host gets a slash, while #frag
  // is kept without one.
  std::string path;
};

TEST(ParseUrlTest, SplitsSchemeHostPortAndPath) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:3456/uri?t=mkdir", "http", "127.0.0.1", 3456, "/uri?t=mkdir"},
      {"https://node", "https", "node", 443, "/"},
      {"  http://node/uri/URI%3ADIR2%3Aabc?t=json  ", "http", "node", 80,
       "/uri/URI%3ADIR2%3Aabc?t=json"},
      {"http://h:8080#frag", "http", "h", 8080, "#frag"},
  };
  for (const auto& c : cases) {
    auto parsed = cli::parse_url(c.url);
    EXPECT_EQ(parsed.scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.path, c.path) << c.url;
  }
  EXPECT_EQ(cli::parse_url("http://h/", 99).port, 99);
  EXPECT_THROW(cli::parse_url("http://h:port/"), std::invalid_argument);
}

// Everything after /uri/ up to the question mark is hidden, subpath included, and so is the value
// of private-key up to the next ampersand. The rest stays readable: /uri with nothing behind it is
// unchanged.
TEST(CensorUrlTest, HidesCapsAndKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:3456/uri/URI%3ADIR2%3Asecret/sub?t=json",
       "http://127.0.0.1:3456/uri/[CENSORED]?t=json"},
      {"http://h:1/uri?mutable=true&private-key=SECRETKEY&format=sdmf",
       "http://h:1/uri?mutable=true&private-key=[CENSORED]&format=sdmf"},
      {"http://h:1/uri", "http://h:1/uri"},
      {"http://h:1/", "http://h:1/"},
      {"http://h:1/statistics?t=json", "http://h:1/statistics?t=json"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(cli::censor_url(url), shown) << url;
}

// Single quotes are used unless the bytes hold a single quote and no double one; with both, the
// single one is escaped. The case that begins with a zero byte needs its length of 6 given, since
// the string would otherwise end there at once.
TEST(BytesLiteralTest, EscapesAsAByteStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"no\n", "b'no\\n'"},
      {"it's", "b\"it's\""},
      {"it's \"x\"", "b'it\\'s \"x\"'"},
      {std::string("\x00\t\r\x7f\xff\\", 6), "b'\\x00\\t\\r\\x7f\\xff\\\\'"},
      {"", "b''"},
  };
  for (const auto& [bytes, literal] : cases) EXPECT_EQ(cli::bytes_literal(bytes), literal);
}

TEST(DoHttpTest, SendsTheFixedHeadersInOrderAndTheWholeBody) {
  CannedHttpServer server(OK_REPLY);
  // Larger than the server's 65536-byte buffer, so the body cannot pass in one read.
  std::string body(200000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::istringstream stream(body);
  auto response = do_http("PUT", server.url() + "uri?t=x", stream);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->read(), "hi");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The text before the port is 17 characters and a slash follows it, 18 in all that are not port:
  // a URL of 23 characters leaves 5 digits.
  std::string port = server.url().substr(17, server.url().size() - 18);
  EXPECT_EQ(requests[0],
            "PUT /uri?t=x HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "Hostname: 127.0.0.1\r\n"
                "User-Agent: merva-nusk/1.20.0 (merva-client)\r\n"
                "Accept: text/plain, application/octet-stream\r\n"
                "Connection: close\r\n"
                "Content-Length: 200000\r\n\r\n" +
                body);
}

TEST(DoHttpTest, AnEmptyBodyHasContentLengthZero) {
  CannedHttpServer server(OK_REPLY);
  do_http("POST", server.url() + "uri?t=mkdir");
  auto request = server.requests().at(0);
  EXPECT_TRUE(request.ends_with("Content-Length: 0\r\n\r\n")) << request;
}

// A stream that claims more bytes than it yields (a file cut short while it
// is uploaded).
class ShrinkingBuffer : public std::streambuf {
 public:
  // data_ is filled by its initialiser before this body runs. No underflow is defined, so after
  // these 100 bytes the stream is at its end.
  ShrinkingBuffer() { setg(data_.data(), data_.data(), data_.data() + data_.size()); }

 protected:
  // Answers the two seeks that measure a stream: to the end, where the given offset is ignored,
  // and the zero seek that tellg makes. After a seek to the end the position is told as CLAIMED
  // until seekpos goes back; then it is the real one. Any other seek fails with -1.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (dir == std::ios_base::end) {
      at_end_ = true;
      return pos_type(off_type(CLAIMED));
    }
    if (dir == std::ios_base::cur && off == 0) {
      return at_end_ ? pos_type(off_type(CLAIMED)) : pos_type(off_type(gptr() - eback()));
    }
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type p, std::ios_base::openmode) override {
    at_end_ = false;
    setg(eback(), eback() + off_type(p), egptr());
    return p;
  }

 private:
  static constexpr std::size_t CLAIMED = 500000;
  std::string data_ = std::string(100, 'z');
  bool at_end_ = false;
};

TEST(DoHttpTest, ABodyThatEndsEarlyFailsInsteadOfHanging) {
  CannedHttpServer server(OK_REPLY);
  ShrinkingBuffer buffer;
  std::istream stream(&buffer);
  // The seek claims 500000 bytes and only 100 can be read. A server told of the larger number
  // would go on waiting for the rest, so the client has to give up by itself.
  EXPECT_THROW(do_http("PUT", server.url() + "uri", stream), cli::HttpBodyError);
}

TEST(DoHttpTest, AShortResponseBodyIsAnErrorNotTheEnd) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  auto response = do_http("GET", server.url() + "uri/x");
  // The header is good, so do_http succeeds; the missing 7 of 10 bytes show only when the body is
  // read.
  EXPECT_EQ(response->content_length, 10u);
  EXPECT_THROW(response->read(), cli::HttpBodyError);
}

// Bytes that each tell where they lie, so a piece lost, doubled or out of
// order shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The division adds a slow shift, without which the pattern would repeat every 256 bytes: byte 0
  // is 0, and byte 256 is (1792 + 1) % 256 = 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// What read_into hands out, `piece` bytes asked at a time, to the end.
std::string read_all_into(cli::HttpResponse& response, std::size_t piece) {
  std::string all, buffer(piece, '\0');
  while (std::size_t got = response.read_into(buffer)) all.append(buffer.data(), got);
  return all;
}

// A body of declared length is read past the parser, from what came with
// the header and then from the socket; a chunked one through the parser.
// Either way the caller gets every byte, in order, whatever its pieces.
TEST(DoHttpTest, BodiesArriveWholeInPiecesOfAnySize) {
  // The shift binds tighter than the bar and the bits do not overlap, so the size is 3145728 +
  // 12345 = 3158073. It is no multiple of either piece size below, so a body does not divide into
  // full pieces.
  const std::string body = patterned(3 << 20 | 12345);
  CannedHttpServer declared("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
  std::string chunks;
  for (std::size_t at = 0; at < body.size(); at += 70000) {
    // substr clips the last chunk: 45 chunks of 70000 bytes, each headed 11170 in hexadecimal, are
    // followed by one of 8073, headed 1f89.
    std::string chunk = body.substr(at, 70000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    chunks += size + chunk + "\r\n";
  }
  CannedHttpServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
                           "0\r\n\r\n");
  for (CannedHttpServer* server : {&declared, &chunked}) {
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
      auto response = do_http("GET", server->url() + "uri/x");
      // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
      EXPECT_TRUE(read_all_into(*response, piece) == body) << piece;
    }
  }
  auto response = do_http("GET", declared.url() + "uri/x");
  EXPECT_EQ(response->read(100).size(), 100u);
  EXPECT_TRUE(response->read(5).starts_with(body.substr(100, 5)));
}

TEST(DoHttpTest, ARefusedConnectionIsABadResponseWithoutTheCap) {
  std::string url;
  {
    // The server is gone at the end of this block, so nothing listens on its port any more and the
    // connection is refused.
    CannedHttpServer closed(OK_REPLY);
    url = closed.url();
  }
  auto response = do_http("GET", url + "uri/URI%3ADIR2%3Asecret?t=json");
  EXPECT_EQ(response->status, -1);
  EXPECT_TRUE(
      response->reason.starts_with("Error trying to connect to " + url + "uri/[CENSORED]?t=json: "))
      << response->reason;
  std::ostringstream err;
  EXPECT_EQ(cli::check_http_error(*response, err), 1);
  EXPECT_EQ(err.str().find("secret"), std::string::npos) << err.str();
  EXPECT_TRUE(err.str().starts_with("\"Error during HTTP request: -1 Error trying to connect to"))
      << err.str();
  EXPECT_TRUE(err.str().ends_with("\n''\"\n")) << err.str();
}

TEST(DoHttpTest, TheTimeOutVariableBoundsTheWaitForAnAnswer) {
  CannedHttpServer silent("", true);
  ::setenv("__MERVA_CLI_HTTP_TIMEOUT", "0.5", 1);
  auto start = std::chrono::steady_clock::now();
  // EXPECT, not ASSERT, lets the test run on after a failure, so the variable is still unset
  // below; the environment is shared by the whole process and would otherwise carry over into
  // later tests.
  EXPECT_THROW(do_http("GET", silent.url()), cli::HttpBodyError);
  ::unsetenv("__MERVA_CLI_HTTP_TIMEOUT");
  // Not a speed figure: only that the client gave up instead of hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(DoHttpTest, UnknownSchemesAreRefused) {
  EXPECT_THROW(do_http("GET", "ftp://127.0.0.1/"), std::invalid_argument);
}

TEST(FormatHttpErrorTest, QuotesTheWholeMessage) {
  CannedHttpServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nno\n");
  auto response = do_http("GET", server.url());
  // Two rounds of escaping: the body's newline becomes a backslash and n in the bytes literal, and
  // quoting the whole message doubles that backslash. The newline after the status line is kept as
  // it is.
  EXPECT_EQ(cli::format_http_error("Error during GET", *response),
            "\"Error during GET: 500 Internal Server Error\nb'no\\\\n'\"");
}

// Commands against canned gateways: the exit statuses and what is left on
// disk when the answer is not what was promised.
class CannedGatewayTest : public ::testing::Test {
 protected:
  // args starts with the command's name and must not be empty. The node directory goes before the
  // name and the node URL after it: ls CAP becomes --node-directory DIR ls --node-url URL CAP.
  CliResult run(CannedHttpServer& server, std::vector<std::string> args) {
    std::vector<std::string> all{"--node-directory", dir_.path(), args.front(), "--node-url",
                                 server.url()};
    all.insert(all.end(), args.begin() + 1, args.end());
    return run_cli(all);
  }
  TempDir dir_;
};

TEST_F(CannedGatewayTest, LsExitsWithTheLowBitsOfTheStatus) {
  CannedHttpServer gone("HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n");
  auto r = run(gone, {"ls", "URI:DIR2:aaaa:bbbb"});
  // An exit status has eight bits, so 410 comes out as 154. The 404 below does not follow this
  // rule, which would give 148, but has its own status, 2, and text.
  EXPECT_EQ(r.status, 410 % 256);
  EXPECT_TRUE(r.err.starts_with("\"Error during GET: 410 Gone\n")) << r.err;
  CannedHttpServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  r = run(missing, {"ls", "URI:DIR2:aaaa:bbbb/x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "No such file or directory\n");
}

TEST_F(CannedGatewayTest, AShortDownloadLeavesNoFile) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  auto r = run(server, {"get", "URI:CHK:aaaa:bbbb:3:10:100", dir_ / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("HttpBodyError"), std::string::npos) << r.err;
  std::vector<std::string> left;
  // The whole directory is listed, so a partial download left under another name would show too.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(e.path().filename());
  }
  // front() is evaluated only when the check fails, that is when left is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
  // On standard output the bytes that came are written, but the exit status
  // still says it failed.
  r = run(server, {"get", "URI:CHK:aaaa:bbbb:3:10:100"});
  EXPECT_EQ(r.status, 1);
}

// A download of many blocks, written by the file's own thread, lands whole
// under its name, and on standard output too.
TEST_F(CannedGatewayTest, ALargeDownloadLandsWhole) {
  const std::string body = patterned(21 << 20 | 777);
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
  auto r = run(server, {"get", "URI:CHK:aaaa:bbbb:3:10:100", dir_ / "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream file(dir_ / "out", std::ios::binary);
  // Without the extra parentheses this would declare a function.
  std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == body) << written.size();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"out"});
  r = run(server, {"get", "URI:CHK:aaaa:bbbb:3:10:100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == body) << r.out.size();
}

TEST_F(CannedGatewayTest, A404DownloadCreatesNoFile) {
  CannedHttpServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
  auto r = run(server, {"get", "URI:CHK:aaaa:bbbb:3:10:100", dir_ / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\"Error during GET: 404 Not Found\nb'nope'\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(CannedGatewayTest, HostileNumbersAndHugeAnswersAreContained) {
  const std::string listing =
      R"(["dirnode", {"children": {"f": ["filenode", {"ro_uri": "URI:CHK:f", "size": -5,)"
      R"( "metadata": {"ctime": 1e300}}]}}])";
  CannedHttpServer hostile("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(listing.size()) +
                           "\r\n\r\n" + listing);
  auto r = run(hostile, {"ls", "-l", "URI:DIR2:aaaa:bbbb"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The negative size and the time of 1e300 are each shown as a question mark, and the entry is
  // still listed with status 0.
  EXPECT_EQ(r.out, "-r-- ? ? f\n");

  // An answer past the bound is refused once the bound is read, not taken whole.
  std::string huge(cli::MAX_ANSWER_BYTES + 1, ' ');
  // The body is one byte over the bound and its declared length is true, so it is refused for its
  // size, not as a short body.
  CannedHttpServer flood("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge.size()) +
                         "\r\n\r\n" + huge);
  r = run(flood, {"ls", "URI:DIR2:aaaa:bbbb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: the gateway's answer is larger than 64 MiB; nothing was taken from it.\n");

  // An error text is shown up to its bound.
  std::string page(cli::MAX_ERROR_TEXT_BYTES + 100, 'x');
  CannedHttpServer failing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                           std::to_string(page.size()) + "\r\n\r\n" + page);
  r = run(failing, {"ls", "URI:DIR2:aaaa:bbbb"});
  EXPECT_EQ(r.status, 500 % 256);
  // The 200 bytes leave room for the text around the shown part; the words cut short mark that the
  // page went on.
  EXPECT_LT(r.err.size(), cli::MAX_ERROR_TEXT_BYTES + 200);
  EXPECT_NE(r.err.find("xxx' (cut short)"), std::string::npos);
}

}  // namespace
}  // namespace merva::tests
