// The directory and file handlers of a real client node (`merva run`) on a
// loopback grid of real processes, driven over HTTP as the desktop app and
// the command line drive them: the root directory and the synced folder,
// nested uploads, listings as JSON, unlinking, linking caps with the
// replace policies, set_children, renames and moves, mutable files updated
// in place, names that may not be created, the streamed manifest, a
// manifest under an operation handle, and the HTML listing, which parses as
// XHTML, loads in headless Chromium and links only to pages of the gateway.
#include <gtest/gtest.h>

#include <boost/url.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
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

// Drives one client node over HTTP and checks its answers, then reads the state back through the
// same gateway. The node and its three storage servers start once for the suite and are shared
// through g_, so a test must not rely on a fresh node. Each test begins with mkdir, whose unlinked
// directory keeps its children apart from those of other tests; its cap starts the paths the test
// then uses. Operation handles live outside the directories, under /operations/, so their names
// must not clash between tests. The request helpers read the port from g_ and work only after the
// suite's setup.
class DirectoryGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(ARTIFACT_DIR);
    // g_ is set only once the constructor has returned. If that throws, it stays null, which the
    // teardown allows for; if the wait below throws, the teardown still has a client whose output
    // it can print.
    g_ = new tests::ClientGrid(MERVA_PROGRAM, 3,
                               {"--nickname=directory-client", "--shares-needed=2",
                                "--shares-happy=3", "--shares-total=3"});
    // With --shares-happy=3 and three storage nodes, uploads count on every server, so a test that
    // started earlier could fail for want of one.
    g_->wait_for_servers(3);
  }
  static void TearDownTestSuite() {
    // The output has to be read before the delete, which removes the node directory along with the
    // grid. The count covers the whole test program, so a failure in another suite prints it too.
    if (g_ && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::cerr << g_->client_output();
    }
    delete g_;
  }

  static HttpResult request(const std::string& method, const std::string& target,
                            std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_fetch(g_->port, {method, target, std::move(headers), std::move(body), false});
  }
  static HttpResult get(const std::string& target) { return request("GET", target); }

  // A new mutable directory, unlinked.
  static std::string mkdir() {
    HttpResult made = request("POST", "/uri?t=mkdir");
    // A function that returns a value cannot use ASSERT, so after a failure the test goes on with
    // an error text in place of the cap.
    EXPECT_EQ(made.status, 200u) << made.body;
    EXPECT_EQ(made.body.rfind("URI:DIR2", 0), 0u) << made.body;
    return made.body;
  }

  static Value json_of(const std::string& target) {
    HttpResult r = get(target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    return util::jsonbytes::loads(r.body);
  }
  // A node's JSON is a pair of type and properties, and a directory's properties hold its children
  // keyed by name. The result refers into the listing, so pass a named Value that outlives it, not
  // a temporary.
  static const Value& children_of(const Value& listing) {
    return listing.items().at(1).at(Value("children"));
  }
  // Builds a body with a single part and the fixed boundary "b", which the caller must repeat in
  // its Content-Type header. Name and filename go in unescaped, so they may hold no quotes or line
  // breaks.
  static std::string form(const std::string& name, const std::string& filename,
                          const std::string& contents) {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\n\r\n" + contents + "\r\n--b--\r\n";
  }

  static tests::ClientGrid* g_;
};

tests::ClientGrid* DirectoryGridTest::g_ = nullptr;

