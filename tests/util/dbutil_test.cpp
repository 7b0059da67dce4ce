/*
 * Exercises get_db on real SQLite files: creating one from a schema, upgrading it step by step,
 * refusing versions it cannot reach, and leaving things as they were when a step fails. Tests call
 * get_db repeatedly on one path inside the fixture's temporary directory, so state passes from
 * call to call only through the file. Expected errors are mostly compared as text, which makes the
 * wording of the messages part of what is tested.
 */
#include "node/util/dbutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/util/fileutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::util {
namespace {

using ::testing::HasSubstr;

// The schemas insert no row into `version`. get_db records the number itself, which is why a new
// file is expected to hold exactly one row.
const char* const SCHEMA_V1 =
    "CREATE TABLE version (version INTEGER);"
    "CREATE TABLE files (path TEXT PRIMARY KEY);";
const char* const SCHEMA_V2 =
    "CREATE TABLE version (version INTEGER);"
    "CREATE TABLE files (path TEXT PRIMARY KEY);"
    "CREATE TABLE dirs (path TEXT PRIMARY KEY);";
// Unlike a schema, an upgrade script sets the version row itself. In the map given to get_db its
// key is the version it leads to, here 2.
const char* const UPGRADE_TO_V2 =
    "CREATE TABLE dirs (path TEXT PRIMARY KEY);"
    "UPDATE version SET version = 2;";

class Db : public ::testing::Test {
 protected:
  std::string dbfile() const { return dir_ / "backupdb.sqlite"; }
  // The single integer that `sql` yields.
  static std::int64_t scalar(const Database& db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(::sqlite3_prepare_v2(db.handle(), sql, -1, &raw, nullptr), SQLITE_OK) << sql;
    // Finalizes the statement on return, after the column has been read; the column's value cannot
    // be read once the statement is finalized.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
    EXPECT_EQ(::sqlite3_step(raw), SQLITE_ROW) << sql;
    return ::sqlite3_column_int64(raw, 0);
  }
  // count(*) yields a row even when nothing matches, so a missing table shows as 0 and not as an
  // absent row.
  static bool has_table(const Database& db, const char* name) {
    sqlite3_stmt* raw = nullptr;
    ::sqlite3_prepare_v2(db.handle(), "SELECT count(*) FROM sqlite_master WHERE name = ?", -1, &raw,
                         nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
    ::sqlite3_bind_text(raw, 1, name, -1, SQLITE_TRANSIENT);
    return ::sqlite3_step(raw) == SQLITE_ROW && ::sqlite3_column_int64(raw, 0) == 1;
  }
  void make_v1() { get_db(dbfile(), {SCHEMA_V1, 1}); }
  // Turns a DBError into its text for comparison. Other exceptions pass through and fail the test,
  // and "no failure" matches none of the expected messages.
  std::string failure(const CreateVersion& target, const std::map<std::int64_t, std::string>& up,
                      std::string_view dbname = "db") {
    try {
      get_db(dbfile(), target, up, false, dbname);
    } catch (const DBError& e) {
      return e.what();
    }
    return "no failure";
  }

  tests::TempDir dir_;
};

TEST_F(Db, NewFileGetsTheSchemaAndVersion) {
  Database db = get_db(dbfile(), {SCHEMA_V2, 2});
  EXPECT_EQ(scalar(db, "SELECT version FROM version"), 2);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM version"), 1);
  EXPECT_TRUE(has_table(db, "dirs"));
  // SQLite keeps this setting per connection and leaves it off in a default build, so 1 shows that
  // get_db switched it on.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
}

TEST_F(Db, UpgradesFromVersionOne) {
  make_v1();
  Database db = get_db(dbfile(), {SCHEMA_V2, 2}, {{2, UPGRADE_TO_V2}});
  EXPECT_EQ(scalar(db, "SELECT version FROM version"), 2);
  EXPECT_TRUE(has_table(db, "dirs"));
  // Opening again finds version 2 and runs nothing.
  EXPECT_EQ(scalar(get_db(dbfile(), {SCHEMA_V2, 2}, {}), "SELECT version FROM version"), 2);
}

TEST_F(Db, VersionsItCannotReachAreRefused) {
  make_v1();
  EXPECT_EQ(failure({SCHEMA_V2, 2}, {}), "Unable to handle db version 1");
  // The refused call above left the file at version 1. This one applies the step to 2 and then
  // finds none to 3, yet the finished step stays in the file, so the next call meets version 2
  // with a target of 1.
  EXPECT_EQ(failure({SCHEMA_V2, 3}, {{2, UPGRADE_TO_V2}}, "backupdb"),
            "Unable to handle backupdb version 2");                  // upgraded to 2, no step to 3
  EXPECT_EQ(failure({"", 1}, {}), "Unable to handle db version 2");  // newer than the target
  // just_create returns without looking at the version.
  EXPECT_NO_THROW(get_db(dbfile(), {"", 1}, {}, true));
}

TEST_F(Db, AFailedUpgradeChangesNothing) {
  make_v1();
  // The first statement is valid and the second is not, so the new table exists for a moment. Only
  // undoing the script as a whole makes it vanish again.
  std::string message = failure(
      {SCHEMA_V2, 2}, {{2, "CREATE TABLE dirs (path TEXT); SELECT nonsense FROM nowhere;"}});
  EXPECT_THAT(message, HasSubstr("Unable to upgrade db file"));
  // The target equals the recorded version, so this opening upgrades nothing and shows the file as
  // the failure left it.
  Database db = get_db(dbfile(), {SCHEMA_V1, 1});
  EXPECT_EQ(scalar(db, "SELECT version FROM version"), 1);
  EXPECT_FALSE(has_table(db, "dirs"));
}

TEST_F(Db, UnusableAndUnopenableFiles) {
  // SQLite does not read the file until it is first used, so opening succeeds and the error
  // appears as an unusable file, not as one that cannot be opened.
  write(dbfile(), to_bytes("this is not a database, just some text that is long enough"));
  EXPECT_THAT(failure({SCHEMA_V1, 1}, {}), HasSubstr("db file is unusable: "));
  remove(dbfile());
  get_db(dbfile(), {SCHEMA_V1, 1}).execute_script("DELETE FROM version");
  EXPECT_EQ(failure({SCHEMA_V1, 1}, {}), "db file is unusable: no version is recorded");
  // Opened around get_db, which would refuse this file now that its version row is gone. The
  // Database made from the raw handle takes it over, so the test does not close it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(::sqlite3_open(dbfile().c_str(), &raw), SQLITE_OK);
  Database(raw).execute_script("DROP TABLE version");
  EXPECT_THAT(failure({SCHEMA_V1, 1}, {}), HasSubstr("db file is unusable: no such table"));

  // SQLite creates a missing file but not missing directories, so this open has to fail.
  std::string missing_dir = dir_ / "no/such/dir/db.sqlite";
  try {
    get_db(missing_dir, {SCHEMA_V1, 1});
    FAIL();
  } catch (const DBError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Unable to create/open db file " + missing_dir + ": "));
  }
}

TEST_F(Db, ABrokenSchemaLeavesNoFile) {
  // Without a `version` table the number cannot be recorded, and by then the file has been
  // created. If it stayed behind, the next get_db would find a file lacking that table and call it
  // unusable.
  EXPECT_THAT(failure({"CREATE TABLE files (path TEXT);", 1}, {}),
              HasSubstr("Unable to create/open db file"));
  EXPECT_FALSE(get_pathinfo(dbfile()).exists);
}

}  // namespace
}  // namespace merva::util
