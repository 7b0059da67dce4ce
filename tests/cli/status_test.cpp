// The status command: its tables from given answers (bars, percentages,
// the filter of recent operations, records of unexpected shapes), and the
// command against a canned gateway (what it sends, how it fails).
#include "node/cli/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/util/jsonbytes.hpp"
#include "tests/cli/canned_http_server.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

// Lets a test state a gateway answer as JSON text and hand it to render_status as the parsed Value
// it takes.
Value json(std::string_view text) { return util::jsonbytes::loads(text); }

// One sample for both halves of the statistics. Uptime 3700 s is 61 whole minutes and 40 s, shown
// as 61 minutes. No downloader counters are given, so the download line must fall back to 0 B in 0
// files.
const std::string STATISTICS = R"({"counters": {"uploader.bytes_uploaded": 1500,
  "uploader.files_uploaded": 1}, "stats": {"node.uptime": 3700}})";

// Repeats a whole string, not a char: the block and line characters take several bytes in UTF-8,
// so the std::string(n, c) constructor can't build runs of them. An n of zero or less gives an
// empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string FULL = "\u2588";
// Built from FULL during start-up. Namespace-scope strings in one source file are initialised in
// order of definition, so FULL must stay above this line.
const std::string FULL15 = repeat(FULL, 15);

// A rule of the tables: `l`, then runs of "─" joined by "─m─".
std::string rule(std::string_view l, std::string_view m, std::initializer_list<int> runs) {
  // One extra dash stands under the space that pads the first cell. With a run of 5, the first
  // column gets this dash, the 5, and the dash before the joint: 7 in all, as wide as " type  " in
  // the header.
  std::string line = std::string(l) + "\u2500";
  bool first = true;
  for (int n : runs) {
    if (!first) line += "\u2500" + std::string(m) + "\u2500";
    line += repeat("\u2500", n);
    first = false;
  }
  // No dash follows the last run, because the status message column has no right border.
  return line + "\n";
}

// The cell after the full ones shows one eighth more than its true share. 50% of 15 cells is 7.5,
// drawn as 7 full cells and a five-eighths block; 25% is 3.75, drawn as 3 and a seven-eighths
// block. Hence 0% still shows a sliver, and 100% has no partial cell. Each bar fills exactly 15
// columns, so the table borders stay aligned.
TEST(PrettyProgress, FillsEighthsOfCells) {
  struct Case {
    double percent;
    std::string bar;
  } cases[] = {
      {50, repeat(FULL, 7) + "\u258b" + std::string(7, ' ')},
      {25, repeat(FULL, 3) + "\u2589" + std::string(11, ' ')},
      {0, "\u258f" + std::string(14, ' ')},
      {100, FULL15},
      // Out of range: held to 0..100.
      {250, FULL15},
      {-20, "\u258f" + std::string(14, ' ')},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::pretty_progress(c.percent, 15), c.bar) << c.percent;
}

// Empty objects lack every key the renderer looks up: missing counters read as 0, a missing uptime
// as "unknown", and missing lists of operations as empty ones.
TEST(RenderStatus, ANodeThatHasDoneNothing) {
  EXPECT_EQ(cli::render_status(json("{}"), json("{}"), false),
            "Statistics (for last unknown):\n"
            "    uploaded 0 B in 0 files\n"
            "  downloaded 0 B in 0 files\n"
            "\n"
            "No active operations.\n"
            "No recent operations.\n");
}

TEST(RenderStatus, ActiveTransfersWithTheirBars) {
  // The upload has three progress values, and their mean is drawn: (1.0 + 0.5 + 0) / 3 = 0.5, so
  // 50%. A download has a single one. The null storage index must give a blank cell, and the last
  // entry, an array instead of an object, must become a row of question marks without spoiling the
  // rest of the table.
  std::string status = R"({"active": [
    {"type": "upload", "storage-index-string": "aaaaaaaaaaaaaaaaaaaaaaaaaa", "total-size": 10,
     "status": "pushing", "progress-hash": 1.0, "progress-ciphertext": 0.5,
     "progress-encode-push": 0},
    {"type": "download", "storage-index-string": "bbbbbbbbbbbbbbbbbbbbbbbbbb", "total-size": 10,
     "status": "fetching", "progress": 0.25},
    {"type": "download", "storage-index-string": "cccccccccccccccccccccccccc", "status": "odd",
     "progress": 7.5},
    {"type": "publish", "storage-index-string": null, "status": "\u001b[2Jhi"},
    ["not", "a", "record"]], "recent": []})";
  std::string out = cli::render_status(json(status), json(STATISTICS), false);
  // Compares the whole output, so spacing counts too. The progress column is 22 wide: a bar of 15,
  // then a space and a percentage of 6 characters such as "( 50%)".
  EXPECT_EQ(out,
            "Statistics (for last 61 minutes):\n"
            "    uploaded 1.50 kB in 1 files\n"
            "  downloaded 0 B in 0 files\n"
            "\n"
            "Active operations:\n"
            "\u2553 type  \u2565 storage index              \u2565 progress               "
            "\u2565 status message\n" +
                rule("\u255f", "\u256b", {5, 26, 22, 20}) +
                "\u2551  put  \u2551 aaaaaaaaaaaaaaaaaaaaaaaaaa \u2551 " +
                cli::pretty_progress(50, 15) +
                " ( 50%) \u2551 pushing\n"
                "\u2551  get  \u2551 bbbbbbbbbbbbbbbbbbbbbbbbbb \u2551 " +
                cli::pretty_progress(25, 15) +
                " ( 25%) \u2551 fetching\n"
                // A progress beyond 1 is held at 100%.
                "\u2551  get  \u2551 cccccccccccccccccccccccccc \u2551 " +
                FULL15 +
                " (100%) \u2551 odd\n"
                // No bar for other kinds; control characters escaped.
                "\u2551  pub  \u2551                            \u2551                 (???%) "
                "\u2551 \"\\x1b[2Jhi\"\n"
                // A record of another shape.
                "\u2551  ???  \u2551 ???                        \u2551                 (???%) "
                "\u2551 ???\n" +
                rule("\u2559", "\u2568", {5, 26, 22, 20}) + "No recent operations.\n");
}

