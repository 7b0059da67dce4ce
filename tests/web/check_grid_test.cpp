// Checks, verifies and repairs through the gateway of a real client node
// (`merva run`) on a loopback grid of real storage processes, 10 shares of
// each file on 5 servers, with shares deleted from the servers' share
// directories: the JSON and HTML answers of t=check, the deep check under an
// operation handle and streamed, also with repair, and the more-info pages
// of files and directories through read-write and read-only caps. Pages
// parse as XHTML and load in headless Chromium.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "node/util/jsonbytes.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/client_grid.hpp"
#include "tests/web/http_fetch.hpp"
#include "tests/web/page_checks.hpp"

namespace merva::web {
namespace {

using tests::ChildProcess;
using tests::http_fetch;
using tests::http_get;
using tests::HttpResult;

constexpr std::size_t STORAGE_NODES = 5;

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return out;
}

class CheckGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(ARTIFACT_DIR);
    g_ = new tests::ClientGrid(
        MERVA_PROGRAM, STORAGE_NODES,
        {"--nickname=check-client", "--shares-needed=3", "--shares-happy=5", "--shares-total=10"});
    g_->wait_for_servers(STORAGE_NODES);
  }
  static void TearDownTestSuite() {
    if (g_ && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::cerr << g_->client_output();
    }
    delete g_;
  }

  static HttpResult request(const std::string& method, const std::string& target,
                            std::string body = {}) {
    return http_fetch(g_->port, {method, target, {}, std::move(body), false});
  }
  static HttpResult get(const std::string& target) { return request("GET", target); }
  static HttpResult post(const std::string& target) { return request("POST", target); }

  static Value json(const HttpResult& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain");
    return util::jsonbytes::loads(r.body);
  }
  static const Value& at(const Value& map, const char* key) { return map.at(Value(key)); }

  // An immutable file large enough to live on the servers.
  static std::string upload(const std::string& fill) {
    HttpResult r = request("PUT", "/uri", std::string(2000, fill.at(0)) + fill);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
  }
  static std::string storage_index_of(const std::string& cap) {
    return at(json(post("/uri/" + cap + "?t=check&output=JSON")), "storage-index").as_text();
  }
  // Deletes `count` of the shares stored under this storage index.
  static void delete_shares(const std::string& storage_index, std::size_t count) {
    std::size_t deleted = 0;
    for (std::size_t i = 0; i < STORAGE_NODES && deleted < count; ++i) {
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(g_->grid.shares_dir(i))) {
        if (deleted == count) break;
        if (entry.is_regular_file() && entry.path().parent_path().filename() == storage_index) {
          std::filesystem::remove(entry.path());
          ++deleted;
        }
      }
    }
    ASSERT_EQ(deleted, count) << storage_index;
  }
  // The keys appear in the body in this order.
  static void expect_in_order(const std::string& body, const std::vector<std::string>& keys) {
    std::size_t at = 0;
    for (const std::string& key : keys) {
      std::size_t found = body.find("\"" + key + "\"", at);
      ASSERT_NE(found, std::string::npos) << key << " after " << at << " in " << body;
      at = found;
    }
  }
  static Value finished_operation(const std::string& handle) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      Value status = json(get("/operations/" + handle + "?output=JSON"));
      if (at(status, "finished").as_bool()) return status;
      EXPECT_LT(std::chrono::steady_clock::now(), until);
      if (std::chrono::steady_clock::now() > until) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static inline const std::vector<std::string> CHECK_KEYS = {"storage-index",
                                                             "summary",
                                                             "results",
                                                             "count-happiness",
                                                             "count-shares-good",
                                                             "count-shares-needed",
                                                             "count-shares-expected",
                                                             "count-good-share-hosts",
                                                             "count-corrupt-shares",
                                                             "list-corrupt-shares",
                                                             "servers-responding",
                                                             "sharemap",
                                                             "count-wrong-shares",
                                                             "count-recoverable-versions",
                                                             "count-unrecoverable-versions",
                                                             "healthy",
                                                             "recoverable"};

  static tests::ClientGrid* g_;
};

