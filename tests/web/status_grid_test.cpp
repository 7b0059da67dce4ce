// The gateway's status pages on a grid of real processes: a node run by
// `merva run` that serves the gateway and stores shares itself, an
// introducer and two storage nodes. After uploads, downloads and mutable
// publishes, the statistics (also as OpenMetrics text, read by the Python
// client's parser), the helper status, the storage page and the operation
// status pages answer in their formats, parse as XHTML and load in headless
// Chromium. The private log stream is read over a WebSocket with the node's
// API token and refused without it.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"
#include "tests/web/page_checks.hpp"

namespace merva::web {
namespace {

using tests::ChildProcess;
using tests::expect_xhtml;
using tests::http_fetch;
using tests::http_get;
using tests::HttpResult;
using tests::screenshot;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One grid serves the whole suite, because starting its processes is slow work to repeat. The
// tests therefore share the gateway's counters and its operation list. StatisticsInEveryFormat
// expects exactly one uploaded file, so it has to run before the tests that upload more, which is
// the order of definition that GoogleTest uses by default.
class StatusGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(ARTIFACT_DIR);
    dir_ = new tests::TempDir;
    loop_ = new util::EventLoop;
    // Two storage nodes here and the gateway's own storage make the three servers that the tests
    // wait for.
    grid_ = new tests::ProcessGrid(*loop_, dir_->path(), 2);
    basedir_ = new std::string(*dir_ / "gateway");
    // Files are encoded 2 of 3, and a happiness of 3 asks for shares on three different servers,
    // so an upload can succeed only once the gateway is connected to them. Web port 0 lets the
    // system pick a free port, which is read back from node.url below.
    std::vector<std::string> args{"create-node",
                                  "--introducer=" + grid_->introducer_furl(),
                                  "--nickname=status-gateway",
                                  "--shares-needed=2",
                                  "--shares-happy=3",
                                  "--shares-total=3",
                                  "--webport=tcp:0:interface=127.0.0.1"};
    for (auto& option : tests::loopback_listener(tests::free_loopback_port())) {
      args.push_back(option);
    }
    args.push_back(*basedir_);
    // Creates the node's directory, which has to exist before run_node can start a node from it.
    tests::merva_command(MERVA_PROGRAM, args);
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    node_ = tests::run_node(MERVA_PROGRAM, *basedir_).release();
    // The port is not known until the running node has written this file, so the wait also holds
    // the tests back until then.
    url_ = new std::string(tests::wait_for_node_file(*node_, *basedir_ + "/node.url"));
    port_ = tests::port_of(*url_);
  }
  static void TearDownTestSuite() {
    // The gateway goes first, while its grid still stands. The event loop has to outlive the grid
    // that was built on it, and the directory has to outlive the processes that keep their files
    // there.
    delete node_;
    delete grid_;
    delete loop_;
    delete dir_;
    delete url_;
    delete basedir_;
  }

  static HttpResult get(const std::string& target) { return http_get(port_, target); }