TEST(RenderStatus, RecentOperationsShowTransfersUnlessVerbose) {
  // Three of these four records are neither upload nor download, which gives the 3 in the skipped
  // line. The two "-NA-" sizes and the text "lots" try the size column with values that aren't
  // numbers.
  std::string status = R"({"active": [], "recent": [
    {"type": "mapupdate", "storage-index-string": "m1", "total-size": "-NA-", "status": "Finished",
     "mode": "MODE_READ"},
    {"type": "mapupdate", "storage-index-string": "m2", "total-size": "-NA-", "status": "Finished",
     "mode": "MODE_WRITE"},
    {"type": "upload", "storage-index-string": "uuuuuuuuuuuuuuuuuuuuuuuuuu", "total-size": 2048,
     "status": "Finished"},
    {"type": "retrieve", "storage-index-string": "r1", "total-size": "lots", "status": "Finished"}
  ]})";
  // The size column is 10 wide, just enough for MODE_WRITE, where the active table has 22 for its
  // bar.
  std::string closing = rule("\u2559", "\u2568", {5, 26, 10, 20});
  std::string header =
      "\u2553 type  \u2565 storage index              \u2565 size       \u2565 status message\n";
  // Sizes use decimal units: 2048 / 1000 = 2.048, shown as 2.05 kB.
  std::string upload_row =
      "\u2551  put  \u2551 uuuuuuuuuuuuuuuuuuuuuuuuuu \u2551 2.05 kB    \u2551 Finished\n";
  std::string out = cli::render_status(json(status), json("{}"), false);
  EXPECT_TRUE(out.ends_with("No active operations.\n\nRecent operations:\n" + header + upload_row +
                            closing +
                            "   Skipped 3 non-upload/download operations; use --verbose to see\n"))
      << out;
  out = cli::render_status(json(status), json("{}"), true);
  EXPECT_TRUE(out.ends_with(
      "Recent operations:\n" + header +
      "\u2551 mapup \u2551 m1                         \u2551 MODE_READ  \u2551 Finished\n"
      "\u2551 mapup \u2551 m2                         \u2551 MODE_WRITE \u2551 Finished\n" +
      upload_row +
      "\u2551 retr  \u2551 r1                         \u2551 ???        \u2551 Finished\n" +
      closing))
      << out;
}

class StatusCommandTest : public ::testing::Test {
 protected:
  // Lays out a node directory and runs the command on it. It can be called again within a test:
  // existing directories are accepted and opening the files truncates them, so the new URL
  // replaces the old.
  CliResult status(const std::string& node_url) {
    std::filesystem::create_directories(dir_ / "private");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the command reads it.
    std::ofstream(dir_ / "node.url") << node_url << "\n";
    std::ofstream(dir_ / "private/api_auth_token") << "secret-token-value\n";
    return run_cli({"--node-directory", dir_.path(), "status"});
  }
  TempDir dir_;
};

// The token is on disk where the command could pick it up, so its absence from the requests shows
// that it was not sent.
TEST_F(StatusCommandTest, FetchesBothPagesWithoutTheToken) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto r = status(server.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Statistics (for last unknown):\n")) << r.out;
  auto requests = server.requests();
  // Stops the test here if the count is wrong, since the lines below index both requests. Their
  // order matters: status first, then statistics.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("POST /status?t=json HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("POST /statistics?t=json HTTP/1.1\r\n")) << requests[1];
  for (const auto& request : requests) {
    EXPECT_EQ(request.find("secret-token-value"), std::string::npos) << request;
    // The blank line ends the headers, so the body is exactly the t=json that the query string
    // also carries.
    EXPECT_TRUE(request.ends_with("\r\n\r\nt=json")) << request;
  }
}

// Two answers that can't be rendered: valid JSON that holds nothing, and an error status whose
// body isn't JSON. For the second, only the common start of the message is pinned.
TEST_F(StatusCommandTest, FailuresToFetch) {
  struct Case {
    std::string reply, message;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnull",
       "failed to retrieve data: No data from '"},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot json!",
       "failed to retrieve data: "},
  };
  for (const auto& c : cases) {
    CannedHttpServer server(c.reply);
    auto r = status(server.url());
    EXPECT_EQ(r.status, 2);
    // Nothing may reach standard output on failure, not even the statistics heading; the message
    // goes to standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
  }
}

}  // namespace
}  // namespace merva::tests
