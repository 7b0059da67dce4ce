// A helper program the node owns; see owned_process.hpp.
#include "node/util/owned_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace merva::util {

// The macros decode the packed value that waitpid fills in, so on Linux a raw 256 reads "status 1"
// and a raw 9 reads "signal 9". Pass the raw wait status, not an exit code.
std::string exit_text(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

std::shared_ptr<OwnedProcess> OwnedProcess::spawn(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::string& log_file,
                                                  const std::string& what) {
  // These pointers borrow the strings' own buffers, so program and args must stay unchanged until
  // posix_spawnp returns. The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // File actions run in the order added: descriptor 1 must already be the log when it is
  // duplicated, so that both outputs share one open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The node's listening and connected sockets stay the node's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so rc goes straight into the
  // exception.
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(),
                            "cannot start " + what + " '" + program + "'");
  }
  return std::make_shared<OwnedProcess>(pid);
}

std::optional<int> OwnedProcess::poll() {
  // A child can be reaped only once, and afterwards the kernel may give its pid to another
  // process. The cached status keeps later calls from waiting on or signalling that pid.
  if (status_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return status_;
}

void OwnedProcess::stop(std::chrono::milliseconds grace) {
  if (poll()) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  // Each poll also reaps, so the loop ends within about 20 ms of the exit rather than after the
  // full grace period.
  while (!poll() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!poll()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait may block; a signal that interrupts it
    // just restarts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
}

// The process is held by reference across suspensions and must outlive this coroutine, while the
// strings are taken by value and live in its frame.
boost::asio::awaitable<void> wait_until_answering(
    OwnedProcess& process, std::function<boost::asio::awaitable<void>()> probe,
    std::chrono::milliseconds limit, std::string what, std::string port, std::string log_file) {
  auto started = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::string last_error = "no answer yet";
  for (;;) {
    // Looking at the process before each probe reports an early exit with its status at once,
    // instead of probing a dead program until the limit.
    if (auto status = process.poll()) {
      throw std::runtime_error(what + " exited with " + exit_text(*status) + " before " + port +
                               " answered (its log: " + log_file + ")");
    }
    try {
      co_await probe();
      co_return;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    // The limit is looked at only after a failed probe, so even a zero limit allows one attempt,
    // and a slow probe is never cut short.
    if (std::chrono::steady_clock::now() - started > limit) {
      throw std::runtime_error(what + ": " + port + " did not answer in time (" + last_error +
                               "; its log: " + log_file + ")");
    }
    // The pause sits outside the handler because co_await is not allowed inside a catch block.
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace merva::util
