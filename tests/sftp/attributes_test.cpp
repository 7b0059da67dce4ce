// Attributes, metadata, direntries, listing lines, paths and the mapping of
// failures to SFTP statuses, over real nodes where a node is needed.
#include "node/sftp/attributes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "node/core/errors.hpp"
#include "node/core/unknown.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/literal.hpp"
#include "node/mutable/common.hpp"
#include "node/sftp/user_handler.hpp"

namespace merva::sftp {
namespace {

// The contents sit inside the cap itself, so the node knows its size at once and needs neither
// grid nor event loop.
NodePtr literal_file(std::string contents) {
  return std::make_shared<immutable::LiteralFileNode>(
      std::make_shared<const LiteralFileURI>(to_bytes(contents)));
}

TEST(SftpAttributes, TimesAreCutToTheirLow32Bits) {
  // 4294967296 is 2^32, so only the 5 is left in the low 32 bits.
  EXPECT_EQ(_to_sftp_time(4294967296.0 + 5), 5u);
  // The fraction is dropped, not rounded: .9 does not carry into the next second.
  EXPECT_EQ(_to_sftp_time(1700000000.9), 1700000000u);
  // As a signed 64-bit integer, -1 has every bit set, so its low half is 0xffffffff.
  EXPECT_EQ(_to_sftp_time(-1.0), 0xffffffffu);
  // Outside the signed 64-bit range: clamped to it, then cut.
  EXPECT_EQ(_to_sftp_time(1e30), 0xffffffffu);
  // This is 2^63, one more than the largest signed 64-bit integer. It is clamped to 2^63 - 1,
  // whose low 32 bits are all ones.
  EXPECT_EQ(_to_sftp_time(9223372036854775808.0), 0xffffffffu);
  // The lower clamp is -2^63, which has only its top bit set, so the cut leaves 0 here and not the
  // 0xffffffff of the upper clamp.
  EXPECT_EQ(_to_sftp_time(-1e30), 0u);
}

TEST(SftpAttributes, FilesAndUnknownNodes) {
  NodePtr file = literal_file("twelve bytes");
  // Both expectations are optionals: std::nullopt demands that the field be absent, which is
  // different from a field that is present and 0.
  struct Case {
    const char* what;
    NodePtr node;
    ValueMap metadata;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint64_t> size;
  };
  // 0100000 is the regular-file type bit and the low nine bits are the mode, so no-write turns
  // 0666 into 0444. An unknown cap still gets permissions, set to 0, but no size; a null node is
  // shown as a writable file of unknown size.
  std::vector<Case> cases = {
      {"immutable file", file, {}, 0100666, 12},
      {"immutable file marked no-write", file, {{"no-write", true}}, 0100444, 12},
      {"a file not yet on the grid", nullptr, {}, 0100666, std::nullopt},
      {"unknown cap",
       std::make_shared<UnknownNode>(to_bytes("x-unknown:rw"), std::nullopt),
       {},
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Attrs a = _populate_attrs(c.node, c.metadata);
    EXPECT_EQ(a.permissions, c.permissions) << c.what;
    EXPECT_EQ(a.size, c.size) << c.what;
  }
  // The literal is 12 bytes long, so 99 can only have come from the third argument.
  EXPECT_EQ(_populate_attrs(file, {}, 99).size, 99u);  // the handle's size wins
}

TEST(SftpAttributes, TimesComeFromTheLinkTimesFirst) {
  // The link times live in a map nested under "merva", beside the plain "mtime" and not in place
  // of it.
  ValueMap system{{"linkmotime", 1000.5}, {"linkcrtime", 4294967296.0 + 7}};
  // The two sources disagree on purpose: the top-level mtime says 5 and linkmotime says 1000.5, so
  // the 1000 expected below proves which one wins.
  Attrs a = _populate_attrs(nullptr, {{"mtime", 5}, {"merva", Value(system)}});
  EXPECT_EQ(a.mtime, 1000u);
  EXPECT_EQ(a.atime, 1000u);
  EXPECT_EQ(a.ctime, 1000u);
  // 2^32 + 7 is cut to 7, as in the conversion test above.
  EXPECT_EQ(a.createtime, 7u);
  // Without the nested map the top-level mtime is the fallback, and the creation time stays unset
  // instead of becoming 0.
  Attrs plain = _populate_attrs(nullptr, {{"mtime", 5}});
  EXPECT_EQ(plain.mtime, 5u);
  EXPECT_FALSE(plain.createtime);
}

TEST(SftpAttributes, NoWriteOfChildren) {
  NodePtr file = literal_file("x");
  NodePtr unknown = std::make_shared<UnknownNode>(to_bytes("x-unknown:rw"), std::nullopt);
  // Each of three things is enough by itself: a true first argument, an unknown node, or
  // "no-write" in the metadata. The plain file with none of them is the one that stays writable.
  EXPECT_TRUE(_no_write(false, unknown));
  EXPECT_TRUE(_no_write(true, file));
  EXPECT_FALSE(_no_write(false, file));
  EXPECT_TRUE(_no_write(false, file, {{"no-write", true}}));
}

TEST(SftpAttributes, AttributesAsMetadata) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> permissions;
    bool no_write;
  };
  // 0444 has no write bit and adds the "no-write" entry, while 0644 lets the owner write and adds
  // none. Unset permissions must add none either, or a client that sets only the times would make
  // its file read-only.
  for (const Case& c : std::vector<Case>{
           {"0644", 0644, false}, {"0444", 0444, true}, {"none", std::nullopt, false}}) {
    Attrs attrs;
    attrs.permissions = c.permissions;
    ValueMap m = _attrs_to_metadata(attrs);
    EXPECT_EQ(m.contains(Value("no-write")), c.no_write) << c.what;
  }
  Attrs attrs;
  attrs.mtime = 10;
  attrs.atime = 11;
  attrs.size = 3;
  // Extended attributes get the prefix "ext_", so "color" is stored as "ext_color" and cannot
  // collide with keys such as "mtime".
  attrs.extended = {{"color", "blue"}};
  ValueMap m = _attrs_to_metadata(attrs);
  EXPECT_EQ(m.at(Value("mtime")).as_int64(), 10);
  EXPECT_EQ(m.at(Value("ext_color")).as_text(), "blue");
  EXPECT_FALSE(m.contains(Value("atime")));
  EXPECT_FALSE(m.contains(Value("size")));
}

TEST(SftpAttributes, ListingLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A fixed "now" keeps the choice between the two date forms independent of the day the test
  // runs.
  double now = 1765850000;  // a Tuesday in December
  Attrs file;
  file.permissions = 0100666;
  file.size = 12;
  // One minute old counts as recent, so the line shows hour and minute in place of the year.
  file.mtime = static_cast<std::uint32_t>(now - 60);
  std::time_t t = static_cast<std::time_t>(now - 60);
  char when[32];
  // The expected text is made with gmtime, which is why the time zone is set to UTC first: a
  // listing in local time then gives the same text.
  std::strftime(when, sizeof when, "%b %d %H:%M", std::gmtime(&t));
  EXPECT_EQ(to_text(_lsLine(to_bytes("notes.txt"), file, now)),
            std::string("-rw-rw-rw-    1 merva    merva          12 ") + when + " notes.txt");

  Attrs dir;
  // 040000 is the directory type bit, shown as "d"; 0555 gives r-x three times. The size is left
  // unset and is listed as 0.
  dir.permissions = 040555;
  // 365 days back is old enough for the form with the year, which has two spaces before it to fill
  // the same width as "HH:MM".
  dir.mtime = static_cast<std::uint32_t>(now - 365 * 86400.0);
  t = dir.mtime.value();
  std::strftime(when, sizeof when, "%b %d  %Y", std::gmtime(&t));
  EXPECT_EQ(to_text(_lsLine(to_bytes("old"), dir, now)),
            std::string("dr-xr-xr-x    1 merva    merva           0 ") + when + " old");
}

TEST(SftpAttributes, Direntries) {
  NodePtr file = literal_file("x");
  EXPECT_FALSE(_direntry_for(file, std::string("child")));  // no write cap
  // With neither a parent nor a child name, only the node itself could supply an entry, and a
  // literal file has none to give.
  EXPECT_FALSE(_direntry_for(nullptr, std::nullopt, file));
}

TEST(SftpAttributes, FailuresMapToStatuses) {
  struct Case {
    const char* what;
    // An exception_ptr lets one table hold failures of unrelated types.
    std::exception_ptr failure;
    std::uint32_t code;
    std::string message;
  };
  // The message is usually the exception's own text. The read-only row expects the name of the
  // error type, and the end-of-file row a fixed phrase in place of the text that was thrown.
  std::vector<Case> cases = {
      {"own", std::make_exception_ptr(SFTPError(SSH_FX_BAD_MESSAGE, "bad")), SSH_FX_BAD_MESSAGE,
       "bad"},
      {"missing child", std::make_exception_ptr(NoSuchChildError("photos")), SSH_FX_NO_SUCH_FILE,
       "photos"},
      {"wrong type", std::make_exception_ptr(ChildOfWrongTypeError("not a dir")),
       SSH_FX_PERMISSION_DENIED, "not a dir"},
      {"read-only", std::make_exception_ptr(mutable_::NotWriteableError()),
       SSH_FX_PERMISSION_DENIED, "NotWriteableError"},
      {"existing", std::make_exception_ptr(ExistingChildError("child x already exists")),
       SSH_FX_FAILURE, "child x already exists"},
      {"unsupported", std::make_exception_ptr(NotImplementedError("nope")), SSH_FX_OP_UNSUPPORTED,
       "nope"},
      {"end of file", std::make_exception_ptr(EndOfFileError("read past end of file")), SSH_FX_EOF,
       "end of file reached"},
      {"anything else", std::make_exception_ptr(std::runtime_error("disk on fire")), SSH_FX_FAILURE,
       "disk on fire"},
  };
  for (const auto& c : cases) {
    // An SFTPError goes in as well as out: the first row shows it keeps its own code and message.
    SFTPError e = _convert_error(c.failure);
    EXPECT_EQ(e.code(), c.code) << c.what;
    EXPECT_EQ(std::string(e.what()), c.message) << c.what;
  }
}

TEST(SftpPaths, ParsingFoldsDotsAndKeepsEmptyNames) {
  struct Case {
    std::string path;
    std::string userpath;
  };
  // A ".." removes the name before it and does nothing at the root, and a trailing slash adds no
  // name. An empty name between two others stays, so "a//b" has three parts, yet "///" folds to
  // the root.
  std::vector<Case> cases = {
      {"/a/../b", "/b"}, {"a/./b/", "/a/b"}, {"/../b", "/b"}, {"a//b", "/a//b"},
      {"", "/"},         {".", "/"},         {"///", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(_path_to_userpath(_path_from_string(to_bytes(c.path)))), c.userpath)
        << c.path;
  }
  EXPECT_EQ(_path_from_string(to_bytes("a//b")), (std::vector<std::string>{"a", "", "b"}));
  try {
    // The byte 0xff occurs nowhere in valid UTF-8, so decoding has to fail.
    _path_from_string(Bytes{'a', '/', 0xff});
    // Reached only if nothing was thrown; without it the test would pass when the bad path is
    // accepted.
    FAIL();
  } catch (const SFTPError& e) {
    EXPECT_EQ(e.code(), SSH_FX_NO_SUCH_FILE);
    EXPECT_STREQ(e.what(), "path could not be decoded as UTF-8");
  }
}

TEST(SftpPaths, LoggedPathsNeverHoldAWholeCap) {
  std::string cap = "URI:DIR2:abcdefghijklmnopqrstuvwxyz:0123456789abcdefghijklmnop";
  std::string logged = loggable_path(to_bytes("/uri/" + cap + "/sub/file"));
  EXPECT_EQ(logged.find(cap), std::string::npos);
  // The first long part is looked for alone too, because a change anywhere in the cap would
  // already satisfy the check above while leaving this part readable.
  EXPECT_EQ(logged.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  // What follows the cap stays in the log, so a message can still be matched to a file.
  EXPECT_NE(logged.find("/sub/file"), std::string::npos);
  EXPECT_EQ(loggable_path(to_bytes("/home/file")), "/home/file");
}

}  // namespace
}  // namespace merva::sftp
