// The reports of check, deep-check, manifest and stats from given answers,
// and the stream commands against a canned gateway: progress counts, the
// switch to the error report at an "ERROR:" line, malformed lines.
#include "node/cli/check.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "node/cli/manifest.hpp"
#include "node/util/jsonbytes.hpp"
#include "tests/cli/canned_http_server.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

Value json(std::string_view text) { return util::jsonbytes::loads(text); }

std::string report(std::string_view result, bool repair) {
  std::ostringstream out;
  cli::write_check_report(json(result), repair, out);
  return out.str();
}

// An empty storage index is reported as Healthy (LIT) by a check, but as plain healthy in a repair
// report. In the last case the share lines come from pre-repair-results, one good share with an
// encoding of 2-of-3. One answer is quoted with the delimiter J because its text holds a closing
// parenthesis followed by a quotation mark, which would end a plain raw string.
TEST(CheckReport, Texts) {
  struct Case {
    const char* result;
    bool repair;
    const char* text;
  } cases[] = {
      {R"({"storage-index": "", "results": {"healthy": true}})", false,
       "Summary: Healthy (LIT)\n storage index: \n"},
      {R"({"storage-index": "", "repair-attempted": false})", true,
       "Summary: healthy\n storage index: \n"},
      {R"J({"summary": "Not Healthy: 2 shares (enc 2-of-3)", "storage-index": "abc",
          "results": {"healthy": false, "count-shares-good": 2, "count-shares-needed": 2,
                      "count-shares-expected": 3, "count-wrong-shares": 0,
                      "list-corrupt-shares": [["v0-srv", "abc", 1]]}})J",
       false,
       "Summary: Not Healthy: 2 shares (enc 2-of-3)\n storage index: abc\n"
       " good-shares: 2 (encoding is 2-of-3)\n wrong-shares: 0\n corrupt shares:\n"
       "  server v0-srv, SI abc, shnum 1\n"},
      // Without all four counts no share lines; a hostile server name is
      // escaped.
      {R"({"summary": "Healthy", "storage-index": "abc",
          "results": {"healthy": true, "count-shares-good": 3,
                      "list-corrupt-shares": [["evil\u001b[0m", "abc", 0]]}})",
       false,
       "Summary: Healthy\n storage index: abc\n corrupt shares:\n"
       "  server \"evil\\x1b[0m\", SI abc, shnum 0\n"},
      {R"({"storage-index": "abc", "repair-attempted": true, "repair-successful": true,
          "pre-repair-results": {"results": {"healthy": false, "count-shares-good": 1,
              "count-shares-needed": 2, "count-shares-expected": 3, "count-wrong-shares": 0}},
          "post-repair-results": {"results": {"healthy": true}}})",
       true,
       "Summary: not healthy\n storage index: abc\n good-shares: 1 (encoding is 2-of-3)\n"
       " wrong-shares: 0\n repair successful\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.result, c.repair), c.text) << c.result;
}

// A size above 1000 gets its abbreviated forms in brackets, so 1001 has them and 1000 does not. A
// histogram line shows the upper limit of its bucket, such as 316 for 101-316. The dots stand
// where buckets do not adjoin, here after 10 and before 101, and the key named ignored is left
// out.
TEST(StatsReport, CountsSizesAndHistogram) {
  std::ostringstream out;
  cli::write_stats(json(R"({"count-files": 3, "count-directories": 1, "size-literal-files": 1000,
      "size-immutable-files": 1001, "largest-immutable-file": 316, "ignored": 5,
      "size-files-histogram": [[1, 3, 1], [4, 10, 12], [101, 316, 2]]})"),
                   out);
  EXPECT_EQ(out.str(),
            "Counts and Total Sizes:\n"
            "           count-files: 3\n"
            "     count-directories: 1\n"
            "  size-immutable-files: 1001    (1001 B, 1001 B)\n"
            "    size-literal-files: 1000\n"
            "largest-immutable-file: 316\n"
            "Size Histogram:\n"
            "  1-3   : 1     (3 B, 3 B)\n"
            "  4-10  : 12    (10 B, 10 B)\n"
            "  ...\n"
            "101-316 : 2     (316 B, 316 B)\n");
}

const std::string DIRCAP =
    "URI:DIR2:ovjy4yhylqlfoqg2vcze36dhde:4d4voqcabvgs6d4a3ci6pgffvtijjlygeffqu7ni5rsefazaqsyq";

// The length is taken from the body, so a stream that stops in mid-line still arrives as a
// complete HTTP answer.
std::string reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class StreamCommandTest : public ::testing::Test {
 protected:
  CliResult command(const std::string& body, std::vector<std::string> args) {
    // Each command gets a new server, so requests().at(0) is the request of the latest command.
    server_ = std::make_unique<CannedHttpServer>(reply(body));
    args.insert(args.begin(), {"--node-directory", dir_.path()});
    // By now the list starts with two inserted words and the command's name, so index 3 is just
    // after the name: deep-check -v becomes --node-directory DIR deep-check --node-url URL
    // --dir-cap CAP -v.
    args.insert(args.begin() + 3, {"--node-url", server_->url(), "--dir-cap", DIRCAP});
    return run_cli(args);
  }
  TempDir dir_;
  std::unique_ptr<CannedHttpServer> server_;
};