TEST_F(DirectoryGridTest, TheDesktopAppsRequests) {
  std::string root = mkdir();
  std::string folder = "/uri/" + root + "/Merva%20Sync";
  // The cap plus a child name addresses the folder to be made; the name's space travels as %20 and
  // comes back decoded in the listing.
  EXPECT_EQ(request("POST", folder + "?t=mkdir&replace=true").status, 200u);
  Value empty = json_of(folder + "?t=json");
  EXPECT_EQ(empty.items().at(0).as_text(), "dirnode");
  EXPECT_TRUE(children_of(empty).as_map().empty());

  // A nested upload makes the directories on the way; the second PUT replaces.
  std::string file = folder + "/docs/2024/notes%20%C3%A9.txt";
  HttpResult first = request("PUT", file, "first version of the notes, long enough for CHK....");
  EXPECT_EQ(first.status, 201u) << first.body;
  // The status tells a new link (201) from a replaced one (200). Six bytes are short enough to be
  // kept in the cap itself, hence the LIT cap, while the first version was made long enough to
  // avoid that.
  HttpResult second = request("PUT", file, "second");
  EXPECT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.body.rfind("URI:LIT:", 0), 0u);
  EXPECT_EQ(get(file).body, "second");
  // The refused write must leave "second" in place, which the size of 6 below confirms.
  EXPECT_EQ(request("PUT", file + "?replace=false", "third").status, 409u);

  Value listing = json_of(folder + "/docs/2024?t=json");
  const Value& entry = children_of(listing).at(Value("notes \u00e9.txt"));
  EXPECT_EQ(entry.items().at(0).as_text(), "filenode");
  const Value& props = entry.items().at(1);
  // The format reads CHK although the cap is a LIT one, so it does not tell whether the contents
  // lie on the storage servers.
  EXPECT_EQ(props.at(Value("format")).as_text(), "CHK");
  EXPECT_EQ(props.at(Value("size")).as_int64(), 6);
  const Value& merva = props.at(Value("metadata")).at(Value("merva"));
  EXPECT_TRUE(merva.contains(Value("linkcrtime")));
  EXPECT_TRUE(merva.contains(Value("linkmotime")));
  // The raw text carries the name's letter as an escape.
  EXPECT_NE(get(folder + "/docs/2024?t=json").body.find("notes \\u00e9.txt"), std::string::npos);

  // The share link dialog reads both caps of an item.
  Value item = json_of(file + "?t=json");
  EXPECT_TRUE(item.items().at(1).contains(Value("ro_uri")));
  EXPECT_TRUE(item.items().at(1).contains(Value("metadata")));

  EXPECT_EQ(request("DELETE", file).status, 200u);
  EXPECT_EQ(get(file).status, 404u);
  // Deleting is not idempotent: a name that is already gone answers 404.
  EXPECT_EQ(request("DELETE", file).status, 404u);
  // A received cap is confirmed by its JSON.
  Value confirmed = json_of("/uri/" + root + "?t=json");
  EXPECT_TRUE(children_of(confirmed).contains(Value("Merva Sync")));
}

TEST_F(DirectoryGridTest, LinkingCapsUnderTheReplacePolicies) {
  std::string dir = mkdir();
  std::string base = "/uri/" + dir;
  std::string sub = request("POST", base + "?t=mkdir&name=sub").body;
  std::string file_cap = request("PUT", base + "/f.txt", "file").body;
  // Uploaded without a directory, so the cap is linked nowhere until the cases below link it.
  std::string other = request("PUT", "/uri", "another file").body;
  struct Case {
    const char* name;
    const char* query;
    unsigned status;
  };
  // The order matters, as each case works on what the earlier ones left. only-files lets the cap
  // take the place of the file f.txt but not of the directory sub; sub gives way only in the last
  // case, with replace=true.
  const Case cases[] = {
      {"new", "?t=uri&replace=only-files", 200}, {"f.txt", "?t=uri&replace=only-files", 200},
      {"sub", "?t=uri&replace=only-files", 409}, {"f.txt", "?t=uri&replace=false", 409},
      {"sub", "?t=uri&replace=true", 200},
  };
  for (const Case& c : cases) {
    HttpResult r = request("PUT", base + "/" + c.name + c.query, other);
    EXPECT_EQ(r.status, c.status) << c.name << c.query << ": " << r.body;
    // On success the answer is the cap that was linked; a refusal carries an error text instead.
    if (c.status == 200) {
      EXPECT_EQ(r.body, other);
    }
  }
  // A file body onto a directory is refused whatever replace says.
  std::string again = request("POST", base + "?t=mkdir&name=sub2").body;
  EXPECT_EQ(request("PUT", base + "/sub2?replace=true", "data").status, 400u);
  // mkdir on a directory that exists returns its cap unchanged instead of making a new one.
  EXPECT_EQ(request("PUT", base + "/sub2?t=mkdir", "").body, again);

  // set_children links several children in one update.
  std::string body = "{\"a\": [\"filenode\", {\"ro_uri\": \"" + file_cap +
                     "\"}], \"b\": [\"dirnode\", {\"rw_uri\": \"" + sub + "\"}]}";
  // Both caps lost their names in the cases above, but a cap works without a link, so they can be
  // linked again as "a" and "b".
  HttpResult set = request("POST", base + "?t=set_children", body);
  EXPECT_EQ(set.body, "Okay so I did it.");
  Value listing = json_of(base + "?t=json");
  EXPECT_EQ(children_of(listing).at(Value("a")).items().at(0).as_text(), "filenode");
  EXPECT_EQ(children_of(listing).at(Value("b")).items().at(0).as_text(), "dirnode");
}

