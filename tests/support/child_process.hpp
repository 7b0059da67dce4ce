// A child process for tests that need several real processes (servers,
// clients, introducers) on loopback. The child's stdout is a pipe: programs
// print what the test needs (a FURL, a port) as one line, and the test waits
// for that line. The child is stopped by its own pid; the destructor kills and
// reaps it, so a failing test never leaves a process behind.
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
#include <vector>

extern char** environ;

namespace merva::tests {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the rest as its arguments. The child's
  // stderr stays the test's, so its messages show in the test log.
  explicit ChildProcess(std::vector<std::string> argv) : argv_(std::move(argv)) {
    if (argv_.empty()) throw std::invalid_argument("ChildProcess: no program given");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(error_text("pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(rc));
    }
    stdout_ = fds[0];
  }

  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        throw std::runtime_error(argv_[0] + " printed no line starting with \"" +
                                 std::string(prefix) + "\" in time");
      }
      pollfd p{stdout_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) throw std::runtime_error(error_text("poll"));
      if (n <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        throw std::runtime_error(argv_[0] + " ended before printing a line starting with \"" +
                                 std::string(prefix) + "\"");
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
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
  static std::string error_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace merva::tests
