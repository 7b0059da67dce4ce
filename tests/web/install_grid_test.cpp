// The installed node program: `cmake --install` of the "node" component
// into a fresh folder, whose `merva` then runs a client node (`merva run`)
// on a loopback grid. It carries its pages itself: every page and static
// file is served (the static files byte for byte, compared with the
// tree's), though nothing of the source tree is installed or looked up;
// and each HTML page, loaded in headless Chromium,
// gives the element tree its XML reading gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/web/request.hpp"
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

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a wrong path shows up as a mismatch with the served body.
std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The install and the running node are made once and shared by the tests through static members,
// so what one test uploads stays on the grid for the next.
class InstalledNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Page files are later written here through std::ofstream, which does not create folders.
    std::filesystem::create_directories(ARTIFACT_DIR);
    prefix_ = new tests::TempDir;
    // `text` holds the installer's stdout and stderr together, and `status` is -1 if it did not
    // exit normally.
    auto [status, text] = tests::run_program({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix",
                                              prefix_->path(), "--component", "node"});
    ASSERT_EQ(status, 0) << text;
    program_ = (std::filesystem::path(prefix_->path()) / "bin" / "merva").string();
    ASSERT_TRUE(std::filesystem::exists(program_)) << text;
    // With one share needed and one made, a single storage server is enough for the uploads below.
    g_ = new tests::ClientGrid(
        program_, 1,
        {"--nickname=installed", "--shares-needed=1", "--shares-happy=1", "--shares-total=1"});
    g_->wait_for_servers(1);
  }
  static void TearDownTestSuite() {
    // The grid goes before the folder, since its node runs the program installed there.
    delete g_;
    delete prefix_;
  }

  static tests::TempDir* prefix_;
  static std::string program_;
  static tests::ClientGrid* g_;
};

tests::TempDir* InstalledNodeTest::prefix_ = nullptr;
std::string InstalledNodeTest::program_;
tests::ClientGrid* InstalledNodeTest::g_ = nullptr;

TEST_F(InstalledNodeTest, ServesEveryStaticFileAsInTheTree) {
  for (const char* path : {"css/new-merva.css", "merva.css", "icon.png", "img/connected-yes.png",
                           "img/connected-no.svg", "img/connected-not-configured.png"}) {
    // The listed paths have no leading slash, so each serves both as URL and as tree path:
    // "merva.css" is fetched as "/merva.css" and compared with node/web/static/merva.css.
    HttpResult got = http_get(g_->port, std::string("/") + path);
    EXPECT_EQ(got.status, 200u) << path;
    EXPECT_EQ(got.body, file_contents(std::string(SOURCE_DIR) + "/node/web/static/" + path))
        << path;
  }
  EXPECT_EQ(http_get(g_->port, "/css/nosuch.css").status, 404u);
  // "%2E%2E" decodes to "..", and /merva.css does exist, so a 404 here means the step up out of
  // img/ was not followed.
  EXPECT_EQ(http_get(g_->port, "/img/%2E%2E/merva.css").status, 404u);
}

TEST_F(InstalledNodeTest, ServesEveryPageAndHtmlReadsItAsXmlDoes) {
  HttpResult made = http_fetch(g_->port, {"POST", "/uri?t=mkdir", {}, {}, false});
  ASSERT_EQ(made.status, 200u) << made.body;
  // The reply's body is the new directory's cap, quoted so that it fits in one path segment of the
  // targets below.
  std::string dir = url_quote(made.body, "");
  HttpResult file =
      http_fetch(g_->port, {"PUT", "/uri/" + dir + "/notes.txt", {}, std::string(300, 'n'), false});
  ASSERT_EQ(file.status, 201u) << file.body;
  std::string filecap = url_quote(file.body, "");
  HttpResult empty =
      http_fetch(g_->port, {"POST", "/uri/" + dir + "?t=mkdir&name=empty", {}, {}, false});
  ASSERT_EQ(empty.status, 200u) << empty.body;
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"welcome", "/"},
      {"status", "/status"},
      {"statistics", "/statistics"},
      {"helper", "/helper_status"},
      {"storage", "/storage"},
      {"directory", "/uri/" + dir + "/"},
      {"empty-directory", "/uri/" + dir + "/empty/"},
      {"directory-info", "/uri/" + dir + "?t=info"},
      {"rename-form", "/uri/" + dir + "?t=rename-form&name=notes.txt"},
      {"file-info", "/uri/" + filecap + "?t=info"},
      {"missing", "/uri/" + dir + "/missing"},
  };
  for (const auto& [name, target] : pages) {
    HttpResult page = http_get(g_->port, target);
    EXPECT_EQ(page.status, name == "missing" ? 404u : 200u) << name << ": " << page.body;
    // A prefix match, so parameters such as a charset may follow; a missing header reads as "" and
    // fails.
    EXPECT_EQ(page.header("content-type").rfind("text/html", 0), 0u) << name;
    // Written before the tree comparison, so a page that fails it can still be looked at.
    std::ofstream(std::string(ARTIFACT_DIR) + "/installed-" + name + ".html") << page.body;
    // Chromium requests the page anew, so both answers must have the same elements. Without
    // Chromium only this call is skipped, and the loop goes on checking status and type.
    tests::expect_same_tree_as_html(g_->url + target.substr(1), page.body, name);
  }
  // This page answers a POST, which Chromium cannot repeat from a URL alone, so it is only checked
  // as well-formed XML. In the body "--b" opens the part and "--b--" ends the form.
  HttpResult results =
      http_fetch(g_->port, {"POST",
                            "/uri?t=upload",
                            {{"Content-Type", "multipart/form-data; boundary=b"}},
                            "--b\r\nContent-Disposition: form-data; name=\"file\"; "
                            "filename=\"r\"\r\n\r\n" +
                                std::string(300, 'r') + "\r\n--b--\r\n",
                            false});
  EXPECT_EQ(results.status, 200u) << results.body;
  EXPECT_NE(results.body.find("done!"), std::string::npos) << results.body;
  tests::expect_xhtml(results.body, "installed-upload-results");
}

}  // namespace
}  // namespace merva::web
