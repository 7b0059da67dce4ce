// The backup database (see backupdb.hpp).
#include "node/cli/backupdb.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/netstring.hpp"

namespace merva::cli {

namespace {

// The tables are joined through fileid: local_files maps a path to a fileid, caps maps that fileid
// to the cap, and last_upload holds its times. Files with equal caps share one caps row and one
// last_upload row, so a check of one refreshes them all.
constexpr std::string_view SCHEMA_V1 = R"(
CREATE TABLE version
(
 version INTEGER  -- one row: the schema version
);

CREATE TABLE local_files
(
 path  VARCHAR(1024) PRIMARY KEY, -- absolute local path
 size  INTEGER,       -- bytes, at upload
 mtime NUMBER,        -- whole seconds, at upload
 ctime NUMBER,        -- whole seconds, at upload
 fileid INTEGER
);

CREATE TABLE caps
(
 fileid INTEGER PRIMARY KEY AUTOINCREMENT,
 filecap VARCHAR(256) UNIQUE       -- URI:CHK:... or URI:LIT:...
);

CREATE TABLE last_upload
(
 fileid INTEGER PRIMARY KEY,
 last_uploaded TIMESTAMP,
 last_checked TIMESTAMP
);
)";

constexpr std::string_view DIRECTORIES_TABLE = R"(
CREATE TABLE directories -- added in v2
(
 dirhash varchar(256) PRIMARY KEY,  -- the directory key, base32
 dircap varchar(256),               -- URI:DIR2-CHK:...
 last_uploaded TIMESTAMP,
 last_checked TIMESTAMP
);
)";

std::string schema_v2() { return std::string(SCHEMA_V1) + std::string(DIRECTORIES_TABLE); }

// Adds just the missing table and moves the version row, so the file records of a version 1
// database are kept. Both routes use the same DIRECTORIES_TABLE text, so a new and an upgraded
// database end up with the same tables.
std::string upgrade_to_v2() {
  return std::string(DIRECTORIES_TABLE) + "UPDATE version SET version = 2;\n";
}

// One prepared statement; values are bound, never pasted into the text.
class Statement {
 public:
  // The length is passed because a string_view need not end in a NUL. When the prepare fails
  // SQLite leaves stmt_ null, so throwing here, where the destructor will not run, leaks nothing.
  // The database must outlive the statement, which keeps only the raw handle.
  Statement(const util::Database& db, std::string_view sql) : db_(db.handle()) {
    if (::sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      throw util::DBError(::sqlite3_errmsg(db_));
    }
  }
  ~Statement() { ::sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the caller's view may die before the
    // statement runs.
    check(::sqlite3_bind_text(stmt_, ++bound_, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT));
    return *this;
  }
  // Caps and directory keys are stored as byte strings.
  Statement& blob(std::string_view value) {
    // SQLite never treats a blob as equal to a text value, even with the same bytes. A cap or key
    // written with blob() must therefore be looked up with blob() too, or the row is not found.
    check(::sqlite3_bind_blob(stmt_, ++bound_, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT));
    return *this;
  }
  Statement& integer(std::int64_t value) {
    check(::sqlite3_bind_int64(stmt_, ++bound_, value));
    return *this;
  }
  Statement& real(double value) {
    check(::sqlite3_bind_double(stmt_, ++bound_, value));
    return *this;
  }

