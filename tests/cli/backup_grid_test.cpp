// backup, status, check, deep-check, manifest and stats against the gateway
// of a real client node (`merva run`) on a loopback grid of real processes,
// as a user runs them: backups of a tree that reuse what is unchanged, a
// backup killed halfway and run again, the status tables of a node that has
// done one upload and one download, and the check commands on a small tree
// with one damaged file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "node/cli/common_http.hpp"
#include "node/core/uri.hpp"
#include "node/storage/common.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::tests {
namespace {

namespace fs = std::filesystem;

// The standard fixes the output of mt19937 for a given seed, so calling this again with the same
// size and seed gives the same bytes. Tests rely on that to compare downloads without keeping the
// data.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

// Written with a modification time an hour back: the backup records only
// files that were not touched in the second their upload started.
void spit(const fs::path& path, const std::string& data, int age = 3600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
  // A negative age gives a time in the future: -100 means a hundred seconds ahead.
  auto when = static_cast<time_t>(std::time(nullptr) - age);
  utimbuf times{when, when};
  ::utime(path.c_str(), &times);
}

// A final newline does not produce an empty last entry, and empty text gives no lines, so the size
// is the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only for caps that have a storage index, which a literal file does not. The cap must come
// without the newline that commands print after it.
std::string storage_index_of(const std::string& cap) {
  auto parsed = std::dynamic_pointer_cast<const IURI>(from_string(std::string_view(cap)));
  return to_text(storage::si_b2a(*parsed->get_storage_index()));
}

// The counts of the backup report's first line.
struct Counts {
  // No real count is negative, so -1 means that the report line was not found, and comparisons
  // with an expected count fail visibly.
  int uploaded = -1, reused = -1, files_skipped = -1, created = -1, dirs_reused = -1,
      dirs_skipped = -1;
};
// The captures are in the order of the fields of Counts. " 1 files uploaded (3 reused), 0 files
// skipped, 3 directories created (2 reused), 0 directories skipped" gives {1, 3, 0, 3, 2, 0}.
Counts counts_of(const std::string& out) {
  std::smatch m;
  static const std::regex line(
      R"( (\d+) files uploaded \((\d+) reused\), (\d+) files skipped, (\d+) directories created )"
      R"(\((\d+) reused\), (\d+) directories skipped\n)");
  if (!std::regex_search(out, m, line)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
          std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
}

class BackupGridTest : public ::testing::Test {
 protected:
  // One grid for both suites, made by the first and stopped when the
  // program's tests end.
  static void SetUpTestSuite() {
    // CheckGridTest inherits this function, so GoogleTest calls it once for each suite; the second
    // call finds the grid and returns. The event loop is made before the grid, which takes a
    // reference to it.
    if (grid_) return;
    dir_ = new TempDir;
    loop_ = new util::EventLoop;
    grid_ = new ProcessGrid(*loop_, dir_->path(), 3);
    nodedir_ = new std::string(*dir_ / "client");
    client_ = start_client(*nodedir_).release();
  }

 public:
  // The order matters: the client goes before the grid it uses, the grid before its event loop,
  // and the temporary directory last, since the processes keep their files there. If no suite ran,
  // the pointers are null and deleting them does nothing.
  static void stop_grid() {
    delete client_;
    delete grid_;
    delete loop_;
    delete nodedir_;
    delete dir_;
    grid_ = nullptr;
  }

 protected:
  // A client node of the grid, running, with every server connected.
  static std::unique_ptr<ChildProcess> start_client(const std::string& nodedir) {
    // Any two of three shares restore a file, so the tests can delete one. An upload needs all
    // three servers, however. Port 0 lets the system choose a free port, which is then read from
    // node.url.
    merva_command(MERVA_PROGRAM,
                  {"create-client", "--introducer=" + grid_->introducer_furl(),
                   "--nickname=backup-client", "--shares-needed=2", "--shares-happy=3",
                   "--shares-total=3", "--webport=tcp:0:interface=127.0.0.1", nodedir});
    auto client = run_node(MERVA_PROGRAM, nodedir);
    std::string url = wait_for_node_file(*client, nodedir + "/node.url");
    auto port = tests::port_of(url);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // An upload started before all three servers are connected could not place its shares as
    // configured. The count is polled every 200 ms, and after 60 seconds the start is given up
    // with an exception.
    while (connected_servers(http_get(port, "/?t=json").body) < 3) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("servers missing");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return client;
  }

  // An empty nodedir stands for the shared client; the status test passes its own.
  static CliResult merva(std::vector<std::string> args, const std::string& nodedir = "") {
    args.insert(args.begin(), {"--node-directory", nodedir.empty() ? *nodedir_ : nodedir});
    return run_cli(args);
  }
  // A failure is recorded but the test goes on, and the caller still gets whatever was printed.
  static std::string ok(std::vector<std::string> args) {
    auto r = merva(args);
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.out << r.err;
    return r.out;
  }
  // name -> cap of a grid directory's children.
  static std::map<std::string, std::string> children(const std::string& where) {
    std::map<std::string, std::string> out;
    // Fields are split at white space, so this works only for names without blanks, which the
    // entries made in these tests satisfy.
    for (const auto& line : lines_of(ok({"ls", "--uri", where}))) {
      std::istringstream fields(line);
      std::string name, cap;
      fields >> name >> cap;
      out[name] = cap;
    }
    return out;
  }
  static std::string local(const std::string& name) { return *dir_ / ("local/" + name); }
  static std::vector<std::string> storage_dirs() {
    std::vector<std::string> dirs;
    for (std::size_t i = 0; i < grid_->size(); ++i) dirs.push_back(grid_->node_dir(i).string());
    return dirs;
  }
  // Looks in the servers' directories on disk, not through the gateway. Each line is the path of
  // one share file, so callers can count the shares or delete one.
  static std::vector<std::string> share_files(const std::string& cap) {
    std::vector<std::string> args = {"debug", "find-shares", storage_index_of(cap)};
    for (const auto& d : storage_dirs()) args.push_back(d);
    return lines_of(run_cli(args).out);
  }

  // Shared by both suites. These are plain pointers, so the objects end in the order stop_grid
  // sets and not during static destruction.
  static TempDir* dir_;
  static util::EventLoop* loop_;
  static ProcessGrid* grid_;
  static ChildProcess* client_;
  static std::string* nodedir_;
};

TempDir* BackupGridTest::dir_ = nullptr;
util::EventLoop* BackupGridTest::loop_ = nullptr;
ProcessGrid* BackupGridTest::grid_ = nullptr;
ChildProcess* BackupGridTest::client_ = nullptr;
std::string* BackupGridTest::nodedir_ = nullptr;

class StopGrid : public ::testing::Environment {
 public:
  void TearDown() override { BackupGridTest::stop_grid(); }
};
// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the object and calls its TearDown after the last suite.
const auto* stop_grid_ = ::testing::AddGlobalTestEnvironment(new StopGrid);

TEST_F(BackupGridTest, BackupsReuseWhatIsUnchangedAndLatestMoves) {
  std::map<std::string, std::string> tree{
      {"top.txt", "a small file"},
      {"a/one.bin", random_bytes(70000, 1)},
      {"a/b/two.bin", random_bytes(3000, 2)},
      {"c/three.bin", random_bytes(90000, 3)},
  };
  for (const auto& [name, data] : tree) spit(local("tree/" + name), data);
  fs::create_directories(local("tree/empty"));
  ok({"create-alias", "bk"});

  // TO is missing: it is made with its Archives.
  auto r = merva({"backup", local("tree"), "bk:backups"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Four files, then five directories (a/b, a, c, empty, the top).
  Counts first = counts_of(r.out);
  EXPECT_EQ(first.uploaded, 4) << r.out;
  EXPECT_EQ(first.reused, 0);
  EXPECT_EQ(first.files_skipped, 0);
  EXPECT_EQ(first.created, 5);
  EXPECT_EQ(first.dirs_reused, 0);
  // Progress counts files and directories together: four files and five directories make nine
  // steps.
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex(R"(^Backing up 1/9\.\.\. 0h 0m \d+s elapsed\.\.\.\n)")))
      << r.out;
  EXPECT_NE(r.out.find("Backing up 9/9... "), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"( backup done, elapsed time: 0:00:\d\d\n$)")))
      << r.out;

