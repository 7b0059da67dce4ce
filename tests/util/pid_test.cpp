/*
 * Covers how a node claims a pid file: it takes a lock, looks at the recorded process, refuses if
 * that process is alive, and otherwise writes its own id and creation time. The outcome depends on
 * which processes exist and hold locks, so the tests fork real ones. Child keeps such a process in
 * a known state until the test lets it go, and the PidFile fixture gives each test a fresh
 * directory with helpers to write, check and read the record.
 */
#include "node/util/pid.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <sstream>

#include "node/util/fileutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::util {
namespace {

using ::testing::HasSubstr;

// A child process that runs `setup`, reports back, and then waits until
// let_go() (or the end of the object) before it exits.
class Child {
 public:
  // Two pipes link the processes: the child sends one byte through up once setup is done, then
  // blocks on down. The constructor waits for that byte, so the effects of setup are in place when
  // the test goes on.
  explicit Child(const std::function<bool()>& setup) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child must close its own copy of the write end of down, or its read would never see end
    // of file.
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char ok = 'n';
      // An exception must not unwind into the copy of the test runner that fork made. It counts as
      // a failed setup, since ok is still 'n'.
      try {
        ok = setup() ? 'y' : 'n';
      } catch (...) {
      }
      (void)!::write(up[1], &ok, 1);
      char c;
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char ok = 'n';
    // If the child dies before it reports, read returns 0 and the child counts as not ready.
    ready_ = ::read(up[0], &ok, 1) == 1 && ok == 'y';
    ::close(up[0]);
  }
  ~Child() {
    // This has to come before waitpid, or both processes would wait for each other.
    let_go();
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }
  long pid() const { return pid_; }
  void let_go() {
    if (to_child_ >= 0) ::close(to_child_);  // end of file wakes the child
    // Marks the pipe as closed, so the destructor does not close the same descriptor again after a
    // test has let go.
    to_child_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool ready_ = false;
};

class PidFile : public ::testing::Test {
 protected:
  void SetUp() override { pidfile_ = dir_ / "running.process"; }
  void put(std::string_view text) { write(pidfile_, text, "w"); }
  std::string contents() const { return to_text(read(pidfile_)); }
  static long self() { return static_cast<long>(::getpid()); }
  static double self_created() { return process_creation_time(self()); }
  static std::string record(long pid, double created) {
    return std::to_string(pid) + " " + std::to_string(created) + "\n";
  }
  // Runs check_pid_process and returns what it printed.
  std::string check() {
    std::ostringstream notices;
    check_pid_process(pidfile_, notices);
    return notices.str();
  }
  void expect_claimed_by_us() {
    PidFileContents now = parse_pidfile(pidfile_);
    EXPECT_EQ(now.pid, self());
    EXPECT_NEAR(now.creation_time, self_created(), 0.011);
  }

