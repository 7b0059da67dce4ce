// The versioned SQLite opener (see dbutil.hpp).
#include "node/util/dbutil.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace merva::util {

namespace {

// Opens a versioned SQLite file and brings its schema to a wanted version. get_db opens the
// connection, has create build the schema when the file did not exist, then reads the recorded
// version and applies upgrade scripts one step at a time. The helpers borrow the connection's
// handle, which Database owns, and checks that lead to a write are made inside the same write
// transaction.
std::string name_and_path(std::string_view dbname, const std::string& dbfile) {
  return std::string(dbname) + " file " + dbfile;
}

// The recorded version; DBError "... file is unusable" when there is none.
std::int64_t read_version(const Database& db, std::string_view dbname) {
  auto unusable = [&](const std::string& why) {
    return DBError(std::string(dbname) + " file is unusable: " + why);
  };
  sqlite3_stmt* raw = nullptr;
  if (::sqlite3_prepare_v2(db.handle(), "SELECT version FROM version", -1, &raw, nullptr) !=
      SQLITE_OK) {
    throw unusable(::sqlite3_errmsg(db.handle()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
  int rc = ::sqlite3_step(raw);
  if (rc == SQLITE_DONE) throw unusable("no version is recorded");
  if (rc != SQLITE_ROW) throw unusable(::sqlite3_errmsg(db.handle()));
  // Checked first because sqlite3_column_int64 converts silently: the text 'abc' would read as
  // version 0.
  if (::sqlite3_column_type(raw, 0) != SQLITE_INTEGER) {
    throw unusable("the recorded version is not a whole number");
  }
  return ::sqlite3_column_int64(raw, 0);
}

bool has_version_table(const Database& db) {
  sqlite3_stmt* raw = nullptr;
  if (::sqlite3_prepare_v2(db.handle(),
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'version'",
                           -1, &raw, nullptr) != SQLITE_OK) {
    throw DBError(::sqlite3_errmsg(db.handle()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
  int rc = ::sqlite3_step(raw);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw DBError(::sqlite3_errmsg(db.handle()));
  return rc == SQLITE_ROW;
}

// Makes the schema unless another program made it meanwhile.
void create(const Database& db, const CreateVersion& create_version) {
  in_write_transaction(db, [&] {
    // Holding the write lock, no other program can add the table between this check and the
    // script. Returning early just commits an empty transaction.
    if (has_version_table(db)) return;
    db.execute_script(create_version.schema);
    sqlite3_stmt* raw = nullptr;
    if (::sqlite3_prepare_v2(db.handle(), "INSERT INTO version (version) VALUES (?)", -1, &raw,
                             nullptr) != SQLITE_OK) {
      throw DBError(::sqlite3_errmsg(db.handle()));
    }
    // Finalized as the lambda ends, so before in_write_transaction goes on to COMMIT or ROLLBACK.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
    ::sqlite3_bind_int64(raw, 1, create_version.version);
    if (::sqlite3_step(raw) != SQLITE_DONE) throw DBError(::sqlite3_errmsg(db.handle()));
  });
}

}  // namespace

void Database::execute_script(std::string_view sql) const {
  // A string_view need not end in a null byte, which sqlite3_exec requires.
  std::string text(sql);
  char* error = nullptr;
  if (::sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : ::sqlite3_errmsg(db_.get());
    ::sqlite3_free(error);
    throw DBError(message);
  }
}

Database get_db(const std::string& dbfile, const CreateVersion& create_version,
                const std::map<std::int64_t, std::string>& updaters, bool just_create,
                std::string_view dbname, std::chrono::milliseconds busy_timeout) {
  struct stat st;
  // Must come before the open, since SQLITE_OPEN_CREATE makes the missing file.
  bool must_create = ::stat(dbfile.c_str(), &st) != 0;
  sqlite3* raw = nullptr;
  int rc =
      ::sqlite3_open_v2(dbfile.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Wrapped before rc is checked, because a failed open usually still yields a handle that has to
  // be closed.
  Database db(raw);
  if (rc != SQLITE_OK) {
    throw DBError("Unable to create/open " + name_and_path(dbname, dbfile) + ": " +
                  (raw ? ::sqlite3_errmsg(raw) : ::sqlite3_errstr(rc)));
  }
  ::sqlite3_busy_timeout(db.handle(), static_cast<int>(busy_timeout.count()));
  try {
    // SQLite keeps this setting per connection and ignores changes to it inside a transaction, so
    // it is set before any begins.
    db.execute_script("PRAGMA foreign_keys = ON;");
  } catch (const DBError& e) {
    throw DBError(std::string(dbname) + " file is unusable: " + e.what());
  }
  if (must_create) {
    try {
      create(db, create_version);
    } catch (const DBError& e) {
      // Nothing was in the file before this call; leave no half-made one.
      ::unlink(dbfile.c_str());
      throw DBError("Unable to create/open " + name_and_path(dbname, dbfile) + ": " + e.what());
    }
  }
  std::int64_t version = read_version(db, dbname);
  // The version was still read, so a file without one fails even here, but it is not compared with
  // the target.
  if (just_create) return db;
  // Each step re-reads the version inside its transaction: another program
  // may have upgraded the file since it was read above.
  while (version < create_version.version) {
    bool stepped = false;
    try {
      in_write_transaction(db, [&] {
        version = read_version(db, dbname);
        // Updaters are keyed by the version they lead to: from 3 with target 5, script 4 runs,
        // then script 5 on the next pass.
        auto upgrade = updaters.find(version + 1);
        if (version >= create_version.version || upgrade == updaters.end()) return;
        db.execute_script(upgrade->second);
        ++version;
        stepped = true;
      });
    } catch (const DBError& e) {
      throw DBError("Unable to upgrade " + name_and_path(dbname, dbfile) + " to version " +
                    std::to_string(version + 1) + ": " + e.what());
    }
    // No step ran: either another program already reached the target or no script leads onward.
    // The check below tells these apart.
    if (!stepped) break;
  }
  if (version != create_version.version) {
    throw DBError("Unable to handle " + std::string(dbname) + " version " +
                  std::to_string(version));
  }
  return db;
}

}  // namespace merva::util
