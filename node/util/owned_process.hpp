// A helper program the node starts and owns, such as a private Tor or I2P
// router: started without our descriptors, its output appended to a log
// file, and stopped when the owner goes (SIGTERM, then SIGKILL after a
// bounded wait, so a program that lingers never holds the node's exit up).
//
// Callers: the Tor and I2P launchers. Loop-thread only; stop() blocks for
// at most the grace period.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace merva::util {

class OwnedProcess {
 public:
  // Runs `program` (searched in $PATH) with `args`: standard input from
  // /dev/null, output and errors appended to `log_file` (made 0600).
  // std::system_error naming `what` when it cannot be started.
  static std::shared_ptr<OwnedProcess> spawn(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& log_file, const std::string& what);

  explicit OwnedProcess(pid_t pid) : pid_(pid) {}
  ~OwnedProcess() { stop(); }
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it has exited (and been reaped), else none.
  std::optional<int> poll();
  // SIGTERM, up to `grace` for it to exit, then SIGKILL; waits for the end.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// "status 1", "signal 9": a wait status as a reader wants it.
std::string exit_text(int status);

// Waits for a started program to answer: runs `probe` every 100 ms until it
// succeeds. Fails when the program exits first ("<what> exited with ...
// before <port> answered") or `limit` passes ("<what>: <port> did not
// answer in time"), naming the probe's last error and `log_file`.
boost::asio::awaitable<void> wait_until_answering(
    OwnedProcess& process, std::function<boost::asio::awaitable<void>()> probe,
    std::chrono::milliseconds limit, std::string what, std::string port, std::string log_file);

}  // namespace merva::util