  tests::TempDir dir_;
  std::string pidfile_;
};

TEST_F(PidFile, ClaimsAFreshDirectory) {
  EXPECT_EQ(check(), "");
  EXPECT_THAT(contents(), ::testing::MatchesRegex("[0-9]+ [0-9]+\\.[0-9]+\n"));
  expect_claimed_by_us();
  EXPECT_TRUE(get_pathinfo(pidfile_ + ".lock").isfile);
  EXPECT_FALSE(get_pathinfo(pidfile_ + ".tmp").exists);
}

TEST_F(PidFile, AnotherNodeThatClaimedItStopsTheRun) {
  // The claim is made inside the child, so the file names a process other than the test, and one
  // that stays alive.
  Child node([&] {
    check_pid_process(pidfile_, std::cerr);
    return true;
  });
  ASSERT_TRUE(node.ready());
  try {
    check();
    FAIL() << "a second node claimed the pid file";
  } catch (const ProcessInTheWay& e) {
    EXPECT_EQ(std::string(e.what()),
              "A process is already running as PID " + std::to_string(node.pid()));
  }
  EXPECT_EQ(parse_pidfile(pidfile_).pid, node.pid());
}

TEST_F(PidFile, AnyLiveProcessBlocks) {
  // Whatever the recorded creation time (a reused id, too), and also a
  // process we may not signal.
  for (double offset : {0.0, -100.0, 10.0}) {
    put(record(self(), self_created() + offset));
    EXPECT_THROW(check(), ProcessInTheWay) << offset;
  }
  put(record(1, 0));
  try {
    check();
    FAIL() << "PID 1 was taken for stale";
  } catch (const ProcessInTheWay& e) {
    EXPECT_EQ(std::string(e.what()), "A process is already running as PID 1");
  }
  EXPECT_EQ(contents(), record(1, 0));
}

TEST_F(PidFile, PidOfAProcessThatIsGoneIsStale) {
  // A child that has exited and been reaped gives an id that was real but no longer belongs to a
  // process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  put(record(gone, self_created()));
  EXPECT_EQ(check(),
            "'" + pidfile_ + "' refers to " + std::to_string(gone) + " that isn't running\n");
  expect_claimed_by_us();
}

TEST_F(PidFile, LockHeldByAnotherProcessTimesOut) {
  std::string lockfile = pidfile_ + ".lock";
  Child holder([&] {
    // The descriptor stays open because closing it would drop the lock. The child's exit releases
    // it.
    int fd = ::open(lockfile.c_str(), O_RDWR | O_CREAT, 0666);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(holder.ready());
  try {
    check_pid_process(pidfile_, std::cerr, std::chrono::milliseconds(50));
    FAIL();
  } catch (const ProcessInTheWay& e) {
    EXPECT_EQ(std::string(e.what()), "Another process is still locking " + pidfile_);
  }
  // A run that fails to get the lock must not have written a claim.
  EXPECT_FALSE(get_pathinfo(pidfile_).exists);
  // Released while we wait: the lock comes well within the 2 s.
  holder.let_go();
  EXPECT_EQ(check(), "");
  expect_claimed_by_us();
}

TEST_F(PidFile, InvalidContents) {
  // The cases cover a wrong number of fields, an id that is not plain positive digits, a time that
  // is not a plain decimal, and an id too large for a 64-bit integer.
  for (const char* text : {"", "123", "123 4.5 6", "abc 1.0", "12 x", "0 1.0", "-5 1.0", "+5 1.0",
                           "12 1.2.3", "12 1e5", "12 .", "12 -1.0", "99999999999999999999 1"}) {
    put(text);
    try {
      parse_pidfile(pidfile_);
      FAIL() << "accepted '" << text << "'";
    } catch (const InvalidPidFile& e) {
      EXPECT_EQ(std::string(e.what()), "found invalid PID file in " + pidfile_);
    }
  }
  put("123");
  EXPECT_THROW(check(), InvalidPidFile);
  EXPECT_EQ(contents(), "123");  // left for the user to look at
}

TEST_F(PidFile, ValidContents) {
  struct Case {
    const char* text;
    long pid;
    double created;
  };
  for (const Case& c : {Case{"12 3", 12, 3.0}, Case{"12 3.25\n", 12, 3.25},
                        Case{" 7\t1700000000.5 \n\n", 7, 1700000000.5}, Case{"7 .5", 7, 0.5},
                        Case{"7 5.", 7, 5.0}}) {
    put(c.text);
    PidFileContents parsed = parse_pidfile(pidfile_);
    EXPECT_EQ(parsed.pid, c.pid) << c.text;
    // Exact comparison works because these times, such as 3.25 and 1700000000.5, have exact binary
    // values.
    EXPECT_EQ(parsed.creation_time, c.created) << c.text;
  }
  // A missing file is reported as a system error, apart from a file with bad contents.
  EXPECT_THROW(parse_pidfile(dir_ / "missing"), std::system_error);
}

TEST_F(PidFile, Cleanup) {
  check();
  cleanup_pidfile(pidfile_);
  EXPECT_FALSE(get_pathinfo(pidfile_).exists);
  // The lock file stays behind. If it were deleted, two processes could each lock a different file
  // of the same name.
  EXPECT_TRUE(get_pathinfo(pidfile_ + ".lock").exists);
  try {
    cleanup_pidfile(pidfile_);
    FAIL();
  } catch (const CannotRemovePidFile& e) {
    EXPECT_EQ(std::string(e.what()),
              "Couldn't remove '" + pidfile_ + "': No such file or directory.");
  }
}

}  // namespace
}  // namespace merva::util
