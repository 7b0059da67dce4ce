// A real client node (`merva run`) on a loopback grid, facing hostile
// clients and pages of other sites: a directory that links to itself,
// cross-site writes and rebound DNS names, a request hidden in a refused
// body, `when_done` on every road, the rename form with and without a
// trailing slash; and gateways on a TLS endpoint (a self-signed key) and on
// a UNIX socket, reached by curl.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "node/web/request.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/client_grid.hpp"
#include "tests/web/http_fetch.hpp"
#include "tests/web/page_checks.hpp"

namespace merva::web {
namespace {

using tests::http_fetch;
using tests::http_get;
using tests::HttpResult;

// One node and grid serve the whole suite, so whatever a test stores stays there for the tests
// after it. Tests that need a directory make a fresh one with new_directory instead of sharing a
// cap.
class HostileGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(ARTIFACT_DIR);
    g_ = new tests::ClientGrid(
        MERVA_PROGRAM, 3,
        {"--nickname=hostile", "--shares-needed=2", "--shares-happy=3", "--shares-total=3"});
    // The client wants three shares placed on three servers (shares-happy=3), so an upload sent
    // before all three are connected could fail. Waiting once here spares each test the wait.
    g_->wait_for_servers(3);
  }
  static void TearDownTestSuite() { delete g_; }

  // Headers given here replace the ones http_fetch sets itself, which is how a test sends a forged
  // Host.
  static HttpResult request(const std::string& method, const std::string& target,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = {}) {
    return http_fetch(g_->port, {method, target, std::move(headers), std::move(body), false});
  }

  // POSTs a form whose only file part holds `contents` under `filename`.
  static HttpResult post_file(const std::string& target, const std::string& contents,
                              const std::string& filename = "f.txt") {
    // The filename goes in unescaped and the boundary is just "b", so neither a quote in the
    // filename nor a line starting with "--b" in the contents may be passed.
    std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       filename + "\"\r\n\r\n" + contents + "\r\n--b--\r\n";
    return request("POST", target, {{"Content-Type", "multipart/form-data; boundary=b"}}, form);
  }

  static std::string new_directory() {
    HttpResult made = request("POST", "/uri?t=mkdir");
    // ASSERT cannot be used in a function that returns a value. If the mkdir fails, the caller
    // gets the error text as its cap and its later requests fail too.
    EXPECT_EQ(made.status, 200u) << made.body;
    return made.body;
  }

  // Makes a client node with this web.port (no storage of its own), runs it,
  // and hands its directory to `use`.
  template <class F>
  static void with_gateway(const std::string& webport, const std::string& name, F use) {
    // The directory lies inside the grid's own, so each caller needs a different name. The node's
    // handle lives until `use` returns; an ASSERT inside `use` leaves only that callback, not the
    // test.
    std::string nodedir = g_->dir / name;
    tests::merva_command(MERVA_PROGRAM,
                         {"create-client", "--introducer=" + g_->grid.introducer_furl(),
                          "--webport=" + webport, nodedir});
    auto node = tests::run_node(MERVA_PROGRAM, nodedir);
    use(*node, nodedir);
  }

  static tests::ClientGrid* g_;
};

tests::ClientGrid* HostileGridTest::g_ = nullptr;