TEST_F(DirectoryGridTest, RenamesAndMoves) {
  std::string dir = mkdir();
  std::string base = "/uri/" + dir;
  std::string target = request("POST", base + "?t=mkdir&name=target").body;
  request("PUT", base + "/a.txt", "aaa");
  // With no to_dir the file stays in its directory and only the name changes.
  EXPECT_EQ(request("POST", base + "?t=rename&from_name=a.txt&to_name=b.txt").body, "thing moved");
  EXPECT_EQ(get(base + "/b.txt").body, "aaa");
  EXPECT_EQ(get(base + "/a.txt").status, 404u);
  // Onto itself: nothing changes.
  EXPECT_EQ(request("POST", base + "?t=relink&from_name=b.txt&to_dir=" + dir).body, "thing moved");
  EXPECT_EQ(get(base + "/b.txt").body, "aaa");
  // Into another directory, by its cap and a path below it.
  request("POST", "/uri/" + target + "?t=mkdir&name=inner");
  // to_dir may be a cap followed by a path, here the target's cap and "/inner". The checks after
  // it cover both halves of a move: the file is at the new place and gone from the old one.
  EXPECT_EQ(
      request("POST", base + "?t=relink&from_name=b.txt&to_name=c.txt&to_dir=" + target + "/inner")
          .body,
      "thing moved");
  EXPECT_EQ(get("/uri/" + target + "/inner/c.txt").body, "aaa");
  EXPECT_EQ(get(base + "/b.txt").status, 404u);
  // A directory into itself or below itself, along a path through it.
  request("POST", "/uri/" + target + "/inner?t=mkdir&name=deeper");
  // Either destination would make inner its own descendant and cut it off from target. The first
  // is the directory being moved, the second lies one level below it.
  for (const std::string& to : {target + "/inner", target + "/inner/deeper"}) {
    HttpResult r = request("POST", "/uri/" + target + "?t=relink&from_name=inner&to_dir=" + to);
    EXPECT_NE(r.status, 200u) << to;
    EXPECT_NE(r.body.find("into itself or its own subdirectory"), std::string::npos) << r.body;
  }
  // The refused moves must not have unlinked inner first, or the file would no longer be found by
  // this path.
  EXPECT_EQ(get("/uri/" + target + "/inner/c.txt").body, "aaa");
  // rename does not take to_dir; that needs relink. The name x does not exist either, so the 400
  // in place of a 404 shows that the arguments are checked before the lookup.
  EXPECT_EQ(request("POST", base + "?t=rename&from_name=x&to_dir=" + target).status, 400u);
  EXPECT_EQ(request("POST", base + "?t=relink&from_name=nosuch&to_name=y").status, 404u);
}

TEST_F(DirectoryGridTest, NewChildrenMustHaveGoodNames) {
  std::string dir = mkdir();
  std::string base = "/uri/" + dir;
  std::string cap = request("PUT", "/uri", "some file").body;
  // The names reach the gateway by three routes: as the last path segment, as a directory to be
  // made on the way to z.txt, and as the name argument. %2F is decoded within one segment, so it
  // gives a name containing a slash rather than a deeper path.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"PUT", base + "/a%2Fb"},
      {"PUT", base + "/.."},
      {"PUT", base + "/x%00y/z.txt"},
      {"POST", base + "?t=mkdir&name=."},
      {"POST", base + "?t=mkdir&name=.."},
      {"POST", base + "?t=uri&name=..&uri=" + cap},
      {"POST", base + "?t=uri&name=a%2Fb&uri=" + cap},
  };
  for (const auto& [method, target] : refused) {
    HttpResult r = request(method, target, cap);
    EXPECT_EQ(r.status, 400u) << method << " " << target << ": " << r.body;
  }
  // A source that exists, so that the relink below can fail only because of its new name.
  request("PUT", base + "/ok.txt", "ok");
  EXPECT_EQ(request("POST", base + "?t=relink&from_name=ok.txt&to_name=..").status, 400u);
  // The same rule has to hold for names that come in a JSON body instead of the URL.
  std::string children = "{\"..\": [\"filenode\", {\"ro_uri\": \"" + cap + "\"}]}";
  EXPECT_EQ(request("POST", base + "?t=set_children", children).status, 400u);
  // The name kids is fine, but one bad child refuses the request as a whole.
  EXPECT_EQ(request("POST", base + "?t=mkdir-with-children&name=kids", children).status, 400u);
  // Nothing of it was linked.
  Value listing = json_of(base + "?t=json");
  // The one child is ok.txt; kids was not created either, nor the directory before z.txt.
  EXPECT_EQ(children_of(listing).as_map().size(), 1u);
}

