// Opening, creating and upgrading an SQLite database that records its schema
// version in a table `version` (one row, column `version`).
//
// Caller: the backup command's database. Synchronous; the database belongs to
// the thread that opened it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace merva::util {

// Failure to open, create, read or upgrade a database.
class DBError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open database connection; closed when the object goes away.
class Database {
 public:
  explicit Database(sqlite3* db) : db_(db, ::sqlite3_close) {}
  sqlite3* handle() const { return db_.get(); }
  // Runs statements of this program's own fixed text (schemas, upgrades);
  // values from outside go through bound parameters of prepared statements.
  // Throws DBError.
  void execute_script(std::string_view sql) const;

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
};

// Runs `work` in a write transaction taken at once (BEGIN IMMEDIATE): all of
// it is recorded or, when it throws, none. A second program on the same
// file waits (the busy time-out) instead of reading what is about to change.
template <class Work>
void in_write_transaction(const Database& db, Work&& work) {
  db.execute_script("BEGIN IMMEDIATE");
  try {
    work();
    db.execute_script("COMMIT");
  } catch (...) {
    ::sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The schema of a new database and the version it should reach.
struct CreateVersion {
  std::string schema;  // must create the table `version` with a column `version`
  std::int64_t version = 0;
};

// Opens `dbfile` (its directory must exist) with foreign keys enforced. A new
// file gets `create_version.schema` and its version in one transaction. Then,
// unless `just_create`, the upgrade script for each next version is applied in
// its own transaction (each records its version itself) until the target is
// reached. DBError "Unable to create/open ...", "... file is unusable: ..." or
// "Unable to handle <dbname> version <n>" (newer than the target, or no
// upgrade path). Scripts hold no transaction statements of their own.
//
// A statement that finds the file locked by another connection retries for
// up to `busy_timeout` before it fails, so two programs sharing one file
// take turns instead of failing.
Database get_db(const std::string& dbfile, const CreateVersion& create_version,
                const std::map<std::int64_t, std::string>& updaters = {}, bool just_create = false,
                std::string_view dbname = "db",
                std::chrono::milliseconds busy_timeout = std::chrono::seconds(60));

}  // namespace merva::util
