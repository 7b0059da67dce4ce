// The pid file that keeps two nodes from running in one node directory.
//
// The pid file (`running.process`) holds "<pid> <creation time>\n", the
// creation time being the process's start in seconds since the epoch as the
// kernel reports it (/proc). Its sibling "<pid file>.lock" is held with an
// exclusive flock while the file is checked, written or removed, and is never
// deleted; it is the node's only lock between processes.
//
// Callers: the run command, before the event loop starts (check) and after it
// stops (cleanup). Blocking by design: the check waits up to 2 s for the lock.
#pragma once

#include <chrono>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>

namespace merva::util {

// Another node runs here, or holds the lock.
class ProcessInTheWay : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pid file is not "<pid> <creation time>".
class InvalidPidFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CannotRemovePidFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long check_pid_process waits for the lock.
inline constexpr std::chrono::milliseconds PID_LOCK_TIMEOUT{2000};

struct PidFileContents {
  long pid = 0;
  double creation_time = 0;
};

// Reads the pid file. InvalidPidFile unless it holds exactly two fields, a
// positive whole pid and a decimal number; an unreadable file is
// std::system_error.
PidFileContents parse_pidfile(const std::string& pidfile);

// Claims the pid file for this process. Under the lock (ProcessInTheWay
// "Another process is still locking ..." after `lock_timeout`): a pid file
// whose process is alive, whatever its creation time and whether or not we
// may signal it, raises ProcessInTheWay "A process is already running as PID
// ...". One whose process is gone is reported on `notices` and replaced. Then
// this process's pid and creation time are written atomically.
void check_pid_process(const std::string& pidfile, std::ostream& notices,
                       std::chrono::milliseconds lock_timeout = PID_LOCK_TIMEOUT);

// Removes the pid file under the lock (waiting as long as it takes);
// CannotRemovePidFile when that fails, also when the file is gone.
void cleanup_pidfile(const std::string& pidfile);

// The creation time of a process in seconds since the epoch, from /proc;
// std::system_error when it cannot be read (no such process).
double process_creation_time(long pid);

}  // namespace merva::util