  // True while a row is there.
  bool step() {
    int rc = ::sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw util::DBError(::sqlite3_errmsg(db_));
  }
  // Runs a statement that writes; false when a uniqueness constraint refused
  // it (the designed path for a row that exists).
  bool execute() {
    int rc = ::sqlite3_step(stmt_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    // The extended code tells a duplicate key from other constraint failures, which the plain
    // SQLITE_CONSTRAINT would lump together. Anything but a duplicate still throws.
    if ((::sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
         ::sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY)) {
      return false;
    }
    throw util::DBError(::sqlite3_errmsg(db_));
  }

  // Columns count from 0, while bound parameters count from 1.
  std::int64_t column_integer(int i) { return ::sqlite3_column_int64(stmt_, i); }
  double column_real(int i) { return ::sqlite3_column_double(stmt_, i); }
  bool column_null(int i) { return ::sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  // A text or blob column as bytes.
  std::string column_bytes(int i) {
    // The pointer belongs to SQLite and dies with the next step or finalize, hence the copy.
    // SQLite gives a null pointer for NULL and for a zero-length blob alike, and both come out as
    // an empty string.
    const void* data = ::sqlite3_column_blob(stmt_, i);
    int size = ::sqlite3_column_bytes(stmt_, i);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw util::DBError(::sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // The index of the last parameter bound. Each binder increments it first, so the calls must
  // follow the order of the question marks in the SQL.
  int bound_ = 0;
};

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// std::function may be copied, so the engine sits behind a shared_ptr: copies advance one common
// sequence instead of each repeating the same numbers.
BackupDB_v2::Random default_random() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

const std::string_view BACKUPDB_SCHEMA_V1 = SCHEMA_V1;

// Records the size and times read by check_file, not those after the upload. If the file changed
// meanwhile so that these differ, the next check sees a mismatch and the file is uploaded again.
void FileResult::did_upload(std::string_view filecap) {
  db_->did_upload_file(filecap, path, mtime, ctime, size);
}

void FileResult::did_check_healthy() {
  if (filecap_) db_->did_check_file_healthy(*filecap_);
}

void DirectoryResult::did_create(std::string_view dircap) {
  db_->did_create_directory(dircap, dirhash);
}

void DirectoryResult::did_check_healthy() {
  if (dircap_) db_->did_check_directory_healthy(*dircap_);
}

std::string directory_key(const DirectoryContents& contents) {
  // std::map orders its keys by their bytes already.
  Bytes data;
  // The length prefixes keep neighbouring fields apart: name "a" with cap "bc" gives "1:a,2:bc,",
  // while "ab" with "c" gives "2:ab,1:c,". Plain joining would hash both alike.
  for (const auto& [name, cap] : contents) {
    util::put_netstring(data, as_bytes_view(name));
    util::put_netstring(data, as_bytes_view(cap));
  }
  return to_text(util::b2a(util::backupdb_dirhash(data)));
}

BackupDB_v2::BackupDB_v2(util::Database db, Clock now, Random random)
    : db_(std::move(db)),
      now_(now ? std::move(now) : Clock(system_now)),
      random_(random ? std::move(random) : default_random()) {}

// The probability rises linearly between the two limits. At 45 days it is (45 - 30) / (60 - 30) =
// 0.5. Up to 30 days, or with a last check in the future, it clamps to 0 and no number in [0, 1)
// is below it; from 60 days it is 1 and every such number is.
bool BackupDB_v2::check_due(double last_checked) {
  double age = now_() - last_checked;
  double probability =
      std::clamp((age - NO_CHECK_BEFORE) / (ALWAYS_CHECK_AFTER - NO_CHECK_BEFORE), 0.0, 1.0);
  return random_() < probability;
}

FileResult BackupDB_v2::check_file(std::string_view path_in, bool use_timestamps) {
  // Rows are keyed by absolute path, so a lookup does not depend on how the working directory and
  // a relative path were combined.
  std::string path = std::filesystem::absolute(std::filesystem::path(path_in)).string();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat '" + path + "'");
  }
  return check_file(path, st, use_timestamps);
}

FileResult BackupDB_v2::check_file(std::string_view path_in, const struct stat& st,
                                   bool use_timestamps) {
  FileResult result;
  // The result points back at this object for its did_ calls, so the database object must neither
  // move nor be destroyed while results are in use.
  result.db_ = this;
  result.path = std::filesystem::absolute(std::filesystem::path(path_in)).string();
  // A file replaced by a link since it was listed is not followed.
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(ELOOP, std::generic_category(),
                            "'" + result.path + "' is no longer a regular file");
  }
  result.size = static_cast<std::int64_t>(st.st_size);
  result.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  result.ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec);

  Statement row(db_, "SELECT size, mtime, ctime, fileid FROM local_files WHERE path = ?");
  row.text(result.path);
  // An unknown path still returns with path, size and times filled in, which did_upload needs to
  // record the file.
  if (!row.step()) return result;
  std::int64_t size = row.column_integer(0);
  // Read as a real and cut to whole seconds, so a stored 1700000000.7 still matches a file time of
  // 1700000000.
  std::int64_t mtime = static_cast<std::int64_t>(row.column_real(1));
  std::int64_t ctime = static_cast<std::int64_t>(row.column_real(2));
  std::int64_t fileid = row.column_integer(3);

  Statement cap(db_,
                "SELECT caps.filecap, last_upload.last_checked FROM caps, last_upload"
                " WHERE caps.fileid = ? AND last_upload.fileid = ?");
  cap.integer(fileid).integer(fileid);
  bool found = cap.step();
  // One difference is enough. The ctime counts too, so a chmod causes a new upload even when the
  // contents are the same. A path whose cap or upload row is missing is handled as changed.
  if (size != result.size || !use_timestamps || mtime != result.mtime || ctime != result.ctime ||
      !found) {
    // The file is not what was uploaded: forget the path (the cap's own
    // rows stay, other paths may share them).
    Statement forget(db_, "DELETE FROM local_files WHERE path = ?");
    forget.text(result.path);
    forget.execute();
    return result;
  }
  result.filecap_ = cap.column_bytes(0);
  result.should_check_ = check_due(cap.column_real(1));
  return result;
}

// Inserts first and lets the UNIQUE constraint refuse a known cap; the select then finds the id in
// either case. The last insert id would not do, as a refused insert leaves it unchanged. Callers
// run this inside their write transaction.
std::int64_t BackupDB_v2::get_or_allocate_fileid_for_cap(std::string_view filecap) {
  Statement insert(db_, "INSERT INTO caps (filecap) VALUES (?)");
  insert.blob(filecap).execute();
  Statement select(db_, "SELECT fileid FROM caps WHERE filecap = ?");
  select.blob(filecap);
  if (!select.step()) throw util::DBError("the cap just recorded is missing");
  return select.column_integer(0);
}

void BackupDB_v2::did_upload_file(std::string_view filecap, std::string_view path,
                                  std::int64_t mtime, std::int64_t ctime, std::int64_t size) {
  double now = now_();
  util::in_write_transaction(db_, [&] {
    std::int64_t fileid = get_or_allocate_fileid_for_cap(filecap);
    Statement upload(db_, "INSERT INTO last_upload VALUES (?, ?, ?)");
    // A refused insert undoes only that statement and leaves the transaction open, so the update
    // can follow. It is refused when the cap was recorded before, for instance through another
    // file with the same contents. An upload also counts as a check, so both times are set.
    if (!upload.integer(fileid).real(now).real(now).execute()) {
      Statement update(db_,
                       "UPDATE last_upload SET last_uploaded = ?, last_checked = ?"
                       " WHERE fileid = ?");
      update.real(now).real(now).integer(fileid).execute();
    }
    Statement local(db_, "INSERT INTO local_files VALUES (?, ?, ?, ?, ?)");
    // The insert is refused when the path still has a row, as when an unchanged file was uploaded
    // anew; the row is then pointed at the new cap.
    if (!local.text(path).integer(size).integer(mtime).integer(ctime).integer(fileid).execute()) {
      Statement update(db_,
                       "UPDATE local_files SET size = ?, mtime = ?, ctime = ?, fileid = ?"
                       " WHERE path = ?");
      update.integer(size).integer(mtime).integer(ctime).integer(fileid).text(path).execute();
    }
  });
}

void BackupDB_v2::did_check_file_healthy(std::string_view filecap) {
  double now = now_();
  util::in_write_transaction(db_, [&] {
    std::int64_t fileid = get_or_allocate_fileid_for_cap(filecap);
    Statement update(db_, "UPDATE last_upload SET last_checked = ? WHERE fileid = ?");
    update.real(now).integer(fileid).execute();
  });
}

// The key covers only the names and caps of the children, not the directory's own name or place,
// so a moved or renamed directory with the same contents finds its earlier cap.
DirectoryResult BackupDB_v2::check_directory(const DirectoryContents& contents) {
  DirectoryResult result;
  result.db_ = this;
  result.dirhash = directory_key(contents);
  Statement row(db_, "SELECT dircap, last_checked FROM directories WHERE dirhash = ?");
  row.blob(result.dirhash);
  if (!row.step()) return result;
  result.dircap_ = row.column_bytes(0);
  result.should_check_ = check_due(row.column_real(1));
  return result;
}

void BackupDB_v2::did_create_directory(std::string_view dircap, std::string_view dirhash) {
  double now = now_();
  util::in_write_transaction(db_, [&] {
    // dirhash is the primary key, so making a directory again for the same contents replaces the
    // old cap and restarts both times.
    Statement insert(db_, "INSERT OR REPLACE INTO directories VALUES (?, ?, ?, ?)");
    insert.blob(dirhash).blob(dircap).real(now).real(now).execute();
  });
}

void BackupDB_v2::did_check_directory_healthy(std::string_view dircap) {
  double now = now_();
  util::in_write_transaction(db_, [&] {
    // Matches by cap, which is not unique here: every key recorded with this cap is refreshed.
    Statement update(db_, "UPDATE directories SET last_checked = ? WHERE dircap = ?");
    update.real(now).blob(dircap).execute();
  });
}

std::optional<BackupDB_v2> get_backupdb(const std::string& dbfile, std::ostream& err,
                                        BackupDB_v2::Clock now, BackupDB_v2::Random random) {
  try {
    // A new file gets the full version 2 schema, while an older one goes through the step listed
    // under the version it leads to. Only a DBError becomes a message and an empty result; other
    // exceptions pass to the caller.
    util::Database db = util::get_db(dbfile, {schema_v2(), BACKUPDB_VERSION},
                                     {{2, upgrade_to_v2()}}, false, "backupdb");
    return BackupDB_v2(std::move(db), std::move(now), std::move(random));
  } catch (const util::DBError& e) {
    err << e.what() << "\n";
    return std::nullopt;
  }
}

}  // namespace merva::cli