TEST_F(HostileGridTest, ADirectoryThatLinksToItselfIsNotWalkedInACircle) {
  std::string dir = new_directory();
  std::string quoted = url_quote(dir, "");
  // The link's target is the directory's own cap, so every further /loop step in a path leads back
  // to the same directory.
  HttpResult linked = request("POST", "/uri/" + quoted + "?t=uri&name=loop&uri=" + quoted);
  ASSERT_EQ(linked.status, 200u) << linked.body;
  // The upload would go into loop, which is the directory itself, and so on.
  HttpResult upload = post_file("/uri/" + quoted + "?t=upload&name=loop", "some contents");
  EXPECT_EQ(upload.status, 400u) << upload.body;
  EXPECT_NE(upload.body.find("a cycle"), std::string::npos) << upload.body;
  // Reading takes the same path walk as the upload, so it must be refused with the same message
  // and not resolved to the directory's listing.
  HttpResult walked = http_get(g_->port, "/uri/" + quoted + "/loop/loop/?t=json");
  EXPECT_EQ(walked.status, 400u) << walked.body;
  EXPECT_NE(walked.body.find("a cycle"), std::string::npos) << walked.body;
  // The node goes on serving.
  EXPECT_EQ(http_get(g_->port, "/uri/" + quoted + "?t=json").status, 200u);
}

TEST_F(HostileGridTest, PagesOfOtherSitesCannotWriteNorReadThroughARebindingName) {
  // This has to equal the address and port in the Host header that http_fetch sends, or the
  // same-origin request below would count as foreign.
  std::string self = "http://127.0.0.1:" + std::to_string(g_->port);
  HttpResult foreign = request("POST", "/uri?t=mkdir", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403u) << foreign.body;
  // No Origin is sent here, so the refusal rests on Sec-Fetch-Site alone; the request before it
  // tests Origin alone.
  HttpResult fetched = request("POST", "/uri?t=mkdir", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(fetched.status, 403u) << fetched.body;
  HttpResult same = request("POST", "/uri?t=mkdir", {{"Origin", self}});
  EXPECT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(same.body.rfind("URI:DIR2", 0), 0u) << same.body;
  // Command-line clients send neither header, and their writes must go on working.
  EXPECT_EQ(request("POST", "/uri?t=mkdir").status, 200u);
  // A browser sends a multipart form to another site without a preflight request, so the node
  // itself has to refuse it.
  HttpResult upload = http_fetch(
      g_->port,
      {"POST",
       "/uri?t=upload",
       {{"Origin", "http://evil.example"}, {"Content-Type", "multipart/form-data; boundary=b"}},
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nx\r\n--b--\r\n",
       false});
  EXPECT_EQ(upload.status, 403u);
  // A rebound name reaches the loopback listener with its own Host.
  HttpResult rebound =
      http_get(g_->port, "/", {{"Host", "evil.example:" + std::to_string(g_->port)}});
  // To the browser a rebound page is same-origin, so a plain GET carries no foreign Origin and
  // only the Host gives it away.
  EXPECT_EQ(rebound.status, 421u) << rebound.body;
  // The welcome page speaks of its introducer, so this word in the answer would mean that the page
  // was served along with the error status.
  EXPECT_EQ(rebound.body.find("introducer"), std::string::npos);
  EXPECT_EQ(http_get(g_->port, "/", {{"Host", "localhost:" + std::to_string(g_->port)}}).status,
            200u);
}

// If the node refused the PUT after its head and then kept the connection without discarding the
// body, it would parse the body's first bytes as the next request.
TEST_F(HostileGridTest, ARequestHiddenInARefusedBodyIsNeverAnswered) {
  namespace asio = boost::asio;
  std::string hidden = "GET /statistics?t=json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Padded to exactly 1 MiB: the hidden request takes 52 bytes and the x's the other 1048524.
  // Content-Length covers all of it, so by HTTP's rules none of it is a second request.
  std::string body = hidden + std::string((1 << 20) - hidden.size(), 'x');
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), g_->port});
  std::string head =
      "PUT /uri HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(head + body), ec);
  // Reads until the connection ends, because an answer to the hidden request would follow the 403.
  // The loop relies on the node closing the connection; if it were kept open, the read would
  // block.
  std::string all;
  char buf[4096];
  while (!ec) all.append(buf, socket.read_some(asio::buffer(buf), ec));
  EXPECT_EQ(all.rfind("HTTP/1.1 403", 0), 0u) << all.substr(0, 300);
  EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos) << all;
  EXPECT_EQ(all.find("load_monitor"), std::string::npos) << all;
}

