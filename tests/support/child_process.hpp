// A child process for tests that need several real processes (servers,
// clients, introducers) on loopback. The child's stdout is a pipe: programs
// print what the test needs (a FURL, a port) as one line, and the test waits
// for that line. Its stdin is a pipe too, held open by this object: a node
// run without --allow-stdin-close stops when it closes (close_stdin(), or the
// test process ending). The child is stopped by its own pid; the destructor
// kills and reaps it, so a failing test never leaves a process behind.
//
// Blocking calls with deadlines; use from the test's own thread, not from a
// running event loop.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace merva::tests {

class ChildProcess {
 public:
  enum class Stderr { inherit, to_stdout };

  // Starts argv[0] (a path) with the rest as its arguments. The child's
  // stderr stays the test's, so its messages show in the test log, unless
  // it is to join stdout (for tests that read the child's error texts).
  // With an `output_file`, stdout and stderr are appended to that file
  // instead, so a long-running child never blocks on a pipe nobody reads
  // (wait_for_line then sees the end at once).
  explicit ChildProcess(std::vector<std::string> argv, Stderr stderr_mode = Stderr::inherit,
                        const std::string& output_file = {})
      : argv_(std::move(argv)) {
    if (argv_.empty()) throw std::invalid_argument("ChildProcess: no program given");
    int fds[2], in[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(error_text("pipe"));
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw std::runtime_error(error_text("pipe"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (!output_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      stderr_mode = Stderr::to_stdout;
    }
    if (stderr_mode == Stderr::to_stdout) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(in[0]);
    if (rc != 0) {
      ::close(fds[0]);
      ::close(in[1]);
      throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(rc));
    }
    stdout_ = fds[0];
    stdin_ = in[1];
    if (!output_file.empty()) close_stdout();
  }

  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
    close_stdin();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !status_.has_value(); }

  // The next line the child prints that starts with `prefix`, without the
  // prefix and the newline. Throws when the child ends or the deadline
  // passes first; other lines are skipped.
  std::string wait_for_line(std::string_view prefix,
                            std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      }
      switch (read_some(until)) {
        case Read::data:
          break;
        case Read::timeout:
          throw std::runtime_error(argv_[0] + " printed no line starting with \"" +
                                   std::string(prefix) + "\" in time");
        case Read::end:
          throw std::runtime_error(argv_[0] + " ended before printing a line starting with \"" +
                                   std::string(prefix) + "\"");
      }
    }
  }

  // Everything the child prints until it closes its stdout (ends), after
  // the lines already taken; throws when the deadline passes first. The
  // default is generous: a node command that writes and syncs its files
  // can take tens of seconds on a loaded machine.
  std::string read_all(std::chrono::milliseconds deadline = std::chrono::minutes(2)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      switch (read_some(until)) {
        case Read::data:
          break;
        case Read::timeout:
          throw std::runtime_error(argv_[0] + " did not end in time");
        case Read::end:
          return std::exchange(buffer_, {});
      }
    }
  }

  // Closes the child's stdin (it sees end of file).
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Closes this end of the child's stdout: the child's next write to it
  // fails with EPIPE (a parent that has gone away).
  void close_stdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  // True once the child has ended (reaped without waiting).
  bool wait_nohang() {
    if (!running()) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !running();
  }

  // Waits for the child to end; answers its wait status (see WIFEXITED).
  int wait() {
    while (running()) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) status_ = status;
      if (r < 0 && errno != EINTR) throw std::runtime_error(error_text("waitpid"));
    }
    return *status_;
  }

  // SIGKILL, then reap.
  int kill() {
    signal(SIGKILL);
    return wait();
  }

  // SIGTERM, then reap: for programs that stop their services on it.
  int terminate() {
    signal(SIGTERM);
    return wait();
  }

 private:
  enum class Read { data, timeout, end };

  // Appends what the child printed next to the buffer, waiting until `until`.
  Read read_some(std::chrono::steady_clock::time_point until) {
    if (stdout_ < 0) return Read::end;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::timeout;
      pollfd p{stdout_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) throw std::runtime_error(error_text("poll"));
      if (n <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Read::end;
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return Read::data;
    }
  }

  static std::string error_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace merva::tests