  auto top = children("bk:backups");
  ASSERT_EQ(top.size(), 2u) << ok({"ls", "bk:backups"});
  std::string latest = top.at("Latest");
  EXPECT_TRUE(latest.starts_with("URI:DIR2-CHK:")) << latest;
  auto archives = children("bk:backups/Archives");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(archives.begin()->first, std::regex(R"(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\dZ)")))
      << archives.begin()->first;
  // Latest and the dated archive entry are two links to the same immutable directory, so their
  // caps are equal.
  EXPECT_EQ(archives.begin()->second, latest);
  for (const auto& [name, data] : tree) EXPECT_EQ(ok({"get", "bk:backups/Latest/" + name}), data);
  EXPECT_EQ(ok({"ls", "-F", "bk:backups/Latest"}), "a/\nc/\nempty/\ntop.txt\n");

  // At once again: nothing uploaded or made, the same top directory.
  r = merva({"backup", "-v", local("tree"), "bk:backups"});
  ASSERT_EQ(r.status, 0) << r.err;
  Counts second = counts_of(r.out);
  EXPECT_EQ(second.uploaded, 0) << r.out;
  EXPECT_EQ(second.reused, 4);
  EXPECT_EQ(second.created, 0);
  EXPECT_EQ(second.dirs_reused, 5);
  EXPECT_NE(r.out.find("skipping '" + local("tree/a/one.bin") + "'..\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" re-using old directory for '" + local("tree") + "'\n"), std::string::npos);
  // Reused entries were taken from the database without asking the grid about them.
  EXPECT_NE(r.out.find(" 0 files checked, 0 directories checked\n"), std::string::npos);
  EXPECT_EQ(children("bk:backups").at("Latest"), latest);
  for (const auto& [name, cap] : children("bk:backups/Archives")) EXPECT_EQ(cap, latest) << name;

  // One changed file: it alone is uploaded, and the directories above it
  // are made anew; Latest moves to the new top.
  spit(local("tree/a/b/two.bin"), random_bytes(3000, 4), 7200);
  r = merva({"backup", local("tree"), "bk:backups"});
  ASSERT_EQ(r.status, 0) << r.err;
  Counts third = counts_of(r.out);
  EXPECT_EQ(third.uploaded, 1) << r.out;
  EXPECT_EQ(third.reused, 3);
  // The new directories are a/b, a and the top, as each contains a cap that changed. c and empty
  // are untouched and make up the two reused ones.
  EXPECT_EQ(third.created, 3);
  EXPECT_EQ(third.dirs_reused, 2);
  std::string moved = children("bk:backups").at("Latest");
  EXPECT_NE(moved, latest);
  EXPECT_EQ(ok({"get", "bk:backups/Latest/a/b/two.bin"}), random_bytes(3000, 4));
  bool found = false;
  for (const auto& [name, cap] : children("bk:backups/Archives")) found = found || cap == moved;
  EXPECT_TRUE(found);

  // --ignore-timestamps uploads every file again, to the same caps.
  r = merva({"backup", "--ignore-timestamps", local("tree"), "bk:backups"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(counts_of(r.out).uploaded, 4) << r.out;
  // The option applies to files only. Since the file caps come out the same, the directories have
  // unchanged contents and are still reused.
  EXPECT_EQ(counts_of(r.out).dirs_reused, 5) << r.out;
  EXPECT_EQ(children("bk:backups").at("Latest"), moved);
}

TEST_F(BackupGridTest, ABackupInASecondThatHasOneIsLinkedBesideIt) {
  spit(local("twice/a.txt"), "a");
  ok({"create-alias", "tw"});
  ok({"backup", local("twice"), "tw:"});
  // Every second of the next two minutes already has an archive: the next
  // backup lands in one of them, whatever the machine's pace.
  std::string archives = children("tw:").at("Archives");
  auto before = children("tw:Archives");
  // The first archive may fall within the next two minutes as well (a fast
  // machine), so the count below is what was there plus what was taken.
  const std::size_t archived = before.size();
  Value taken = Value::map();
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < 120; ++i) {
    std::time_t t = now + i;
    // Archive names are in UTC, hence gmtime_r. A name such as "2001-02-03_04:05:06Z" is 20
    // characters, so the buffer has room for it and its terminator.
    std::tm utc{};
    gmtime_r(&t, &utc);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d_%H:%M:%SZ", &utc);
    // The entry made by the first backup keeps its cap; adding its name again would replace it and
    // make the expected total wrong.
    if (before.contains(name)) continue;
    taken.as_map().insert(
        Value(name), Value::list({Value("filenode"), Value::map({{"ro_uri", "URI:LIT:mfrgg"}})}));
  }
  std::string node_url = detail::strip(to_text(util::read(*nodedir_ + "/node.url")));
  // One request links all the names together. Separate commands could use up much of the
  // two-minute window that the names cover.
  auto linked =
      cli::do_http("POST", node_url + "uri/" + cli::escape_path(archives) + "?t=set_children",
                   util::jsonbytes::dumps(taken));
  ASSERT_EQ(linked->status, 200) << linked->read();
  // Read back from the grid, so that the later comparison uses the caps as the directory really
  // lists them.
  for (const auto& [name, cap] : children("tw:Archives")) before[name] = cap;
  ASSERT_EQ(before.size(), archived + taken.as_map().size());

  ok({"backup", local("twice"), "tw:"});
  auto after = children("tw:Archives");
  EXPECT_EQ(after.size(), before.size() + 1);
  std::vector<std::string> beside;
  for (const auto& [name, cap] : after) {
    if (!before.contains(name)) beside.push_back(name);
  }
  // The occupied names must still have their old caps. If one were missing, the lookup would give
  // an empty cap and the comparison would fail.
  for (const auto& [name, cap] : before) EXPECT_EQ(after[name], cap) << name;
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_TRUE(beside.front().ends_with("Z-2")) << beside.front();
  EXPECT_EQ(after.at(beside.front()), children("tw:").at("Latest"));
}

TEST_F(BackupGridTest, LinksExclusionsAndFreshFiles) {
  spit(local("outside/secret.txt"), "outside the tree");
  spit(local("skips/kept.txt"), "kept");
  spit(local("skips/build.tmp"), "excluded");
  spit(local("skips/.git/config"), "excluded with its directory");
  spit(local("skips/sub/deep.tmp"), "excluded at every depth");
  fs::create_directory_symlink(local("outside"), local("skips/linked-dir"));
  fs::create_symlink(local("outside/secret.txt"), local("skips/linked-file"));
  ok({"create-alias", "sk"});

  // The pattern is given with blanks around it and must still match, so these are not part of it.
  // The symlinks match no exclusion and are met as entries to back up.
  auto r = merva({"backup", "--exclude", " *.tmp ", "--exclude-vcs", local("skips"), "sk:"});
  // Status 2 stands for a backup that was made but left something out: Latest is linked all the
  // same, as the listings below show.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  std::string err = r.err;
  EXPECT_NE(err.find("WARNING: cannot backup symlink '" + local("skips/linked-dir") + "'\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: cannot backup symlink '" + local("skips/linked-file") + "'\n"),
            std::string::npos)
      << err;
  Counts counts = counts_of(r.out);
  EXPECT_EQ(counts.uploaded, 1) << r.out;
  EXPECT_EQ(counts.files_skipped, 2);
  // sub is empty once its file is excluded: an empty directory that an
  // earlier backup made may be reused.
  EXPECT_EQ(counts.created + counts.dirs_reused, 2);
  EXPECT_EQ(ok({"ls", "-F", "sk:Latest"}), "kept.txt\nsub/\n");
  EXPECT_EQ(ok({"ls", "sk:Latest/sub"}), "");

  // A file whose modification time is not behind the upload's start may
  // have changed unseen in that second: it is uploaded, never recorded.
  spit(local("fresh/now.txt"), "changing", -100);
  ok({"create-alias", "fr"});
  for (int run = 0; run < 2; ++run) {
    r = merva({"backup", local("fresh"), "fr:"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(counts_of(r.out).uploaded, 1) << "run " << run << ": " << r.out;
  }
}

TEST_F(BackupGridTest, UnlistableSourcesLinkNothing) {
  ok({"create-alias", "un"});
  spit(local("listed/a.txt"), "a");
  ok({"backup", local("listed"), "un:"});
  std::string latest = children("un:").at("Latest");

  auto r = merva({"backup", local("no-such-directory"), "un:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "WARNING: permission denied on directory '" + local("no-such-directory") +
                       "'\nERROR: nothing was backed up: cannot list '" +
                       local("no-such-directory") + "'\n");
  // A source that cannot be listed must not end up as an empty snapshot: Latest stays where it was
  // and no archive is added.
  EXPECT_EQ(children("un:").at("Latest"), latest);
  EXPECT_EQ(children("un:Archives").size(), 1u);

  r = merva({"backup", local("listed"), "nowhere:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unknown alias 'nowhere'"), std::string::npos) << r.err;
  // An unreadable database stops the command before anything is sent.
  std::string db = *nodedir_ + "/private/backupdb.sqlite";
  fs::rename(db, db + ".kept");
  // A directory under the database's name cannot be opened by SQLite, even by a user whom file
  // permissions would not stop.
  fs::create_directory(db);
  r = merva({"backup", local("listed"), "un:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Unable to create/open backupdb file " + db)) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nERROR: Unable to load backup db.\n")) << r.err;
  // The database is put back because the other tests use the same node directory. Only EXPECT
  // checks come between, so a failed one does not skip this step.
  fs::remove(db);
  fs::rename(db + ".kept", db);
}

// Killed with SIGKILL halfway: the database stays whole and the next run
// reuses every file the first one recorded.
TEST_F(BackupGridTest, AKilledBackupIsResumed) {
  constexpr int FILES = 24;
  for (int i = 0; i < FILES; ++i) {
    spit(local("many/d" + std::to_string(i % 3) + "/f" + std::to_string(i)),
         random_bytes(80000, 100 + i));
  }
  ok({"create-alias", "kill"});
  // A separate process is needed here, as run_cli gives no handle by which the command could be
  // killed halfway.
  ChildProcess backup(
      {MERVA_PROGRAM, "--node-directory", *nodedir_, "backup", local("many"), "kill:"});
  // When step 10 is announced, nine files have been dealt with. That is where the lower bound of
  // nine reused files below comes from.
  backup.wait_for_line("Backing up 10/", std::chrono::minutes(2));
  backup.kill();
  // Nothing was linked yet.
  EXPECT_EQ(ok({"ls", "kill:"}), "Archives\n")
      << "the node printed:\n" << node_output(*nodedir_ + "/node.url");

  // The file is opened directly with SQLite, without the backup code. An intact database answers
  // the check with the single row "ok"; problems would be appended as further text.
  std::string db = *nodedir_ + "/private/backupdb.sqlite";
  sqlite3* handle = nullptr;
  ASSERT_EQ(::sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  std::string check;
  ::sqlite3_exec(
      handle, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0];
        // Any other value would make SQLite stop before the remaining rows.
        return 0;
      },
      &check, nullptr);
  ::sqlite3_close(handle);
  EXPECT_EQ(check, "ok");

  auto r = merva({"backup", local("many"), "kill:"});
  ASSERT_EQ(r.status, 0) << r.err;
  Counts counts = counts_of(r.out);
  // A lower bound only, because more files may have been finished between the progress line and
  // the kill.
  EXPECT_GE(counts.reused, 9) << r.out;
  EXPECT_EQ(counts.uploaded + counts.reused, FILES) << r.out;
  EXPECT_EQ(ok({"ls", "kill:"}), "Archives\nLatest\n");
  // File 7 is in d1, since 7 % 3 is 1, and its seed is 100 + 7.
  EXPECT_EQ(ok({"get", "kill:Latest/d1/f7"}), random_bytes(80000, 107));
}

TEST_F(BackupGridTest, StatusOfANodeAfterOneUploadAndOneDownload) {
  // A client of its own, because the totals and the list of recent operations would otherwise
  // include the work of the other tests.
  std::string nodedir = *dir_ / "status-client";
  auto client = start_client(nodedir);
  std::string data = random_bytes(100000, 9);
  spit(local("status.bin"), data);
  auto put = merva({"put", local("status.bin")}, nodedir);
  ASSERT_EQ(put.status, 0) << put.err;
  std::string cap = put.out.substr(0, put.out.size() - 1);
  ASSERT_EQ(merva({"get", cap}, nodedir).out, data);

  ::setenv("COLUMNS", "80", 1);
  // COLUMNS is set only around this run, so that the table does not depend on the terminal the
  // tests are started from.
  auto r = merva({"status"}, nodedir);
  ::unsetenv("COLUMNS");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string si = storage_index_of(cap);
  std::string closing = "\u2559\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2568\u2500";
  auto lines = lines_of(r.out);
  // Stops here if the output is too short, as the lines up to index 9 are read without further
  // checks.
  ASSERT_GE(lines.size(), 10u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Statistics \(for last \d+ seconds?\):)")))
      << lines[0];
  EXPECT_EQ(lines[1], "    uploaded 100.00 kB in 1 files");
  EXPECT_EQ(lines[2], "  downloaded 100.00 kB in 1 files");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "No active operations.");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Recent operations:");
  EXPECT_EQ(
      lines[7],
      "\u2553 type  \u2565 storage index              \u2565 size       \u2565 status message");
  // Newest first: the download, then the upload.
  EXPECT_TRUE(std::regex_match(
      lines[8], std::regex("\u2551  get  \u2551 " + si + " \u2551 100.00 kB  \u2551 .+")))
      << lines[8];
  EXPECT_TRUE(std::regex_match(
      lines[9], std::regex("\u2551  put  \u2551 " + si + " \u2551 100.00 kB  \u2551 Finished")))
      << lines[9];
  ASSERT_GE(lines.size(), 11u);
  EXPECT_TRUE(lines[10].starts_with(closing)) << lines[10];

  // The gateway stopped.
  std::string url = wait_for_node_file(*client, nodedir + "/node.url");
  while (url.ends_with('/')) url.pop_back();
  // The kill leaves node.url in place, so the command still finds an address but gets no answer.
  // That is the case that ends with status 2.
  client->kill();
  r = merva({"status"}, nodedir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("failed to retrieve data: Failed to get json from '" + url + "': "))
      << r.err;
}

// A small tree for the check commands: a literal file, an immutable file
// that lost one of its three shares, and a subdirectory with a healthy one.
struct CheckTree {
  std::string good, bad;
};
// Made once and then shared, so the tests depend on their order: those that expect the damaged
// file must come before the repair test, which restores it.
CheckTree* check_tree_ = nullptr;

class CheckGridTest : public BackupGridTest {
 protected:
  void SetUp() override {
    // The pointer is set before the tree is filled, so a setup that fails partway is not tried
    // again for the next test.
    if (check_tree_) return;
    check_tree_ = new CheckTree;
    ok({"create-alias", "ck"});
    ok({"mkdir", "ck:sub"});
    spit(local("ck/small.txt"), "literal");
    spit(local("ck/good.bin"), random_bytes(60000, 20));
    spit(local("ck/bad.bin"), random_bytes(60000, 21));
    ok({"put", local("ck/small.txt"), "ck:small.txt"});
    check_tree_->good = ok({"put", local("ck/good.bin"), "ck:sub/good.bin"});
    check_tree_->bad = ok({"put", local("ck/bad.bin"), "ck:bad.bin"});
    // put prints the cap with a newline, which has to go before the cap is parsed or compared.
    check_tree_->good.pop_back();
    check_tree_->bad.pop_back();
    auto shares = share_files(check_tree_->bad);
    ASSERT_EQ(shares.size(), 3u);
    // Two of the three shares remain. That is enough to read the file and to repair it, but not to
    // count as healthy.
    fs::remove(shares.at(0));
  }
  const std::string& good() const { return check_tree_->good; }
  const std::string& bad() const { return check_tree_->bad; }
};

TEST_F(CheckGridTest, ManifestListsTheTree) {
  auto lines = lines_of(ok({"manifest", "ck:"}));
  std::set<std::string> paths;
  // A line is a cap, a space and a path. The root has an empty path, so its line ends with the
  // space and yields "".
  for (const auto& line : lines) paths.insert(line.substr(line.find(' ') + 1));
  EXPECT_EQ(paths, (std::set<std::string>{"", "bad.bin", "small.txt", "sub", "sub/good.bin"}))
      << ok({"manifest", "ck:"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), bad() + " bad.bin"), lines.end());

  // Storage indexes: not for the literal file.
  auto indexes = lines_of(ok({"manifest", "-s", "ck:"}));
  // The four are the root, sub and the two binary files.
  EXPECT_EQ(indexes.size(), 4u);
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), storage_index_of(good())), indexes.end());
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), storage_index_of(bad())), indexes.end());
  auto raw = lines_of(ok({"manifest", "--raw", "ck:sub"}));
  EXPECT_EQ(raw.size(), 3u);  // the directory, the file, the statistics
}

