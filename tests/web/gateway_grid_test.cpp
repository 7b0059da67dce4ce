// The gateway of a real client node (`merva run`) on a loopback grid of real
// processes (an introducer run by `merva run`, storage nodes), driven over
// HTTP: the root's JSON, unlinked uploads, downloads with ranges and entity
// tags, spooled chunked uploads, security headers; the welcome page and the
// introducer's page parse as XHTML and load in headless Chromium, whose
// screenshots are kept in the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "node/web/request.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/node_files.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/client_grid.hpp"
#include "tests/web/http_fetch.hpp"
#include "tests/web/page_checks.hpp"

namespace merva::web {
namespace {

using tests::ChildProcess;
using tests::expect_xhtml;
using tests::http_fetch;
using tests::http_get;
using tests::HttpRequestSpec;
using tests::HttpResult;
using tests::screenshot;

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

class GatewayGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(ARTIFACT_DIR);
    g_ = new tests::ClientGrid(
        MERVA_PROGRAM, 3,
        {"--nickname=gateway-client", "--shares-needed=2", "--shares-happy=3", "--shares-total=3"});
  }
  static void TearDownTestSuite() { delete g_; }

  static HttpResult put(const std::string& target, std::string body, bool chunked = false) {
    return http_fetch(g_->port, {"PUT", target, {}, std::move(body), chunked});
  }

  // POSTs a form whose only part is the file `contents`.
  static HttpResult post_file(const std::string& target, const std::string& contents) {
    std::string form =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" + contents +
        "\r\n--b--\r\n";
    return http_fetch(g_->port, {"POST",
                                 target,
                                 {{"Content-Type", "multipart/form-data; boundary=b"}},
                                 std::move(form),
                                 false});
  }

  // Waits until the root's JSON shows every storage server connected.
  static void wait_for_servers() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::string json = http_get(g_->port, "/?t=json").body;
      if (tests::connected_servers(json) == 3) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << json;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  static tests::ClientGrid* g_;
};

tests::ClientGrid* GatewayGridTest::g_ = nullptr;

TEST_F(GatewayGridTest, NodeUrlNamesTheLoopbackListener) {
  EXPECT_EQ(g_->url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(g_->url.back(), '/');
  HttpResult root = http_get(g_->port, "/?t=json");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.header("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(root.body.find("\"introducers\": {\n  \"statuses\": ["), std::string::npos);
}

TEST_F(GatewayGridTest, UploadsAndDownloadsThroughTheGateway) {
  wait_for_servers();
  HttpResult small = put("/uri", std::string(40, 'a'));
  EXPECT_EQ(small.status, 200u);
  EXPECT_EQ(small.body.rfind("URI:LIT:", 0), 0u) << small.body;

  std::string data = random_text(100000, 1);
  HttpResult big = put("/uri", data);
  ASSERT_EQ(big.status, 200u) << big.body;
  std::string cap = big.body;
  ASSERT_EQ(cap.rfind("URI:CHK:", 0), 0u) << cap;

  HttpResult got = http_get(g_->port, "/file/" + cap + "/x.txt");
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, data);
  EXPECT_EQ(got.header("content-type"), "text/plain");
  EXPECT_EQ(got.header("x-frame-options"), "DENY");
  EXPECT_EQ(got.header("referrer-policy"), "no-referrer");

  HttpResult range = http_get(g_->port, "/uri/" + cap, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.header("content-range"), "bytes 0-9/100000");
  EXPECT_EQ(range.body, data.substr(0, 10));
  HttpResult suffix = http_get(g_->port, "/uri/" + cap, {{"Range", "bytes=-10"}});
  EXPECT_EQ(suffix.body, data.substr(data.size() - 10));
  EXPECT_EQ(http_get(g_->port, "/uri/" + cap, {{"Range", "bytes=200000-"}}).status, 416u);

  std::string etag = got.header("etag");
  EXPECT_FALSE(etag.empty());
  HttpResult cached = http_get(g_->port, "/uri/" + cap, {{"If-None-Match", etag}});
  EXPECT_EQ(cached.status, 304u);
  EXPECT_TRUE(cached.body.empty());

  HttpResult head = http_fetch(g_->port, {"HEAD", "/uri/" + cap, {}, {}, false});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "100000");

  HttpResult saved = http_get(g_->port, "/uri/" + cap + "?save=true&filename=a%22b.txt");
  EXPECT_EQ(saved.header("content-disposition"), "attachment; filename=\"a\\\"b.txt\"");

  HttpResult json = http_get(g_->port, "/uri/" + cap + "?t=json");
  EXPECT_NE(json.body.find("\"filenode\""), std::string::npos);
  EXPECT_NE(json.body.find("\"size\": 100000"), std::string::npos);

  // GET /uri?uri= redirects to the cap's own URL, keeping the other arguments.
  HttpResult redirect = http_get(g_->port, "/uri?uri=" + cap + "&t=json");
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_NE(redirect.header("location").find("/uri/URI%3ACHK%3A"), std::string::npos);
  EXPECT_NE(redirect.header("location").find("?t=json"), std::string::npos);
}