  // Waits until the root's JSON shows all three storage servers connected.
  static void wait_for_servers() {
    // Asks five times a second for up to a minute. On a timeout the fatal assertion leaves this
    // helper, not the test that called it, and prints the last JSON seen.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::string json = get("/?t=json").body;
      if (tests::connected_servers(json) == 3) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << json;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The page parses as XHTML and loads in a browser.
  static void check_page(const std::string& target, const std::string& name) {
    HttpResult page = get(target);
    // Fatal, since the body of an error answer is not the page that the checks below are about.
    ASSERT_EQ(page.status, 200u) << target << ": " << page.body;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8") << target;
    expect_xhtml(page.body, name);
    // The node's URL already ends with a slash, so the leading slash of the target is dropped
    // before the two are joined.
    screenshot(*url_ + target.substr(1), name);
  }

  // Pointers, so that the objects are made and destroyed by the suite's set-up and tear-down and
  // not during static initialisation and exit.
  static tests::TempDir* dir_;
  static util::EventLoop* loop_;
  static tests::ProcessGrid* grid_;
  static ChildProcess* node_;
  static std::string* url_;
  static std::string* basedir_;
  static std::uint16_t port_;
};

tests::TempDir* StatusGridTest::dir_ = nullptr;
util::EventLoop* StatusGridTest::loop_ = nullptr;
tests::ProcessGrid* StatusGridTest::grid_ = nullptr;
ChildProcess* StatusGridTest::node_ = nullptr;
std::string* StatusGridTest::url_ = nullptr;
std::string* StatusGridTest::basedir_ = nullptr;
std::uint16_t StatusGridTest::port_ = 0;

TEST_F(StatusGridTest, StatisticsInEveryFormat) {
  // Without all three servers the upload below could not reach the required happiness of 3.
  wait_for_servers();
  std::string data(5000, 'x');
  HttpResult upload = http_fetch(port_, {"PUT", "/uri", {}, data, false});
  ASSERT_EQ(upload.status, 200u) << upload.body;

  HttpResult json = get("/statistics?t=json");
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.header("content-type"), "text/plain");
  EXPECT_TRUE(contains(json.body, "\"uploader.files_uploaded\": 1")) << json.body;
  // This figure comes from the gateway's own storage server, so it shows that the node reports
  // what it stores as well as what it uploads.
  EXPECT_TRUE(contains(json.body, "\"storage_server.accepting_immutable_shares\": 1")) << json.body;
  // The format may also arrive in a form body. Figures can change between two requests, so the
  // comparison stops after 14 characters: the brace, the line break, the space and "counters" with
  // its colon. That is enough to tell the JSON from the HTML page.
  EXPECT_EQ(http_fetch(port_, {"POST",
                               "/statistics",
                               {{"Content-Type", "application/x-www-form-urlencoded"}},
                               "t=json&token=x",
                               false})
                .body.substr(0, 14),
            json.body.substr(0, 14));

  HttpResult metrics = get("/statistics?t=openmetrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.header("content-type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(contains(metrics.body, "merva_counters_uploader_files_uploaded 1\n"));
  ASSERT_TRUE(metrics.body.ends_with("# EOF\n"));
  // Where the parser is not installed just this part is left out, so that the HTML checks further
  // down still run.
  if (std::filesystem::exists("/usr/lib/python3/dist-packages/prometheus_client")) {
    std::string path = *dir_ / "metrics.txt";
    // The temporary stream closes the file at the end of the statement, before the parser reads
    // it.
    std::ofstream(path) << metrics.body;
    // The arguments go as a list, so the script needs no shell quoting. A parse error or a failed
    // assert ends Python with a nonzero status, and its output is printed with the metrics.
    auto [status, text] = tests::run_program(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from prometheus_client.openmetrics.parser import text_string_to_metric_families as p\n"
         "names = [s.name for f in p(open(sys.argv[1]).read()) for s in f.samples]\n"
         "assert 'merva_counters_uploader_files_uploaded' in names, names\n",
         path});
    EXPECT_EQ(status, 0) << text << metrics.body;
  }

  HttpResult html = get("/statistics");
  // The single upload of 5000 bytes from the start of this test, in thousands.
  EXPECT_TRUE(contains(html.body, "1 files / 5000 bytes (5.0kB)")) << html.body;
  check_page("/statistics", "statistics");
}

TEST_F(StatusGridTest, HelperStatusWithoutAHelper) {
  // The gateway was created without any helper option, so the JSON is an empty object and not an
  // error.
  EXPECT_EQ(get("/helper_status?t=json").body, "{}\n");
  HttpResult html = get("/helper_status");
  EXPECT_TRUE(contains(html.body, "No helper is running"));
  check_page("/helper_status", "helper-status");
}

TEST_F(StatusGridTest, StoragePageShowsSpaceAndBuckets) {
  // No wait for servers is needed: the page is about the gateway's own storage, which does not
  // depend on connections to others.
  HttpResult html = get("/storage");
  ASSERT_EQ(html.status, 200u) << html.body;
  EXPECT_TRUE(contains(html.body, "Storage Server Status"));
  // The nickname given to create-node in SetUpTestSuite.
  EXPECT_TRUE(contains(html.body, "status-gateway"));
  EXPECT_TRUE(contains(html.body, "Accepting new shares: <span>Yes</span>")) << html.body;
  // The bucket counter waits a while after start before its first cycle.
  EXPECT_TRUE(contains(html.body, "Total buckets: <span>Not computed yet</span>")) << html.body;
  EXPECT_TRUE(contains(html.body, "Next crawl in "));
  EXPECT_TRUE(contains(html.body, "The following sharetypes will be expired: immutable mutable."));
  EXPECT_FALSE(contains(html.body, "(?)")) << "every disk figure is known here";

  HttpResult json = get("/storage?t=json");
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.header("content-type"), "text/plain");
  // A search backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(json.body.rfind("{\"stats\": {", 0), 0u) << json.body;
  // Most of these are checked as keys without their values, since figures such as the disk size
  // depend on the machine.
  for (const char* key :
       {"\"storage_server.disk_total\": ", "\"bucket-counter\": {", "\"lease-checker\": {",
        "\"lease-checker-progress\": {", "\"cycle-in-progress\": false"}) {
    EXPECT_TRUE(contains(json.body, key)) << key;
  }
  check_page("/storage", "storage-status");
}

