// The backup database, private/backupdb.sqlite: what earlier backups
// uploaded, so that a new backup reuses the cap of a local file whose size
// and times are unchanged, and the immutable directory made before for the
// same child names and caps. Entries grow less trusted with age: from
// NO_CHECK_BEFORE after their last check they are checked on the grid again
// with a probability that grows to 1 at ALWAYS_CHECK_AFTER.
//
// Every recording operation is one transaction, committed at once, so a
// backup that is killed keeps what it recorded and the file stays whole.
// Two backups of one node directory share the file through SQLite's
// locking; the database is opened with a busy time-out, so the second one
// waits its turn instead of failing. Values always travel as bound
// parameters.
//
// Callers: the backup command, on its thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "node/util/dbutil.hpp"

namespace merva::cli {

inline constexpr double DAY = 86400;
inline constexpr double MONTH = 30 * DAY;
inline constexpr double NO_CHECK_BEFORE = MONTH;
inline constexpr double ALWAYS_CHECK_AFTER = 2 * MONTH;

// The schema version this program writes.
inline constexpr std::int64_t BACKUPDB_VERSION = 2;
// The schema of the first version (no `directories`), for the upgrade and
// its tests.
extern const std::string_view BACKUPDB_SCHEMA_V1;

class BackupDB_v2;

// What the database knows of one local file, with its size and times as
// check_file read them (whole seconds).
class FileResult {
 public:
  // The known cap, or none.
  const std::optional<std::string>& was_uploaded() const { return filecap_; }
  bool should_check() const { return should_check_; }
  void did_upload(std::string_view filecap);
  void did_check_healthy();

  std::string path;  // absolute
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;

 private:
  friend class BackupDB_v2;
  BackupDB_v2* db_ = nullptr;
  std::optional<std::string> filecap_;
  bool should_check_ = false;
};

// What the database knows of a directory with given child names and caps.
class DirectoryResult {
 public:
  const std::optional<std::string>& was_created() const { return dircap_; }
  bool should_check() const { return should_check_; }
  void did_create(std::string_view dircap);
  void did_check_healthy();

  std::string dirhash;

 private:
  friend class BackupDB_v2;
  BackupDB_v2* db_ = nullptr;
  std::optional<std::string> dircap_;
  bool should_check_ = false;
};

// Child name (UTF-8) to child cap.
using DirectoryContents = std::map<std::string, std::string>;

// The directory key: for each child in the byte order of names, the
// netstring of the name then the netstring of the cap; the tagged hash of
// the whole in lower-case base32.
std::string directory_key(const DirectoryContents& contents);

class BackupDB_v2 {
 public:
  // Seconds since the epoch, and a uniform number in [0, 1); tests fix
  // both.
  using Clock = std::function<double()>;
  using Random = std::function<double()>;
  explicit BackupDB_v2(util::Database db, Clock now = {}, Random random = {});

  // Reads the file's size and times without following a symbolic link
  // (std::system_error when it vanished, cannot be read or is no longer a
  // regular file), then looks it up. Without `use_timestamps` the file
  // always reads as not uploaded.
  FileResult check_file(std::string_view path, bool use_timestamps = true);
  // The same with the status the caller read itself (from the file it has
  // open, so what is uploaded is what was looked at).
  FileResult check_file(std::string_view path, const struct stat& status, bool use_timestamps);
  DirectoryResult check_directory(const DirectoryContents& contents);

  void did_upload_file(std::string_view filecap, std::string_view path, std::int64_t mtime,
                       std::int64_t ctime, std::int64_t size);
  void did_check_file_healthy(std::string_view filecap);
  void did_create_directory(std::string_view dircap, std::string_view dirhash);
  void did_check_directory_healthy(std::string_view dircap);

  const util::Database& database() const { return db_; }

 private:
  bool check_due(double last_checked);
  std::int64_t get_or_allocate_fileid_for_cap(std::string_view filecap);

  util::Database db_;
  Clock now_;
  Random random_;
};

// Opens or creates the database (upgrading a version 1 file); on failure
// prints the error on `err` and answers none.
std::optional<BackupDB_v2> get_backupdb(const std::string& dbfile, std::ostream& err,
                                        BackupDB_v2::Clock now = {},
                                        BackupDB_v2::Random random = {});

}  // namespace merva::cli