TEST_F(GatewayGridTest, ALargeChunkedUploadIsSpooledAndReadsBack) {
  wait_for_servers();
  std::string data = random_text(2 * 1024 * 1024, 2);
  HttpResult put_result = put("/uri", data, true);
  ASSERT_EQ(put_result.status, 200u) << put_result.body;
  HttpResult got = http_get(g_->port, "/uri/" + put_result.body);
  EXPECT_TRUE(got.complete);
  EXPECT_TRUE(got.body == data);
  // Nothing is left in the node's temporary directory.
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(g_->dir / "client/tmp")) {
    (void)entry;
    ++left;
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(GatewayGridTest, AFileGetsOneCapHoweverItsBodyArrives) {
  // A PUT hashes the convergent key while the body arrives, unlinked or
  // under a directory; a form's file part is left to the upload's own pass
  // over it. Equal caps show that the passes saw the same bytes under the
  // same parameters.
  wait_for_servers();
  HttpResult dir = http_fetch(g_->port, {"POST", "/uri?t=mkdir", {}, {}, false});
  ASSERT_EQ(dir.status, 200u) << dir.body;
  // Many segments; and less than one segment, which a chunked body's early
  // pass, not knowing the size, begins for the wrong segment size.
  for (std::size_t size : {std::size_t{3 * 1024 * 1024 + 5}, std::size_t{100000}}) {
    std::string data = random_text(size, static_cast<unsigned>(size));
    HttpResult posted = post_file("/uri?t=upload&when_done=/uri/%25(uri)s", data);
    ASSERT_EQ(posted.status, 302u) << posted.body;
    for (bool chunked : {false, true}) {
      std::string name = "/f" + std::to_string(size) + (chunked ? "c" : "");
      HttpResult in_dir = put("/uri/" + dir.body + name, data, chunked);
      EXPECT_EQ(in_dir.status, 201u) << in_dir.body;  // a new child
      EXPECT_EQ(in_dir.body.rfind("URI:CHK:", 0), 0u) << in_dir.body;
      EXPECT_EQ(posted.header("location"), g_->url + "uri/" + web::url_quote(in_dir.body, "/"))
          << size << " " << chunked;
      EXPECT_EQ(put("/uri", data, chunked).body, in_dir.body) << size << " " << chunked;
    }
  }
}

TEST_F(GatewayGridTest, ErrorsOfTheUriAndFileHandlers) {
  EXPECT_EQ(http_get(g_->port, "/uri").body, "GET /uri requires uri=");
  EXPECT_EQ(http_get(g_->port, "/uri?uri=nonsense").body, "Invalid capability");
  EXPECT_EQ(put("/uri?t=bogus", "").status, 400u);
  EXPECT_EQ(http_get(g_->port, "/file").status, 404u);
  // A failing path step answers the HTML error page.
  HttpResult put_file = put("/file/URI:LIT:mfrgg/x", "");
  EXPECT_EQ(put_file.status, 400u);
  EXPECT_NE(put_file.body.find("<p>/file can only be used with GET or HEAD</p>"),
            std::string::npos);
  EXPECT_EQ(http_get(g_->port, "/storage-plugins/nosuch").status, 404u);
  EXPECT_EQ(http_get(g_->port, "/storage-plugins/nosuch").status, 404u);
  EXPECT_EQ(http_get(g_->port, "/report_incident").status, 400u);
  EXPECT_EQ(http_get(g_->port, "/?t=xml").status, 400u);
  // The app makes its root directory so and reads the cap from the body.
  HttpResult mkdir = http_fetch(g_->port, {"POST", "/uri?t=mkdir", {}, {}, false});
  EXPECT_EQ(mkdir.status, 200u);
  EXPECT_EQ(mkdir.body.rfind("URI:DIR2", 0), 0u) << mkdir.body;
  EXPECT_EQ(
      http_fetch(g_->port,
                 {"POST", "/uri?t=mkdir", {{"Content-Type", "application/json"}}, "{}", false})
          .body,
      "t=mkdir does not accept children=, try t=mkdir-with-children instead");
  // A form upload with a link off the gateway is refused before it uploads.
  EXPECT_EQ(post_file("/uri?t=upload&when_done=http://evil.example/", "hello").status, 400u);
  HttpResult local = post_file("/uri?t=upload&when_done=/uri/%25(uri)s", "hello");
  EXPECT_EQ(local.status, 302u);
  EXPECT_EQ(local.header("location").rfind(g_->url + "uri/URI%3ALIT%3A", 0), 0u)
      << local.header("location");
}

TEST_F(GatewayGridTest, PagesParseAsXhtmlAndLoadInABrowser) {
  wait_for_servers();
  HttpResult welcome = http_get(g_->port, "/");
  ASSERT_EQ(welcome.status, 200u) << welcome.body;
  EXPECT_NE(welcome.body.find("gateway-client"), std::string::npos);
  EXPECT_NE(welcome.body.find("1 introducer connected"), std::string::npos);
  expect_xhtml(welcome.body, "welcome");
  HttpResult results = post_file("/uri?t=upload", std::string(5000, 'r'));
  ASSERT_EQ(results.status, 200u) << results.body;
  EXPECT_NE(results.body.find("done!"), std::string::npos);
  expect_xhtml(results.body, "upload-results");
  screenshot(g_->url, "welcome");
}

TEST(IntroducerPage, ParsesAsXhtmlAndLoadsInABrowser) {
  tests::TempDir dir;
  std::filesystem::create_directories(ARTIFACT_DIR);
  std::string nodedir = dir / "introducer";
  std::vector<std::string> create{"create-introducer"};
  for (auto& option : tests::loopback_listener(util::allocate_tcp_port())) create.push_back(option);
  create.push_back(nodedir);
  tests::merva_command(MERVA_PROGRAM, create);
  std::string cfg = tests::read_text(nodedir + "/merva.cfg");
  cfg.replace(cfg.find("web.port = \n"), 12, "web.port = tcp:0:interface=127.0.0.1\n");
  util::write(nodedir + "/merva.cfg", cfg, "wt");
  auto node = tests::run_node(MERVA_PROGRAM, nodedir);
  std::string url = tests::wait_for_node_file(*node, nodedir + "/node.url");
  std::uint16_t port = tests::port_of(url);
  HttpResult json = http_get(port, "/?t=json");
  EXPECT_EQ(json.body, "{\n \"subscription_summary\": {},\n \"announcement_summary\": {}\n}\n");
  HttpResult page = http_get(port, "/");
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_NE(page.body.find("No announcements"), std::string::npos);
  expect_xhtml(page.body, "introducer");
  EXPECT_EQ(http_get(port, "/css/new-merva.css").status, 200u);
  screenshot(url, "introducer");
}

}  // namespace
}  // namespace merva::web
