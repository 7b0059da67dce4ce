// The pid file under its lock file (see pid.hpp).
#include "node/util/pid.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "node/util/fileutil.hpp"

namespace merva::util {

namespace {

// The lock file, held with an exclusive flock while this object lives.
class PidLock {
 public:
  explicit PidLock(const std::string& pidfile) : path_(pidfile + ".lock") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) detail::throw_os_error("open lock file", path_);
  }
  ~PidLock() { ::close(fd_); }  // closing releases the flock
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;

  // Polls for the lock until `timeout` has passed; false when it did not come.
  bool acquire(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) detail::throw_os_error("lock", path_);
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void acquire_waiting() {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) detail::throw_os_error("lock", path_);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool process_exists(long pid) {
  // Signal 0 checks without sending; EPERM means it exists but is not ours
  // (PID 1, another user's process).
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    pos = s.find_first_not_of(" \t\r\n\f\v", pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = s.find_first_of(" \t\r\n\f\v", pos);
    if (end == std::string_view::npos) end = s.size();
    parts.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The kernel's boot time in seconds since the epoch.
double boot_time() {
  std::string stat = to_text(read("/proc/stat"));
  auto at = stat.find("\nbtime ");
  if (at == std::string::npos) throw std::runtime_error("/proc/stat has no btime line");
  return std::strtod(stat.c_str() + at + 7, nullptr);
}

std::string format_creation_time(double t) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, t, std::chars_format::fixed);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

double process_creation_time(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::string stat = to_text(read(path));
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the
  // fields are counted from the last ")"; the start time is field 22.
  auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error(path + " is not a process status");
  auto fields = split_blanks(std::string_view(stat).substr(close + 1));
  constexpr std::size_t START_TIME = 22 - 3;
  if (fields.size() <= START_TIME || !all_digits(fields[START_TIME])) {
    throw std::runtime_error(path + " has no start time");
  }
  double ticks = std::strtod(std::string(fields[START_TIME]).c_str(), nullptr);
  return boot_time() + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

PidFileContents parse_pidfile(const std::string& pidfile) {
  std::string text = to_text(read(pidfile));
  auto invalid = [&] { return InvalidPidFile("found invalid PID file in " + pidfile); };
  auto parts = split_blanks(text);
  if (parts.size() != 2 || !all_digits(parts[0])) throw invalid();
  PidFileContents contents;
  auto [pid_end, pid_ec] =
      std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), contents.pid);
  // Pid 0 and negative pids name process groups for kill(), never a node.
  if (pid_ec != std::errc() || contents.pid <= 0) throw invalid();
  std::string_view time = parts[1];
  auto dot = time.find('.');
  std::string_view whole = time.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : time.substr(dot + 1);
  if ((whole.empty() && fraction.empty()) || (!whole.empty() && !all_digits(whole)) ||
      (!fraction.empty() && !all_digits(fraction))) {
    throw invalid();
  }
  auto [time_end, time_ec] =
      std::from_chars(time.data(), time.data() + time.size(), contents.creation_time);
  if (time_ec != std::errc() || time_end != time.data() + time.size()) throw invalid();
  return contents;
}

void check_pid_process(const std::string& pidfile, std::ostream& notices,
                       std::chrono::milliseconds lock_timeout) {
  PidLock lock(pidfile);
  if (!lock.acquire(lock_timeout)) {
    throw ProcessInTheWay("Another process is still locking " + pidfile);
  }
  if (get_pathinfo(pidfile).exists) {
    PidFileContents recorded = parse_pidfile(pidfile);
    // Any live process blocks, also one that reused the id: starting a
    // second node on one directory is worse than asking the user to look.
    if (process_exists(recorded.pid)) {
      throw ProcessInTheWay("A process is already running as PID " + std::to_string(recorded.pid));
    }
    notices << "'" << pidfile << "' refers to " << recorded.pid << " that isn't running"
            << std::endl;
    remove(pidfile);
  }
  long self = static_cast<long>(::getpid());
  write_atomically(
      pidfile,
      std::to_string(self) + " " + format_creation_time(process_creation_time(self)) + "\n", "");
}

void cleanup_pidfile(const std::string& pidfile) {
  PidLock lock(pidfile);
  lock.acquire_waiting();
  if (::unlink(pidfile.c_str()) != 0) {
    throw CannotRemovePidFile("Couldn't remove '" + pidfile + "': " + std::strerror(errno) + ".");
  }
}

}  // namespace merva::util