// Every 50th object is unhealthy: among 1 to 249 those are 50, 100, 150 and 200.
std::string object_line(int i) {
  return R"({"type": "file", "path": ["f)" + std::to_string(i) + R"("], "cap": "URI:CHK:c)" +
         std::to_string(i) + R"(", "storage-index": "si)" + std::to_string(i) +
         R"(", "check-results": {"summary": "Healthy", "results": {"healthy": )" +
         (i % 50 == 0 ? "false" : "true") + "}}}\n";
}

TEST_F(StreamCommandTest, DeepCheckCountsAndReportsEveryObject) {
  std::string body = R"({"type": "directory", "path": [], "storage-index": "",)"
                     R"( "check-results": {"results": {"healthy": true}}})"
                     "\n";
  // With the root this makes 250 objects, 4 of them unhealthy. The stats line and the cut-off tail
  // that follow are not counted.
  for (int i = 1; i < 250; ++i) body += object_line(i);
  body += R"({"type": "stats", "stats": {}})"
          "\n"
          "cut off";
  auto r = command(body, {"deep-check", "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<root>: Healthy (LIT)\n'f1': Healthy\n")) << r.out;
  // The root is the first object, so f99 is the hundredth. The progress line comes before that
  // object's own line.
  EXPECT_NE(r.out.find("'f98': Healthy\n100 objects checked..\n'f99': Healthy\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("200 objects checked..\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("done: 250 objects checked, 246 healthy, 4 unhealthy\n")) << r.out;
  EXPECT_TRUE(server_->requests().at(0).starts_with("POST /uri/URI%3ADIR2%3A"));
  EXPECT_NE(server_->requests().at(0).find("?t=stream-deep-check HTTP/1.1"), std::string::npos);

  // --raw passes the stream through as it came.
  r = command(body, {"deep-check", "--raw", "--verify", "--add-lease"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, body);
  EXPECT_NE(server_->requests().at(0).find("?t=stream-deep-check&verify=true&add-lease=true "),
            std::string::npos);
}

TEST_F(StreamCommandTest, AnErrorLineTurnsTheRestIntoTheErrorReport) {
  std::string body = object_line(1) +
                     "ERROR: UnrecoverableFileError(no recoverable versions)\n"
                     "Traceback:\n" +
                     object_line(2);
  auto r = command(body, {"deep-check"});
  EXPECT_EQ(r.status, 1);
  // The healthy object before the error prints nothing without -v, and the closing done line is
  // not printed either.
  EXPECT_EQ(r.out, "");
  // The brace after Traceback opens the second object's line, which after the marker is passed on
  // as text though it is valid JSON.
  EXPECT_TRUE(
      r.err.starts_with("ERROR: UnrecoverableFileError(no recoverable versions)\n"
                        "Traceback:\n{"))
      << r.err;
  r = command(body, {"manifest"});
  EXPECT_EQ(r.status, 1);
  // The entry before the marker is still listed, the one after it is not.
  EXPECT_EQ(r.out, "URI:CHK:c1 f1\n");
  EXPECT_TRUE(r.err.starts_with("ERROR: UnrecoverableFileError")) << r.err;
}

TEST_F(StreamCommandTest, ManifestListsFilesAndDirectories) {
  std::string body =
      R"({"type": "directory", "path": [], "cap": "URI:DIR2:r", "verifycap": "URI:DIR2-Verifier:r", "repaircap": "URI:DIR2:r", "storage-index": "sir"})"
      "\n"
      R"({"type": "file", "path": ["sub", "lit"], "cap": "URI:LIT:x", "verifycap": "", "repaircap": "", "storage-index": ""})"
      "\n"
      "not json\n"
      R"({"type": "file", "path": ["new\nline"], "cap": "URI:CHK:c", "verifycap": "URI:CHK-Verifier:c", "repaircap": "URI:CHK:c", "storage-index": "sic"})"
      "\n"
      R"({"type": "stats", "stats": {}})"
      "\n";
  auto r = command(body, {"manifest"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The root's path is empty, so its line ends in a space. The line break inside a name is
  // escaped, which keeps one entry to a line.
  EXPECT_EQ(r.out, "URI:DIR2:r \nURI:LIT:x sub/lit\nURI:CHK:c \"new\\x0aline\"\n");
  // The bad line is reported and skipped; the listing goes on and the status stays 0.
  EXPECT_TRUE(r.err.starts_with("ERROR could not decode/parse 'not json'\nERROR  ")) << r.err;
  r = command(body, {"manifest", "-s"});
  // The literal file has no storage index and gets no line; below, its empty verify cap is left
  // out likewise.
  EXPECT_EQ(r.out, "sir\nsic\n");
  r = command(body, {"manifest", "--verify-cap"});
  EXPECT_EQ(r.out, "URI:DIR2-Verifier:r\nURI:CHK-Verifier:c\n");
}

}  // namespace
}  // namespace merva::tests
