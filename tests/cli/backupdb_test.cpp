// The backup database on real files in a temporary directory, with a fixed
// clock and random source: reuse and forgetting of files, the age-based
// check decisions, directory keys, the upgrade from the first schema, and
// two connections sharing one file.
#include "node/cli/backupdb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

using cli::BackupDB_v2;
using cli::DAY;

constexpr double T0 = 1700000000;

// Each test gets its own directory and so an empty database. The clock and random source handed to
// the database read now_ and random_ at the moment they are called, so a test changes the age or
// the draw by assigning to those members, without reopening anything.
class BackupDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = cli::get_backupdb(
        dbfile(), err_, [this] { return now_; }, [this] { return random_; });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty db_.
    ASSERT_TRUE(db_) << err_.str();
  }
  std::string dbfile() const { return dir_ / "backupdb.sqlite"; }
  std::string file(const std::string& name, const std::string& data, double mtime = T0 - DAY) {
    std::string path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement. That has to come
    // before the utime call, as a later write would set the modification time back to the present.
    std::ofstream(path, std::ios::binary) << data;
    utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ::utime(path.c_str(), &times);
    return path;
  }

  TempDir dir_;
  std::ostringstream err_;
  double now_ = T0;
  double random_ = 0.5;
  // Declared last and so destroyed first, while the directory, the error stream and the values its
  // callbacks read still exist.
  std::optional<BackupDB_v2> db_;
};

TEST_F(BackupDBTest, AnUnchangedFileIsReusedAndAChangedOneForgotten) {
  std::string path = file("a.txt", "content");
  auto r = db_->check_file(path);
  EXPECT_FALSE(r.was_uploaded());
  r.did_upload("URI:CHK:aaa:bbb:2:3:7");
  r = db_->check_file(path);
  EXPECT_EQ(r.was_uploaded(), "URI:CHK:aaa:bbb:2:3:7");
  EXPECT_FALSE(r.should_check());
  // Without timestamps nothing is trusted.
  EXPECT_FALSE(db_->check_file(path, false).was_uploaded());
  // That forgot the path: even with timestamps it is unknown now.
  EXPECT_FALSE(db_->check_file(path).was_uploaded());

  // Touched: the same content uploads to the same cap, whose row exists.
  db_->check_file(path).did_upload("URI:CHK:aaa:bbb:2:3:7");
  // The same seven bytes are written again and only the timestamps differ, which is enough for the
  // file to count as changed.
  file("a.txt", "content", T0 - 2 * DAY);
  EXPECT_FALSE(db_->check_file(path).was_uploaded());
  std::string other = file("b.txt", "content");
  db_->check_file(other).did_upload("URI:CHK:aaa:bbb:2:3:7");
  EXPECT_TRUE(db_->check_file(other).was_uploaded());
}

// 29 days asks for no check even at the lowest draw, 0.0, and 61 days asks for one even at 0.999.
// At 45 days the answer flips between 0.49 and 0.51, so the chance there is about one half.
TEST_F(BackupDBTest, ChecksGrowLikelierWithAge) {
  std::string path = file("a.txt", "content");
  db_->check_file(path).did_upload("URI:CHK:aaa:bbb:2:3:7");
  struct Case {
    double age_days, random;
    bool check;
  } cases[] = {
      {10, 0.0, false},  {29, 0.0, false},  {45, 0.49, true},
      {45, 0.51, false}, {61, 0.999, true}, {61, 0.0, true},
  };
  for (const auto& c : cases) {
    now_ = T0 + c.age_days * DAY;
    random_ = c.random;
    auto r = db_->check_file(path);
    ASSERT_TRUE(r.was_uploaded()) << c.age_days;
    EXPECT_EQ(r.should_check(), c.check) << c.age_days << " days, random " << c.random;
  }
  // A healthy check restarts the clock.
  now_ = T0 + 61 * DAY;
  db_->check_file(path).did_check_healthy();
  // This is 71 days after the upload but 10 after the check. random_ is still 0.0 from the last
  // case, the draw most ready to ask for a check, so a false answer shows that the age now runs
  // from the check.
  now_ = T0 + 71 * DAY;
  EXPECT_FALSE(db_->check_file(path).should_check());
}