tests::ClientGrid* CheckGridTest::g_ = nullptr;

TEST_F(CheckGridTest, AFileMissingThreeSharesIsCheckedVerifiedAndRepaired) {
  std::string cap = upload("damaged");
  std::string si = storage_index_of(cap);
  delete_shares(si, 3);
  std::string base = "/uri/" + cap;

  for (const char* query : {"?t=check&output=JSON", "?t=check&verify=true&output=json"}) {
    HttpResult checked = post(base + query);
    Value result = json(checked);
    expect_in_order(checked.body, CHECK_KEYS);
    EXPECT_EQ(at(result, "storage-index").as_text(), si);
    const Value& counts = at(result, "results");
    EXPECT_EQ(at(counts, "count-shares-good").as_int64(), 7) << query;
    EXPECT_EQ(at(counts, "count-shares-needed").as_int64(), 3);
    EXPECT_EQ(at(counts, "count-shares-expected").as_int64(), 10);
    EXPECT_EQ(at(counts, "count-corrupt-shares").as_int64(),
              static_cast<std::int64_t>(at(counts, "list-corrupt-shares").items().size()));
    EXPECT_EQ(at(counts, "servers-responding").items().size(), STORAGE_NODES);
    EXPECT_EQ(at(counts, "sharemap").as_map().size(), 7u);
    EXPECT_FALSE(at(counts, "healthy").as_bool());
    EXPECT_TRUE(at(counts, "recoverable").as_bool());
  }

  HttpResult page = post(base + "?t=check&return_to=..%2Fback");
  ASSERT_EQ(page.status, 200u) << page.body;
  tests::expect_xhtml(page.body, "check-results");
  for (const char* text : {"Not Healthy! : ", "need 3-of-10, have 7",
                           "Happiness Level: ", "Good Shares (sorted in share order)",
                           "Share Balancing (servers in permuted order)",
                           "<a href=\"../back\">Return to file/directory.</a>"}) {
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  }
  // A link off the gateway, or a script, is never offered.
  for (const char* target : {"javascript:alert(1)", "http://example.org/", "//example.org/"}) {
    HttpResult other = post(base + "?t=check&return_to=" + percent_encoded(target));
    EXPECT_EQ(other.body.find("Return to"), std::string::npos) << target;
  }

  HttpResult repaired = post(base + "?t=check&repair=true&output=JSON");
  Value repair = json(repaired);
  expect_in_order(repaired.body, {"storage-index", "repair-attempted", "repair-successful",
                                  "pre-repair-results", "post-repair-results"});
  EXPECT_TRUE(at(repair, "repair-attempted").as_bool());
  EXPECT_TRUE(at(repair, "repair-successful").as_bool());
  EXPECT_EQ(at(at(at(repair, "pre-repair-results"), "results"), "count-shares-good").as_int64(), 7);
  const Value& post_repair = at(at(repair, "post-repair-results"), "results");
  EXPECT_TRUE(at(post_repair, "healthy").as_bool());
  EXPECT_EQ(at(post_repair, "count-shares-good").as_int64(), 10);

  // The repaired file loses shares again; the repair page shows both checks.
  delete_shares(si, 3);
  HttpResult repair_page = post(base + "?t=check&repair=true");
  tests::expect_xhtml(repair_page.body, "check-and-repair-results");
  for (const char* text : {"Repair successful", "Post-Repair Checker Results:",
                           "Pre-Repair Checker Results:", "Healthy : "}) {
    EXPECT_NE(repair_page.body.find(text), std::string::npos) << text;
  }
  HttpResult healthy = post(base + "?t=check&repair=true");
  EXPECT_NE(healthy.body.find("No repair necessary"), std::string::npos);
  EXPECT_EQ(healthy.body.find("Pre-Repair Checker Results:"), std::string::npos);
  Value unrepaired = json(post(base + "?t=check&repair=true&output=JSON"));
  EXPECT_FALSE(at(unrepaired, "repair-attempted").as_bool());
  EXPECT_FALSE(at(unrepaired, "repair-successful").as_bool());
}