// The link of the first listed operation of this type, e.g. "up-3".
std::string link_of(const std::string& html, const std::string& kind) {
  // The dash belongs to the search, so a kind matches just links of the form kind-number. With no
  // such link the result is empty, which the callers assert against before they build a target
  // from it.
  std::size_t at = html.find("href=\"/status/" + kind + "-");
  if (at == std::string::npos) return {};
  // Skips the path but not the kind: from href="/status/up-3" the part up to the closing quote is
  // "up-3".
  at += std::string("href=\"/status/").size();
  return html.substr(at, html.find('"', at) - at);
}

TEST_F(StatusGridTest, OperationsAreListedWithTheirPages) {
  wait_for_servers();
  std::string data(200000, 'q');
  HttpResult upload = http_fetch(port_, {"PUT", "/uri", {}, data, false});
  ASSERT_EQ(upload.status, 200u) << upload.body;
  // The upload answers with the file's cap, and reading that cap back through the same gateway
  // puts a download into the list beside the upload.
  HttpResult download = get("/uri/" + upload.body);
  ASSERT_EQ(download.body, data);

  HttpResult json = get("/status?t=json");
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_TRUE(contains(json.body, "\"type\": \"upload\", \"progress-hash\": 1.0")) << json.body;
  // Uploads of earlier tests may be in the list as well. The size of 200000 is what marks this
  // one.
  EXPECT_TRUE(contains(json.body, "\"total-size\": 200000")) << json.body;
  EXPECT_TRUE(contains(json.body, "\"type\": \"download\", \"progress\": 1.0")) << json.body;

  HttpResult list = get("/status");
  // The first link listed has to be this upload, because its page is checked for 200000 bytes
  // below. After the 5000 byte upload of an earlier test, that holds when the newest is listed
  // first.
  std::string up = link_of(list.body, "up");
  std::string down = link_of(list.body, "down");
  ASSERT_FALSE(up.empty()) << list.body;
  ASSERT_FALSE(down.empty()) << list.body;
  check_page("/status", "status");

  HttpResult up_page = get("/status/" + up);
  EXPECT_TRUE(contains(up_page.body, "Upload Results")) << up_page.body;
  EXPECT_TRUE(contains(up_page.body, "Total Size: <span>200000</span>"));
  check_page("/status/" + up, "upload-status");

  HttpResult down_page = get("/status/" + down);
  EXPECT_TRUE(contains(down_page.body, "DYHB Requests:")) << down_page.body;
  EXPECT_TRUE(contains(down_page.body, "Progress: <span>100.0%</span>"));
  check_page("/status/" + down, "download-status");
  // The timeline is a child of the download's page and gives JSON without a t argument.
  HttpResult timeline = get("/status/" + down + "/event_json");
  EXPECT_EQ(timeline.status, 200u);
  EXPECT_EQ(timeline.header("content-type"), "text/plain");
  EXPECT_EQ(timeline.body.rfind("{\"misc\": [", 0), 0u) << timeline.body;
  // The finder asks one server per turn while it is hungry: with 2 of 3
  // needed, the answers of two may end the hunger before the third is asked.
  EXPECT_TRUE(contains(timeline.body, "\"num_serverids\": 3") ||
              contains(timeline.body, "\"num_serverids\": 2"))
      << timeline.body;

  // A well-formed name with an unknown kind or number is not found, 404. A name that does not have
  // exactly one dash is a bad request, 400, as "up" and "up-1-2" show below.
  EXPECT_EQ(get("/status/foo-1").status, 404u);
  EXPECT_EQ(get("/status/down-99999").status, 404u);
  HttpResult no_dash = get("/status/up");
  EXPECT_EQ(no_dash.status, 400u);
  // The message quotes the name, and the quotes may come escaped for HTML or plain. Both spellings
  // are accepted.
  EXPECT_TRUE(contains(no_dash.body, "no &#39;-&#39; in &#39;up&#39;") ||
              contains(no_dash.body, "no '-' in 'up'"))
      << no_dash.body;
  EXPECT_EQ(get("/status/up-1-2").status, 400u);
}