TEST_F(BackupDBTest, DirectoriesAreKnownByChildNamesAndCaps) {
  cli::DirectoryContents contents{{"a", "URI:LIT:mfqq"}, {"b", "URI:CHK:x:y:2:3:9"}};
  EXPECT_EQ(cli::directory_key(contents).size(), 52u);
  auto r = db_->check_directory(contents);
  EXPECT_FALSE(r.was_created());
  r.did_create("URI:DIR2-CHK:dir:one:2:3:100");
  EXPECT_EQ(db_->check_directory(contents).was_created(), "URI:DIR2-CHK:dir:one:2:3:100");

  // Only one name differs and both caps stay the same, so a key built from the caps alone would
  // fail here.
  cli::DirectoryContents renamed{{"a2", "URI:LIT:mfqq"}, {"b", "URI:CHK:x:y:2:3:9"}};
  EXPECT_NE(cli::directory_key(renamed), cli::directory_key(contents));
  EXPECT_FALSE(db_->check_directory(renamed).was_created());

  now_ = T0 + 61 * DAY;
  r = db_->check_directory(contents);
  EXPECT_TRUE(r.should_check());
  r.did_check_healthy();
  EXPECT_FALSE(db_->check_directory(contents).should_check());
}

// Runs one statement on a file of its own connection; its first column.
std::string query(const std::string& dbfile, const std::string& sql) {
  sqlite3* db = nullptr;
  ::sqlite3_open(dbfile.c_str(), &db);
  // Values of several rows would be joined without a separator, so the queries below select a
  // single one. A statement that fails before its first row leaves this empty.
  std::string out;
  ::sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int, char** values, char**) {
        *static_cast<std::string*>(o) += values[0] ? values[0] : "NULL";
        return 0;
      },
      &out, nullptr);
  ::sqlite3_close(db);
  return out;
}

TEST(BackupDBUpgrade, AFirstVersionFileGainsDirectoriesAndKeepsItsRows) {
  TempDir dir;
  std::string dbfile = dir / "backupdb.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(::sqlite3_open(dbfile.c_str(), &db), SQLITE_OK);
    std::string script = std::string(cli::BACKUPDB_SCHEMA_V1) +
                         "INSERT INTO version VALUES (1);"
                         "INSERT INTO caps (filecap) VALUES (CAST('URI:LIT:mfqq' AS BLOB));"
                         "INSERT INTO last_upload VALUES (1, 1700000000, 1700000000);";
    ASSERT_EQ(::sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ::sqlite3_close(db);
  }
  std::ostringstream err;
  auto db = cli::get_backupdb(dbfile, err);
  ASSERT_TRUE(db) << err.str();
  // Read over a separate connection while db is still open, so the upgrade must have been
  // committed to be seen.
  EXPECT_EQ(query(dbfile, "SELECT version FROM version"), "2");
  EXPECT_EQ(query(dbfile, "SELECT count(*) FROM directories"), "0");
  EXPECT_EQ(query(dbfile, "SELECT filecap FROM caps"), "URI:LIT:mfqq");
  db->did_create_directory("URI:DIR2-LIT:", "key");
  EXPECT_EQ(query(dbfile, "SELECT dircap FROM directories"), "URI:DIR2-LIT:");
}

TEST(BackupDBUpgrade, ANewerVersionIsRefused) {
  TempDir dir;
  std::string dbfile = dir / "backupdb.sqlite";
  query(dbfile, "CREATE TABLE version (version INTEGER); INSERT INTO version VALUES (3);");
  std::ostringstream err;
  EXPECT_FALSE(cli::get_backupdb(dbfile, err));
  EXPECT_EQ(err.str(), "Unable to handle backupdb version 3\n");
}

TEST(BackupDBUpgrade, AnUnusableFileIsReported) {
  TempDir dir;
  std::string dbfile = dir / "backupdb.sqlite";
  std::ofstream(dbfile) << "this is not a database, but it is long enough to be read as one\n";
  std::ostringstream err;
  EXPECT_FALSE(cli::get_backupdb(dbfile, err));
  EXPECT_NE(err.str().find("backupdb file is unusable: "), std::string::npos) << err.str();
}

// A second program that finds the file locked waits for it instead of
// failing: one connection holds a write transaction for a while, the other
// records meanwhile.
TEST(BackupDBSharing, ASecondWriterWaitsForTheFirst) {
  TempDir dir;
  std::string dbfile = dir / "backupdb.sqlite";
  std::ostringstream err;
  auto first = cli::get_backupdb(dbfile, err);
  auto second = cli::get_backupdb(dbfile, err);
  ASSERT_TRUE(first && second) << err.str();
  // IMMEDIATE takes the write lock at once. A plain BEGIN would put it off until the first write,
  // and the second connection would have nothing to wait for.
  first->database().execute_script("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->database().execute_script("COMMIT");
  });
  // The macro also catches an exception here; if one left the test before the join, destroying the
  // running thread would end the process.
  EXPECT_NO_THROW(second->did_create_directory("URI:DIR2-LIT:", "key"));
  release.join();
  EXPECT_EQ(query(dbfile, "SELECT count(*) FROM directories"), "1");
}

}  // namespace
}  // namespace merva::tests