TEST_F(HostileGridTest, WhenDoneGetsTheNewCapOnEveryRoad) {
  // Long enough not to be packed into a literal cap, as a body of a few dozen bytes is; the CHK
  // case below would otherwise get a URI:LIT cap.
  const std::string contents(200, 'w');
  // Mutable, unlinked.
  HttpResult mutable_upload =
      post_file("/uri?t=upload&format=MDMF&when_done=/uri/%25(uri)s", contents);
  // The %25 in the query decodes to a percent sign, so the node sees /uri/%(uri)s and puts the new
  // cap in its place, with the colons quoted as %3A.
  EXPECT_EQ(mutable_upload.status, 302u) << mutable_upload.body;
  EXPECT_NE(mutable_upload.header("location").find("/uri/URI%3AMDMF%3A"), std::string::npos)
      << mutable_upload.header("location");
  // Into a directory, immutable and mutable.
  std::string dir = url_quote(new_directory(), "");
  // The format is also part of the filename, so the second upload adds a new child and does not
  // replace the first.
  for (const char* format : {"CHK", "MDMF"}) {
    HttpResult upload =
        post_file("/uri/" + dir + "?t=upload&format=" + format + "&when_done=/uri/%25(uri)s",
                  contents, std::string("f-") + format);
    EXPECT_EQ(upload.status, 302u) << format << " " << upload.body;
    std::string location = upload.header("location");
    EXPECT_NE(location.find(std::string("/uri/URI%3A") + format + "%3A"), std::string::npos)
        << format << " " << location;
    EXPECT_EQ(location.find("%(uri)s"), std::string::npos) << location;
  }
}

