// How `ls` lays out a gateway's JSON: the columns of each format, times,
// modes and classify marks, escaped names, unknown objects and bad JSON.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "node/cli/filestore_commands.hpp"

namespace merva::tests {
namespace {

// 2026-06-01 12:00:00 UTC; the listing is read a day later.
constexpr double LINKED = 1780315200;
// NOW is passed to render_listing, so the choice between a time of day and a year in the long
// format does not depend on the day the test runs.
constexpr double NOW = LINKED + 86400;

const std::string LISTING = R"(["dirnode", {"rw_uri": "URI:DIR2:a:b", "ro_uri": "URI:DIR2-RO:c:b",
 "mutable": true, "children": {
  "sub": ["dirnode", {"rw_uri": "URI:DIR2:s:t", "ro_uri": "URI:DIR2-RO:u:t", "mutable": true,
          "metadata": {"merva": {"linkcrtime": )" +
                            std::to_string(LINKED) + R"(}}}],
  "file.txt": ["filenode", {"ro_uri": "URI:CHK:f:g:3:10:1234", "size": 1234, "mutable": false,
          "metadata": {"ctime": )" +
                            std::to_string(LINKED - 200 * 86400) + R"(}}],
  "mut": ["filenode", {"rw_uri": "URI:SSK:m:n", "ro_uri": "URI:SSK-RO:o:n", "mutable": true,
          "metadata": {}}],
  "odd": ["unknown", {}],
  "bad\u001bname": ["filenode", {"ro_uri": "URI:LIT:x", "size": 0}]
 }}])";

struct Rendered {
  int status;
  std::string out, err;
};

// Feeds one gateway response to the renderer. The time zone is forced to UTC, because the expected
// rows hold hours; tzset makes the C library read the changed TZ. The setting stays in force for
// the rest of the process.
Rendered render(std::vector<std::string> flags, const std::string& body = LISTING,
                const std::string& path = "") {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  cli::ListOptions options;
  for (const auto& f : flags) options.set_flag(f, true);
  std::ostringstream out, err;
  int status = cli::render_listing(options, body, path, NOW, out, err);
  return {status, out.str(), err.str()};
}

const std::string UNKNOWN_NOTE =
    "\nThis listing included unknown objects. Using a webapi server that supports\n"
    "a later version of Merva may help.\n";

TEST(LsRenderTest, Formats) {
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  // Cells are padded on the left to the widest one in their column. The escaped name with its
  // quotes takes 13 characters, so `file.txt` (8) gets 5 blanks. LINKED less 200 days is Nov 13
  // 2025 and shows the year, while LINKED itself, a day before NOW, shows 12:00.
  const Case cases[] = {
      {{}, "\"bad\\x1bname\"\nfile.txt\nmut\nodd\nsub\n"},
      {{"classify"}, "\"bad\\x1bname\"\nfile.txt\nmut*\nodd?\nsub/\n"},
      {{"long"},
       "-r--    0            - \"bad\\x1bname\"\n"
       "-r-- 1234 Nov 13  2025      file.txt\n"
       "-rw-    ?            -           mut\n"
       "?---    ?            -           odd\n"
       "drwx    - Jun 01 12:00           sub\n"},
      {{"uri"},
       "\"bad\\x1bname\" URI:LIT:x\n"
       "     file.txt URI:CHK:f:g:3:10:1234\n"
       "          mut URI:SSK:m:n\n"
       "          odd\n"
       "          sub URI:DIR2:s:t\n"},
      {{"readonly-uri"},
       "\"bad\\x1bname\" URI:LIT:x\n"
       "     file.txt URI:CHK:f:g:3:10:1234\n"
       "          mut URI:SSK-RO:o:n\n"
       "          odd -\n"
       "          sub URI:DIR2-RO:u:t\n"},
  };
  for (const auto& c : cases) {
    auto r = render(c.flags);
    EXPECT_EQ(r.status, 0);
    // The plain case has no flags, so flags[0] may be read only after the empty check.
    EXPECT_EQ(r.out, c.out) << (c.flags.empty() ? "plain" : c.flags[0]);
    EXPECT_EQ(r.err, UNKNOWN_NOTE);
  }
}

TEST(LsRenderTest, AFileListsItself) {
  // The row is named by the last part of the path, `f` for dir/f.
  auto r = render({"long"}, R"(["filenode", {"ro_uri": "URI:CHK:f", "size": 5}])", "dir/f");
  EXPECT_EQ(r.out, "-r-- 5 - f\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(render({}, R"(["dirnode", {"children": {}}])").out, "");
}

TEST(LsRenderTest, BadJsonIsReported) {
  auto r = render({}, "not json");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("Could not parse JSON response:\nnot json\n")) << r.err;
}

TEST(LsRenderTest, HostileNumbersShowAsUnknown) {
  struct Case {
    std::string size, ctime;
    std::string row;
  };
  // A size that is negative, fractional or beyond 64 bits shows as `?`. A ctime that is a string
  // counts as no time and shows as `-`.
  const Case cases[] = {
      {"-5", "1e300", "-r-- ? ? f\n"},
      {"1e20", "-1e300", "-r-- ? ? f\n"},
      {"1.5", "\"soon\"", "-r-- ? - f\n"},
      {"7", "253402300800", "-r-- 7 ? f\n"},
      {"0", std::to_string(LINKED), "-r-- 0 Jun 01 12:00 f\n"},
  };
  for (const auto& c : cases) {
    // Both values are pasted in as raw JSON, so the string case carries its own quotes.
    auto r = render({"long"},
                    R"(["filenode", {"ro_uri": "URI:CHK:f", "size": )" + c.size +
                        R"(, "metadata": {"ctime": )" + c.ctime + "}}]",
                    "f");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.row) << c.size << " " << c.ctime;
  }
}

}  // namespace
}  // namespace merva::tests