TEST_F(DirectoryGridTest, MutableFilesAreUpdatedInPlace) {
  std::string dir = mkdir();
  std::string file = "/uri/" + dir + "/m.txt";
  HttpResult made = request("PUT", file + "?format=MDMF", "0123456789");
  // The cap in this answer is used to the end of the test, so nothing after a failure here would
  // mean anything.
  ASSERT_EQ(made.status, 201u) << made.body;
  EXPECT_EQ(made.body.rfind("URI:MDMF:", 0), 0u);
  // Three bytes are overwritten from index 5: "01234", then "ABC" for "567", then "89". The length
  // stays 10, and the cap must not change, since links to it exist.
  HttpResult updated = request("PUT", file + "?offset=5", "ABC");
  EXPECT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(updated.body, made.body);
  EXPECT_EQ(get(file).body, "01234ABC89");
  EXPECT_EQ(request("PUT", file + "?offset=-1", "x").status, 400u);
  EXPECT_EQ(request("PUT", file, "whole new").status, 200u);
  // Read by the cap of the first upload: a PUT without an offset replaces the contents but keeps
  // the file, and its MDMF format although the request named none.
  EXPECT_EQ(get("/uri/" + made.body).body, "whole new");
  Value json = json_of(file + "?t=json");
  EXPECT_EQ(json.items().at(1).at(Value("format")).as_text(), "MDMF");
  // The length of "whole new", so nothing of the ten earlier bytes is left behind it.
  EXPECT_EQ(json.items().at(1).at(Value("size")).as_int64(), 9);
  std::string ro = get(file + "?t=readonly-uri").body;
  EXPECT_EQ(ro.rfind("URI:MDMF-RO:", 0), 0u);
  // The read-only cap reads the same file but gives no right to write, so the upload is refused.
  EXPECT_EQ(request("PUT", "/uri/" + ro, "no").status, 400u);
  // An unlinked SDMF file, and an immutable one that refuses an offset.
  HttpResult sdmf = request("PUT", "/uri?format=SDMF", "sdmf contents");
  EXPECT_EQ(sdmf.body.rfind("URI:SSK:", 0), 0u) << sdmf.body;
  EXPECT_EQ(get("/uri/" + sdmf.body).body, "sdmf contents");
  request("PUT", "/uri/" + dir + "/i.txt", "immutable");
  EXPECT_EQ(request("PUT", "/uri/" + dir + "/i.txt?offset=1", "x").status, 400u);
  // An empty file answers a range with the whole (empty) file.
  request("PUT", "/uri/" + dir + "/empty", "");
  // Calls http_get directly because the fixture's get takes no headers.
  HttpResult ranged = http_get(g_->port, "/uri/" + dir + "/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(ranged.status, 200u);
  EXPECT_TRUE(ranged.body.empty());
}

TEST_F(DirectoryGridTest, TheStreamedManifestHasALinePerNodeAndTheStats) {
  std::string dir = mkdir();
  std::string base = "/uri/" + dir;
  request("PUT", base + "/a.txt", "a");
  // The missing directory sub is made on the way. The two sizes differ on purpose: one byte fits
  // into a cap, 200 bytes do not, and the statistics below tell them apart.
  request("PUT", base + "/sub/b.txt", std::string(200, 'b'));
  HttpResult r = request("POST", base + "?t=stream-manifest");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The status goes out before a streamed body has ended, so 200 alone does not show that all of
  // it arrived.
  EXPECT_TRUE(r.complete);
  std::vector<Value> lines;
  std::size_t pos = 0;
  while (pos < r.body.size()) {
    std::size_t end = r.body.find('\n', pos);
    // Every line has to end in a newline, the last one included. The assertion also keeps the loop
    // finite: npos + 1 wraps to 0 and would start again at the beginning.
    ASSERT_NE(end, std::string::npos) << r.body;
    lines.push_back(util::jsonbytes::loads(r.body.substr(pos, end - pos)));
    pos = end + 1;
  }
  // Two directories, two files and the closing statistics.
  ASSERT_EQ(lines.size(), 5u) << r.body;
  // Joins the names with a slash before each; the root has an empty path and gives an empty text.
  auto path_of = [](const Value& line) {
    std::string text;
    for (const Value& name : line.at(Value("path")).items()) text += "/" + name.as_text();
    return text;
  };
  // The order is part of the check: a directory comes before what lies below it, and the
  // statistics come last.
  EXPECT_EQ(path_of(lines[0]), "");
  EXPECT_EQ(lines[0].at(Value("type")).as_text(), "directory");
  EXPECT_EQ(lines[0].at(Value("cap")).as_text(), dir);
  EXPECT_EQ(path_of(lines[1]), "/a.txt");
  EXPECT_EQ(path_of(lines[2]), "/sub");
  EXPECT_EQ(path_of(lines[3]), "/sub/b.txt");
  EXPECT_EQ(lines[3].at(Value("type")).as_text(), "file");
  EXPECT_EQ(lines[4].at(Value("type")).as_text(), "stats");
  const Value& stats = lines[4].at(Value("stats"));
  EXPECT_EQ(stats.at(Value("count-directories")).as_int64(), 2);
  EXPECT_EQ(stats.at(Value("count-files")).as_int64(), 2);
  // Not 201: the one-byte a.txt is counted as a file, but its size is left out because its
  // contents are in the cap.
  EXPECT_EQ(stats.at(Value("size-immutable-files")).as_int64(), 200);
}

TEST_F(DirectoryGridTest, AManifestUnderAnOperationHandle) {
  std::string dir = mkdir();
  std::string base = "/uri/" + dir;
  // Long enough not to be kept in the cap, so the file has a storage index of its own to be listed
  // below.
  request("PUT", base + "/a.txt", std::string(100, 'a'));
  // The walk goes on after the answer, so without a handle its result could not be fetched, and
  // the request is refused.
  EXPECT_EQ(request("POST", base + "?t=start-manifest").status, 400u);
  HttpResult started = request("POST", base + "?t=start-manifest&ophandle=m1&output=JSON");
  ASSERT_EQ(started.status, 302u) << started.body;
  // The redirect leads to the handle's status page and carries the output argument along. The
  // node's URL already ends in a slash.
  EXPECT_EQ(started.header("location"), g_->url + "operations/m1?output=JSON");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Value status;
  // Polls until the walk has finished. The deadline is checked after the break, so a result that
  // arrives late still counts.
  for (;;) {
    status = json_of("/operations/m1?output=JSON");
    if (status.at(Value("finished")).as_bool()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Asked for only now that the walk is done: this answer still holds the results, and the handle
  // is gone afterwards, as the 404 below shows. The two entries are the directory and a.txt.
  Value last = json_of("/operations/m1?output=JSON&release-after-complete=true");
  EXPECT_EQ(last.at(Value("manifest")).items().size(), 2u);
  EXPECT_EQ(last.at(Value("storage-index")).items().size(), 2u);
  EXPECT_EQ(get("/operations/m1?output=JSON").status, 404u);
  // Deep size and statistics under handles of their own.
  request("POST", base + "?t=start-deep-size&ophandle=s1");
  until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string size;
  // The text form is searched instead of parsed. An error answer lacks the phrase as well, so it
  // is polled again until the deadline ends the test.
  while ((size = get("/operations/s1?output=text").body).find("finished: yes") ==
         std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(size.find("size: "), std::string::npos) << size;
}

TEST_F(DirectoryGridTest, TheListingPageLinksOnlyToPagesOfTheGateway) {
  std::string dir = mkdir();
  std::string base = "/uri/" + dir;
  request("PUT", base + "/a%20file.txt", std::string(100, 'a'));
  request("PUT", base + "/m.txt?format=SDMF", "mutable");
  request("POST", base + "?t=mkdir&name=sub");
  // Has to name the page fetched below exactly, trailing slash included, because relative links
  // resolve against it.
  std::string page_url = g_->url + "uri/" + dir + "/";
  HttpResult page = get(base + "/");
  ASSERT_EQ(page.status, 200u) << page.body;
  tests::expect_xhtml(page.body, "directory");
  EXPECT_NE(page.body.find("(modifiable)"), std::string::npos);
  EXPECT_NE(page.body.find(">a file.txt</a>"), std::string::npos);

  // A view that owns no text, so page_url must stay alive and unchanged while it is in use. The
  // regex iterators likewise refer to page.body and href.
  boost::urls::url_view base_url(page_url);
  // Takes form targets as well as links; the second group is the address between the quotes.
  std::regex href("(href|action)=\"([^\"]*)\"");
  std::size_t links = 0;
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), href);
       it != std::sregex_iterator(); ++it) {
    std::string ref = (*it)[2];
    boost::urls::url resolved;
    ASSERT_TRUE(boost::urls::resolve(base_url, boost::urls::url_view(ref), resolved)) << ref;
    // An absolute link to another host or port would fail here, before anything is requested from
    // it.
    EXPECT_EQ(resolved.encoded_host_and_port(), base_url.encoded_host_and_port()) << ref;
    std::string target = std::string(resolved.encoded_target());
    // Links climb one ".." per path segment, so from a page that ends in "/"
    // they climb past the root, where a browser stays (Boost.URL keeps them).
    while (target.rfind("/..", 0) == 0) target.erase(0, 3);
    // Stripping can leave nothing or only a query: "/../.." becomes "/", and "/..?t=info" becomes
    // "/?t=info".
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    // Form targets are followed by GET too, so they must answer that method as well. Redirects
    // pass, being below 400.
    HttpResult followed = get(target);
    // Every link answers, the more-info pages included.
    EXPECT_LT(followed.status, 400u) << ref << " -> " << target << ": " << followed.status;
    if (target.find("t=info") != std::string::npos) {
      EXPECT_NE(followed.body.find("More Info for "), std::string::npos) << target;
    }
    ++links;
  }
  // Without a lower bound, a page in which the expression found no links would pass the loop
  // unchecked.
  EXPECT_GE(links, 10u);
  // The read-only view: no forms, no write caps in its JSON.
  std::string ro = get(base + "?t=readonly-uri").body;
  HttpResult ro_page = get("/uri/" + ro + "/");
  EXPECT_NE(ro_page.body.find("No upload forms: directory is read-only"), std::string::npos);
  // The whole text is searched, so this covers the children's entries as well as the directory's
  // own.
  EXPECT_EQ(get("/uri/" + ro + "?t=json").body.find("rw_uri"), std::string::npos);
  tests::screenshot(page_url, "directory");
}

TEST_F(DirectoryGridTest, PathWalkErrors) {
  std::string dir = mkdir();
  std::string base = "/uri/" + dir;
  request("PUT", base + "/f", "a file");
  // A path that runs through a file cannot be walked. The PUT, which would have to make a
  // directory there, reports a conflict (409), the GET a bad request (400).
  HttpResult in_the_way = request("PUT", base + "/f/x.txt", "x");
  EXPECT_EQ(in_the_way.status, 409u);
  EXPECT_NE(in_the_way.body.find("a file was in the way"), std::string::npos);
  EXPECT_EQ(get(base + "/f/x.txt").status, 400u);
  // An empty segment in the middle of a path is refused, unlike the trailing slash accepted below.
  EXPECT_EQ(get(base + "//f").status, 400u);
  EXPECT_EQ(get(base + "/missing").status, 404u);
  // A trailing slash names the directory itself (its page's relative links
  // just climb one more level).
  EXPECT_EQ(get(base + "/?t=json").body, get(base + "?t=json").body);
  EXPECT_EQ(request("POST", base + "?t=bogus").status, 400u);
  EXPECT_EQ(get(base + "?t=bogus").status, 400u);
  // The name f belongs to a file. only-files lets a linked cap replace a file, but here it does
  // not get mkdir past it.
  EXPECT_EQ(request("POST", base + "?t=mkdir&name=f&replace=only-files").status, 400u);
  // A form upload into a directory, under the name of the form's file.
  HttpResult uploaded =
      request("POST", base + "?t=upload&when_done=.", form("file", "up.txt", "uploaded"),
              {{"Content-Type", "multipart/form-data; boundary=b"}});
  // when_done turns the success answer into a redirect. No name argument is given, so the child
  // takes the filename in the form, and the boundary matches the one form() writes.
  EXPECT_EQ(uploaded.status, 302u) << uploaded.body;
  EXPECT_EQ(get(base + "/up.txt").body, "uploaded");
  // A string that is no known cap is described as "unknown" with no properties. The raw text is
  // compared, so indentation and the final newline count too.
  EXPECT_EQ(get("/uri/nonsense?t=json").body, "[\n \"unknown\",\n {}\n]\n");
}

}  // namespace
}  // namespace merva::web