TEST_F(HostileGridTest, TheRenameFormPostsToItsDirectoryWithOrWithoutASlash) {
  std::string cap = new_directory();
  std::string quoted = url_quote(cap, "/");
  ASSERT_EQ(request("PUT", "/uri/" + quoted + "/a.txt", {}, "alpha").status, 201u);
  int n = 0;
  for (const std::string& page : {"/uri/" + quoted, "/uri/" + quoted + "/"}) {
    HttpResult form = http_get(g_->port, page + "?t=rename-form&name=a.txt");
    ASSERT_EQ(form.status, 200u) << form.body;
    std::size_t at = form.body.find("action=\"");
    ASSERT_NE(at, std::string::npos) << form.body;
    // Skips the 8 characters of action=" and takes everything up to the closing quote.
    std::string action = form.body.substr(at + 8, form.body.find('"', at + 8) - at - 8);
    // Resolved as a browser resolves it against the page's URL.
    std::string base = page.substr(0, page.rfind('/') + 1);
    std::vector<std::string> parts;
    // With base /uri/CAP/ and an action of ../CAP/, the parts grow to uri, CAP; the ".." drops
    // CAP, and CAP is added again. The <= lets the loop run once more after a final slash, to see
    // the empty last part.
    for (std::size_t pos = 0; pos <= (base + action).size();) {
      std::string joined = base + action;
      std::size_t slash = joined.find('/', pos);
      std::string part = joined.substr(pos, slash - pos);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() || slash == std::string::npos) {
        // Empty parts are dropped except the last one, which keeps the trailing slash in the
        // target.
        parts.push_back(part);
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    std::string target;
    for (const auto& part : parts) target += "/" + part;
    EXPECT_EQ(target, "/uri/" + quoted + "/") << action;
    std::string to = "b" + std::to_string(n++) + ".txt";
    // n has already been incremented: the first round moves a.txt to b0.txt (n is 1), the second
    // b0.txt to b1.txt.
    std::string from = n == 1 ? "a.txt" : "b0.txt";
    HttpResult moved = request("POST", target + "?t=relink&from_name=" + from + "&to_name=" + to);
    EXPECT_EQ(moved.status, 200u) << moved.body;
    EXPECT_EQ(moved.body, "thing moved");
  }
  // The contents are found under b1.txt only if both renames reached this directory.
  EXPECT_EQ(http_get(g_->port, "/uri/" + quoted + "/b1.txt").body, "alpha");
}

TEST_F(HostileGridTest, GatewaysOnATlsEndpointAndOnAUnixSocket) {
  std::string key = g_->dir / "web-key.pem", cert = g_->dir / "web-cert.pem";
  auto [made, made_text] =
      tests::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                          "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"});
  ASSERT_EQ(made, 0) << made_text;
  with_gateway("ssl:0:privateKey=" + key + ":certKey=" + cert + ":interface=127.0.0.1", "tls",
               [&](tests::ChildProcess& node, const std::string& nodedir) {
                 // The endpoint asks for port 0, so the port really bound is known only from
                 // node.url.
                 std::string url = tests::wait_for_node_file(node, nodedir + "/node.url");
                 EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
                 auto [status, json] = tests::run_program(
                     {"/usr/bin/curl", "-sS", "--cacert", cert, "--resolve",
                      "localhost:" + std::to_string(tests::port_of(url)) + ":127.0.0.1",
                      "https://localhost:" + std::to_string(tests::port_of(url)) + "/?t=json"});
                 EXPECT_EQ(status, 0) << json;
                 EXPECT_NE(json.find("\"introducers\""), std::string::npos) << json;
                 // A same-origin write over TLS: the Origin's https port matches.
                 auto [posted, cap] = tests::run_program(
                     {"/usr/bin/curl", "-sS", "-k", "-X", "POST", "-H",
                      "Origin: https://127.0.0.1:" + std::to_string(tests::port_of(url)), "-o",
                      "/dev/null", "-w", "%{http_code}", url + "uri?t=mkdir-immutable"});
                 // The body goes to /dev/null and -w prints the status code, so `cap` holds "200"
                 // and not a cap. Without -f, curl exits with 0 even on an HTTP error, hence both
                 // checks.
                 EXPECT_EQ(posted, 0) << cap;
                 EXPECT_EQ(cap, "200") << cap;
               });
  // UNIX socket paths are short: a directory of its own, just below /tmp.
  tests::TempDir short_dir;
  std::string socket_path = short_dir / "gw.sock";
  with_gateway("unix:" + socket_path + ":mode=0600", "unix",
               [&](tests::ChildProcess& node, const std::string& nodedir) {
                 // A UNIX endpoint writes no node.url to wait for, so the socket file is polled
                 // instead; the wait ends early if the node exits.
                 auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                 while (!std::filesystem::exists(socket_path) && node.running() &&
                        std::chrono::steady_clock::now() < until) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 }
                 ASSERT_TRUE(std::filesystem::exists(socket_path))
                     << tests::node_output(nodedir + "/merva.cfg");
                 // The host in the URL only fills the Host header, as the connection goes through
                 // the socket.
                 auto [status, json] =
                     tests::run_program({"/usr/bin/curl", "-sS", "--unix-socket", socket_path,
                                         "http://localhost/?t=json"});
                 EXPECT_EQ(status, 0) << json;
                 EXPECT_NE(json.find("\"introducers\""), std::string::npos) << json;
                 EXPECT_FALSE(std::filesystem::exists(nodedir + "/node.url"));
                 // The access log names no client address for a UNIX peer.
                 auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 std::string log;
                 // The log line may appear after curl has its answer, so the output is read again
                 // until it shows up or 20 seconds pass.
                 while (std::chrono::steady_clock::now() < deadline) {
                   log = tests::node_output(nodedir + "/merva.cfg");
                   if (log.find("web: - GET /?t=json 200") != std::string::npos) break;
                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 }
                 EXPECT_NE(log.find("web: - GET /?t=json 200"), std::string::npos) << log;
               });
}

}  // namespace
}  // namespace merva::web