TEST_F(CheckGridTest, StatsCountsAndSizes) {
  std::string out = ok({"stats", "ck:"});
  // Two files of 60000 bytes give 120000, which is 117.19 when divided by 1024. The two
  // directories are the root and sub.
  EXPECT_TRUE(
      out.starts_with("Counts and Total Sizes:\n"
                      " count-immutable-files: 2\n"
                      "   count-mutable-files: 0\n"
                      "   count-literal-files: 1\n"
                      "           count-files: 3\n"
                      "     count-directories: 2\n"
                      "  size-immutable-files: 120000    (120.00 kB, 117.19 kiB)\n"))
      << out;
  EXPECT_NE(out.find("    size-literal-files: 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Size Histogram:\n"), std::string::npos) << out;
  // Both 60000-byte files fall into the same histogram bucket, hence the count of 2.
  EXPECT_NE(out.find(" : 2    (100.00 kB, 97.66 kiB)\n"), std::string::npos) << out;
  auto raw = merva({"stats", "--raw", "ck:"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_NE(raw.out.find("\"count-immutable-files\": 2"), std::string::npos) << raw.out;
}

TEST_F(CheckGridTest, CheckReportsOneObject) {
  std::string good_si = storage_index_of(good()), bad_si = storage_index_of(bad());
  EXPECT_EQ(ok({"check", "ck:sub/good.bin"}),
            "Summary: Healthy\n storage index: " + good_si +
                "\n good-shares: 3 (encoding is 2-of-3)\n wrong-shares: 0\n");
  std::string bad = ok({"check", "ck:bad.bin"});
  EXPECT_TRUE(bad.starts_with("Summary: Not Healthy")) << bad;
  EXPECT_NE(bad.find(" storage index: " + bad_si + "\n good-shares: 2 (encoding is 2-of-3)\n"),
            std::string::npos)
      << bad;
  // A literal file has no storage index, so the label is printed with nothing after it.
  EXPECT_EQ(ok({"check", "ck:small.txt"}), "Summary: Healthy (LIT)\n storage index: \n");
  auto raw = merva({"check", "--raw", "ck:bad.bin"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_NE(raw.out.find("\"count-shares-good\": 2"), std::string::npos) << raw.out;
  // The first failing location stops the command.
  auto r = merva({"check", "ck:missing", "ck:small.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("\"ERROR: 404 ")) << r.err;
}

TEST_F(CheckGridTest, DeepCheckCountsTheUnhealthyFile) {
  auto r = merva({"deep-check", "-v", "ck:"});
  // An unhealthy object is a finding, not a failure of the command, so the status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<root>: Healthy"), lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "'small.txt': Healthy (LIT)"), lines.end())
      << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "'sub/good.bin': Healthy"), lines.end()) << r.out;
  ASSERT_FALSE(lines.empty());
  // The five objects are two directories, two binary files and the literal file.
  EXPECT_EQ(lines.back(), "done: 5 objects checked, 4 healthy, 1 unhealthy") << r.out;
  EXPECT_EQ(ok({"deep-check", "ck:sub"}), "done: 2 objects checked, 2 healthy, 0 unhealthy\n");
}

TEST_F(CheckGridTest, RepairRestoresTheLostShare) {
  std::string out = ok({"check", "--repair", "ck:bad.bin"});
  // The share count describes the file as it was found, before the repair; the new total is
  // checked on disk below.
  EXPECT_EQ(out, "Summary: not healthy\n storage index: " + storage_index_of(bad()) +
                     "\n good-shares: 2 (encoding is 2-of-3)\n wrong-shares: 0\n"
                     " repair successful\n");
  EXPECT_EQ(share_files(bad()).size(), 3u);
  EXPECT_EQ(ok({"deep-check", "ck:"}), "done: 5 objects checked, 5 healthy, 0 unhealthy\n");

  // Lost again, and repaired by the deep check.
  fs::remove(share_files(bad()).at(1));
  auto r = merva({"deep-check", "--repair", "-v", "ck:"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "'bad.bin': not healthy"), lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "'sub/good.bin': healthy"), lines.end()) << r.out;
  // With --repair the totals come in two parts. The file counts as unhealthy before and healthy
  // after, so 4 and 1 become 5 and 0.
  EXPECT_TRUE(
      r.out.ends_with("done: 5 objects checked\n"
                      " pre-repair: 4 healthy, 1 unhealthy\n"
                      " 1 repairs attempted, 1 successful, 0 failed\n"
                      " post-repair: 5 healthy, 0 unhealthy\n"))
      << r.out;
  EXPECT_EQ(share_files(bad()).size(), 3u);
}

}  // namespace
}  // namespace merva::tests