// A mutable file made and read through the gateway: its publish, retrieve
// and map updates are listed (as JSON and HTML) with pages of their own,
// which have no JSON form.
TEST_F(StatusGridTest, MutablePublishAndRetrieveAreListedWithTheirPages) {
  wait_for_servers();
  std::string data(3000, 'm');
  // Creates the mutable file and leaves a publish in the list. The answer is its cap, and the read
  // that follows adds the retrieve.
  HttpResult created = http_fetch(port_, {"PUT", "/uri?format=SDMF", {}, data, false});
  ASSERT_EQ(created.status, 200u) << created.body;
  ASSERT_TRUE(created.body.starts_with("URI:SSK:")) << created.body;
  HttpResult read = get("/uri/" + created.body);
  ASSERT_EQ(read.status, 200u) << read.body;
  ASSERT_EQ(read.body, data);

  HttpResult json = get("/status?t=json");
  EXPECT_EQ(json.status, 200u);
  // The parts span several keys, so they also fix the order of the keys. A map update has no size
  // and shows "-NA-". Its mode is left open after "MODE_", since the test does not depend on which
  // mode was used.
  for (const char* part :
       {"\"total-size\": 3000, \"status\": \"Finished\", \"type\": \"publish\"",
        "\"type\": \"retrieve\"",
        "\"total-size\": \"-NA-\", \"status\": \"Finished\", \"type\": \"mapupdate\", \"mode\": "
        "\"MODE_"}) {
    EXPECT_TRUE(contains(json.body, part)) << part << "\n" << json.body;
  }

  HttpResult list = get("/status");
  std::string publish = link_of(list.body, "publish");
  std::string retrieve = link_of(list.body, "retrieve");
  std::string mapupdate = link_of(list.body, "mapupdate");
  ASSERT_FALSE(publish.empty() || retrieve.empty() || mapupdate.empty()) << list.body;
  EXPECT_TRUE(contains(list.body, "<td>mapupdate MODE_")) << list.body;

  // One row for each kind of page: the link to fetch, the name under which the page is checked,
  // and texts that a finished operation has to show. "2 of 3" repeats the encoding chosen in
  // SetUpTestSuite.
  struct Page {
    std::string target, name;
    std::vector<std::string> parts;
  } pages[] = {
      {publish,
       "publish-status",
       {"Mutable File Publish Status", "Current Size: <span>3000</span>",
        "<li>Encoding: 2 of 3</li>", "Progress: <span>100.0%</span>",
        "Sharemap:", " -&gt; Placed on [", "Per-Server Response Times: "}},
      {retrieve,
       "retrieve-status",
       {"Mutable File Retrieve Status", "Current Size: <span>3000</span>",
        "<li>Encoding: 2 of 3</li>", "Progress: <span>100.0%</span>",
        "Per-Server Fetch Response Times: "}},
      {mapupdate,
       "mapupdate-status",
       {"Mutable File Servermap Update Status", "Per-Server Response Times: "}},
  };
  for (const Page& page : pages) {
    HttpResult html = get("/status/" + page.target);
    for (const std::string& part : page.parts) {
      EXPECT_TRUE(contains(html.body, part)) << page.target << ": " << part << "\n" << html.body;
    }
    check_page("/status/" + page.target, page.name);
    // The list has a JSON form but these pages do not, so the same argument that works for /status
    // is refused here.
    HttpResult as_json = get("/status/" + page.target + "?t=json");
    EXPECT_EQ(as_json.status, 400u) << page.target;
    EXPECT_TRUE(contains(as_json.body, "Unknown t value: &#39;json&#39;") ||
                contains(as_json.body, "Unknown t value: 'json'"))
        << as_json.body;
  }
}

namespace websocket = boost::beast::websocket;

