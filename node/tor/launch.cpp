// Launching a private Tor; see launch.hpp.
#include "node/tor/launch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace merva::tor {
namespace asio = boost::asio;

namespace {

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& log_file) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The node's listening and connected sockets stay the node's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot start Tor '" + program + "'");
  }
  return pid;
}

}  // namespace

std::optional<int> TorProcess::poll() {
  if (status_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return status_;
}

void TorProcess::stop() {
  if (poll()) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250 && !poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!poll()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
}

asio::awaitable<LaunchedTor> launch_tor(LaunchOptions options) {
  namespace fs = std::filesystem;
  if (!fs::path(options.control_socket).is_absolute()) {
    throw std::invalid_argument("Tor's control socket needs an absolute path");
  }
  std::error_code ec;
  fs::create_directories(options.data_directory, ec);
  if (ec) throw std::system_error(ec, "cannot make Tor's data directory " + options.data_directory);
  // Tor refuses a data directory that others can read.
  ::chmod(options.data_directory.c_str(), 0700);
  fs::remove(options.control_socket, ec);
  std::string torrc = (fs::path(options.data_directory) / "torrc").string();
  std::ofstream(torrc, std::ios::app).close();
  std::string log_file = (fs::path(options.data_directory) / "tor.log").string();
  std::string control = "unix:\"" + options.control_socket + "\"";
  std::vector<std::string> args = {"-f",
                                   torrc,
                                   "--ignore-missing-torrc",
                                   "--DataDirectory",
                                   options.data_directory,
                                   "--ControlPort",
                                   control,
                                   "--CookieAuthentication",
                                   "1",
                                   "--SocksPort",
                                   "127.0.0.1:" + std::to_string(options.socks_port),
                                   "--__OwningControllerProcess",
                                   std::to_string(::getpid())};
  auto process = std::make_shared<TorProcess>(
      spawn(options.executable.value_or("tor"), args, log_file));
  auto started = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string last_error = "no control socket yet";
  util::EndpointDescription endpoint;
  endpoint.is_unix = true;
  endpoint.path = options.control_socket;
  for (;;) {
    if (auto status = process->poll()) {
      throw std::runtime_error("Tor exited with " + exit_text(*status) +
                               " before its control port answered (its log: " + log_file + ")");
    }
    if (fs::exists(options.control_socket, ec)) {
      try {
        auto control = co_await TorControl::connect(endpoint, std::chrono::seconds(30));
        co_await control->take_ownership();
        co_return LaunchedTor{process, control, "unix:" + options.control_socket,
                              options.socks_port};
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    if (std::chrono::steady_clock::now() - started > options.limit) {
      throw std::runtime_error("Tor's control port did not answer in time (" + last_error +
                               "; its log: " + log_file + ")");
    }
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace merva::tor