TEST_F(CheckGridTest, ALiteralFileHasNothingToCheck) {
  HttpResult made = request("PUT", "/uri", "tiny");
  ASSERT_EQ(made.status, 200u);
  std::string base = "/uri/" + made.body;
  HttpResult checked = post(base + "?t=check&output=JSON");
  EXPECT_EQ(checked.body,
            "{\n \"storage-index\": \"\",\n \"results\": {\n  \"healthy\": true\n }\n}\n");
  // Also with repair: the node has nothing to check, whatever was asked.
  EXPECT_EQ(post(base + "?t=check&repair=true&output=JSON").body, checked.body);
  HttpResult page = post(base + "?t=check&return_to=.");
  tests::expect_xhtml(page.body, "literal-check-results");
  EXPECT_NE(page.body.find("Return to file."), std::string::npos);
  for (const char* output : {"xml", ""}) {
    EXPECT_EQ(post(base + "?t=check&output=" + output).status, 400u) << output;
  }
}

TEST_F(CheckGridTest, ADeepCheckFindsTheUnhealthyFileAndRepairsIt) {
  HttpResult made = post("/uri?t=mkdir");
  ASSERT_EQ(made.status, 200u);
  std::string dir = made.body;
  std::string base = "/uri/" + dir;
  ASSERT_LT(request("PUT", base + "/a.txt?t=uri", upload("healthy")).status, 300u);
  std::string bad = upload("unhealthy");
  ASSERT_LT(request("PUT", base + "/sub/b.txt?t=uri", bad).status, 300u);
  ASSERT_LT(request("PUT", base + "/lit.txt", "small").status, 300u);
  // The tree links back on itself: the loop is not walked again.
  ASSERT_LT(request("PUT", base + "/sub/up?t=uri", dir).status, 300u);
  std::string bad_si = storage_index_of(bad);
  delete_shares(bad_si, 3);

  // Streamed: one line per node with its check, then the statistics.
  HttpResult streamed = post(base + "?t=stream-deep-check");
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  std::vector<Value> lines;
  for (std::size_t pos = 0; pos < streamed.body.size();) {
    std::size_t end = streamed.body.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << streamed.body;
    lines.push_back(util::jsonbytes::loads(streamed.body.substr(pos, end - pos)));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << streamed.body;  // root, a.txt, lit.txt, sub, sub/b.txt, stats
  EXPECT_EQ(at(at(at(lines[1], "check-results"), "results"), "healthy"), Value(true));
  EXPECT_EQ(at(at(lines[2], "check-results"), "storage-index").as_text(), "");
  EXPECT_EQ(at(lines[4], "path"), Value::list({Value("sub"), Value("b.txt")}));
  EXPECT_EQ(at(at(at(lines[4], "check-results"), "results"), "healthy"), Value(false));
  EXPECT_EQ(at(lines[5], "type").as_text(), "stats");

  // Under an operation handle.
  ASSERT_EQ(post(base + "?t=start-deep-check&ophandle=dc1").status, 302u);
  Value checked = finished_operation("dc1");
  expect_in_order(get("/operations/dc1?output=JSON").body,
                  {"finished", "root-storage-index", "count-objects-checked",
                   "count-objects-healthy", "count-objects-unhealthy", "count-corrupt-shares",
                   "list-corrupt-shares", "list-unhealthy-files", "stats"});
  EXPECT_EQ(at(checked, "count-objects-checked").as_int64(), 4);  // root, sub, a.txt, b.txt
  EXPECT_EQ(at(checked, "count-objects-healthy").as_int64(), 3);
  EXPECT_EQ(at(checked, "count-objects-unhealthy").as_int64(), 1);
  const Value::List& unhealthy = at(checked, "list-unhealthy-files").items();
  ASSERT_EQ(unhealthy.size(), 1u);
  EXPECT_EQ(unhealthy[0].items().at(0), Value::list({Value("sub"), Value("b.txt")}));
  EXPECT_EQ(at(unhealthy[0].items().at(1), "storage-index").as_text(), bad_si);
  EXPECT_EQ(at(at(checked, "stats"), "count-directories").as_int64(), 2);
  EXPECT_EQ(at(at(checked, "stats"), "count-literal-files").as_int64(), 1);

  HttpResult page = get("/operations/dc1");
  tests::expect_xhtml(page.body, "deep-check-results");
  EXPECT_NE(page.body.find("sub/b.txt: "), std::string::npos);
  EXPECT_NE(page.body.find("[SI: " + bad_si + "]"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;root&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("runtime: "), std::string::npos);
  // Each object's own page, by its storage index, and none for another one.
  Value one = json(get("/operations/dc1/" + bad_si + "?output=JSON"));
  EXPECT_EQ(at(at(one, "results"), "count-shares-good").as_int64(), 7);
  std::string absent(26, 'a');
  HttpResult missing = get("/operations/dc1/" + absent);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_NE(missing.body.find("No detailed results for SI " + absent), std::string::npos);
  EXPECT_NE(get("/operations/dc1?output=html").body.find(bad_si + "?output=html\""),
            std::string::npos);
  tests::screenshot(g_->url + "operations/dc1", "deep-check-results");

  // With repair.
  ASSERT_EQ(post(base + "?t=start-deep-check&repair=true&ophandle=dr1").status, 302u);
  Value repaired = finished_operation("dr1");
  expect_in_order(
      get("/operations/dr1?output=JSON").body,
      {"finished", "root-storage-index", "count-objects-checked",
       "count-objects-healthy-pre-repair", "count-objects-unhealthy-pre-repair",
       "count-objects-healthy-post-repair", "count-objects-unhealthy-post-repair",
       "count-repairs-attempted", "count-repairs-successful", "count-repairs-unsuccessful",
       "count-corrupt-shares-pre-repair", "count-corrupt-shares-post-repair", "list-corrupt-shares",
       "list-remaining-corrupt-shares", "list-unhealthy-files", "stats"});
  EXPECT_EQ(at(repaired, "count-objects-unhealthy-pre-repair").as_int64(), 1);
  EXPECT_EQ(at(repaired, "count-objects-unhealthy-post-repair").as_int64(), 0);
  EXPECT_EQ(at(repaired, "count-repairs-attempted").as_int64(), 1);
  EXPECT_EQ(at(repaired, "count-repairs-successful").as_int64(), 1);
  HttpResult repair_page = get("/operations/dr1");
  tests::expect_xhtml(repair_page.body, "deep-check-and-repair-results");
  EXPECT_NE(repair_page.body.find("Files/Directories That Had Problems:"), std::string::npos);
  EXPECT_EQ(repair_page.body.find("Still Have Problems"), std::string::npos);
  ASSERT_EQ(post(base + "?t=start-deep-check&ophandle=dc2").status, 302u);
  EXPECT_EQ(at(finished_operation("dc2"), "count-objects-unhealthy").as_int64(), 0);
}

TEST_F(CheckGridTest, MoreInfoShowsOnlyTheCapsTheRequestHolds) {
  HttpResult made = post("/uri?t=mkdir");
  std::string dir = made.body;
  std::string base = "/uri/" + dir;
  std::string ro_dir = get(base + "?t=readonly-uri").body;
  ASSERT_LT(request("PUT", base + "/m.txt?format=SDMF", "mutable contents").status, 300u);
  std::string mutable_rw = get(base + "/m.txt?t=uri").body;
  std::string mutable_ro = get(base + "/m.txt?t=readonly-uri").body;
  std::string file = upload("info");
  std::string dir_file_cap = "URI:SSK:" + dir.substr(std::string("URI:DIR2:").size());

  HttpResult rw = get(base + "?t=info");
  ASSERT_EQ(rw.status, 200u) << rw.body;
  tests::expect_xhtml(rw.body, "info-directory");
  for (const std::string& text :
       {std::string("More Info for directory (SI="), dir, ro_dir, dir_file_cap,
        std::string("/@@named=/raw.txt"), std::string("Run a deep-check operation (EXPENSIVE)"),
        std::string("Check on this object")}) {
    EXPECT_NE(rw.body.find(text), std::string::npos) << text;
  }
  std::regex ophandle("name=\"ophandle\" value=\"([a-z2-7]{26})\"");
  std::set<std::string> handles;
  for (auto it = std::sregex_iterator(rw.body.begin(), rw.body.end(), ophandle);
       it != std::sregex_iterator(); ++it) {
    handles.insert((*it)[1]);
  }
  EXPECT_EQ(handles.size(), 4u);
  tests::screenshot(g_->url + "uri/" + dir + "?t=info", "info-directory");

  HttpResult ro = get("/uri/" + ro_dir + "?t=info");
  ASSERT_EQ(ro.status, 200u) << ro.body;
  EXPECT_EQ(ro.body.find(dir), std::string::npos);
  EXPECT_EQ(ro.body.find(dir_file_cap), std::string::npos);
  EXPECT_EQ(ro.body.find("URI:SSK:"), std::string::npos);
  EXPECT_NE(ro.body.find("URI:SSK-RO:"), std::string::npos);

  HttpResult mutable_page = get(base + "/m.txt?t=info");
  tests::expect_xhtml(mutable_page.body, "info-mutable");
  EXPECT_NE(mutable_page.body.find("mutable file (sdmf)"), std::string::npos);
  EXPECT_NE(mutable_page.body.find("Replace Contents"), std::string::npos);
  EXPECT_NE(mutable_page.body.find(mutable_rw), std::string::npos);
  HttpResult mutable_ro_page = get("/uri/" + mutable_ro + "?t=info");
  EXPECT_EQ(mutable_ro_page.body.find("Replace Contents"), std::string::npos);
  EXPECT_EQ(mutable_ro_page.body.find(mutable_rw), std::string::npos);
  EXPECT_NE(mutable_ro_page.body.find(mutable_ro), std::string::npos);

  HttpResult immutable = get("/uri/" + file + "?t=info");
  tests::expect_xhtml(immutable.body, "info-file");
  EXPECT_NE(immutable.body.find("More Info for immutable file (SI="), std::string::npos);
  EXPECT_NE(immutable.body.find("<span>2004</span>"), std::string::npos);  // the size
  EXPECT_EQ(immutable.body.find("Run a deep-check"), std::string::npos);

  std::string lit = request("PUT", "/uri", "tiny").body;
  HttpResult literal = get("/uri/" + lit + "?t=info");
  EXPECT_NE(literal.body.find("<title>More Info for immutable LIT file</title>"),
            std::string::npos);
  EXPECT_NE(literal.body.find("None"), std::string::npos);
  EXPECT_EQ(literal.body.find("Check on this object"), std::string::npos);

  HttpResult unknown = get("/uri/URI:NEW-KIND:abc?t=info");
  EXPECT_EQ(unknown.status, 200u) << unknown.body;
  EXPECT_NE(unknown.body.find("More Info for unknown"), std::string::npos);

  // A mutable file that cannot be recovered still has a page, with an
  // unknown size.
  std::string lost = request("PUT", "/uri?format=SDMF", "soon lost").body;
  delete_shares(storage_index_of(lost), 8);
  HttpResult lost_page = get("/uri/" + lost + "?t=info");
  EXPECT_EQ(lost_page.status, 200u) << lost_page.body;
  EXPECT_NE(lost_page.body.find("<span>?</span>"), std::string::npos) << lost_page.body;
}

}  // namespace
}  // namespace merva::web