// A WebSocket client of /private/logs/v1 with this Authorization value.
struct LogClient {
  // The websocket stream holds a reference to the socket, and the socket is bound to io.
  // Connecting throws on failure, while the result of the handshake goes to ec, so that a refusal
  // can be examined by the test.
  LogClient(std::uint16_t port, std::optional<std::string> authorization) : socket(io), ws(socket) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // The decorator changes the upgrade request before it is sent. It captures the value by copy
    // because the stream keeps it beyond this statement. With no value the request has no
    // Authorization header at all.
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& r) {
      if (authorization) r.set(boost::beast::http::field::authorization, *authorization);
    }));
    // The response is filled in also when the server declines the upgrade, which is how the test
    // reads the 401 and its challenge.
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/private/logs/v1", ec);
  }
  // The next text message, or none after `seconds`.
  std::optional<std::string> next(int seconds) {
    boost::beast::flat_buffer buffer;
    std::optional<std::string> got;
    // Read asynchronously so that the wait can be limited. The handler refers to the local buffer
    // and got, so it has to have run before this method returns.
    ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      if (!e) got = boost::beast::buffers_to_string(buffer.data());
    });
    // A context that has run out of work stays stopped, so without the restart a second call would
    // return at once and find no message.
    io.restart();
    // Returns as soon as the read is done, since no other work is left, or when the time is up.
    io.run_for(std::chrono::seconds(seconds));
    // Also reached when the read failed. After a timeout, closing the socket cancels the pending
    // read, and the second run lets its handler finish while the locals still exist. Once this
    // returns none, the client cannot be used again.
    if (!got) {
      boost::system::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();
    }
    return got;
  }
  // The order of declaration matters: members are built from top to bottom and destroyed in
  // reverse, so io outlives the socket and the socket outlives the stream that refers to it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
  websocket::stream<boost::asio::ip::tcp::socket&> ws;
  websocket::response_type response;
  boost::system::error_code ec;
};

TEST_F(StatusGridTest, LogStreamNeedsTheApiToken) {
  std::ifstream in(*basedir_ + "/private/api_auth_token");
  // Reads the whole file. Line ends and spaces at its end are not part of the token and would
  // spoil the header, so they are cut off next.
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  ASSERT_FALSE(token.empty());

  // No header, the right scheme with a wrong token, and the right token under a wrong scheme: both
  // halves of the value have to match.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("merva-nusk wrong-token"),
        std::optional<std::string>("Basic " + token)}) {
    LogClient refused(port_, bad);
    EXPECT_TRUE(refused.ec);
    EXPECT_EQ(refused.response.result_int(), 401u) << bad.value_or("(none)");
    // The refusal names the scheme a client should use.
    EXPECT_EQ(refused.response[boost::beast::http::field::www_authenticate],
              "merva-nusk realm=\"merva-nusk\"");
  }
  // The scheme is sent in capitals, though the challenge has it in small letters, so it is matched
  // without regard to case.
  HttpResult plain =
      http_get(port_, "/private/logs/v1", {{"Authorization", "MERVA-NUSK " + token}});
  // Status 426 asks for an upgrade. Getting it and not 401 shows that the token was accepted and
  // just the WebSocket handshake was lacking.
  EXPECT_EQ(plain.status, 426u) << "a plain request with the token reaches the stream";

  wait_for_servers();
  // Connected before the upload starts, so that the actions of the upload reach this client.
  LogClient client(port_, "MERVA-NUSK " + token);
  ASSERT_FALSE(client.ec) << client.ec.message();
  EXPECT_EQ(client.response.result_int(), 101u);
  // An upload started now logs its actions to the stream.
  std::string data(3000, 'w');
  HttpResult upload = http_fetch(port_, {"PUT", "/uri", {}, data, false});
  EXPECT_EQ(upload.status, 200u) << upload.body;
  bool seen = false;
  // Other actions are logged to the same stream, so messages are read until one belongs to an
  // upload. Up to 2000 are looked at, with ten seconds for each to arrive.
  for (int i = 0; i < 2000 && !seen; ++i) {
    auto message = client.next(10);
    ASSERT_TRUE(message) << "no log message arrived";
    ASSERT_EQ(message->front(), '{') << *message;
    // The type is left open after the last colon, so whichever upload action comes first will do.
    seen = contains(*message, "\"action_type\": \"immutable:upload:");
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace merva::web
