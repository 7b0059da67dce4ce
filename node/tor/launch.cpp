// Launching a private Tor; see launch.hpp.
#include "node/tor/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

namespace merva::tor {
namespace asio = boost::asio;

// Starts a private Tor and hands it over once this node owns its control connection. The data
// directory and torrc must exist before the spawn, and the readiness wait then repeats
// take_control until it succeeds or options.limit runs out. The local owner carries the connection
// from that coroutine into the result, next to the process handle. A relative socket path or an
// unusable data directory throws before Tor is started.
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
  // A socket file left by an earlier run would pass the exists check in take_control before the
  // new Tor listens. A missing file is no error here.
  fs::remove(options.control_socket, ec);
  std::string torrc = (fs::path(options.data_directory) / "torrc").string();
  // Append mode creates an empty torrc when there is none and keeps the content of an existing
  // one.
  std::ofstream(torrc, std::ios::app).close();
  std::string log_file = (fs::path(options.data_directory) / "tor.log").string();
  // The quotes keep a path with spaces in one piece for Tor; the endpoint returned below carries
  // the path without them.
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
  auto process =
      util::OwnedProcess::spawn(options.executable.value_or("tor"), args, log_file, "Tor");
  util::EndpointDescription endpoint;
  endpoint.is_unix = true;
  endpoint.path = options.control_socket;
  std::shared_ptr<TorControl> owner;
  // Named, not a temporary: GCC 12 mishandles some temporaries passed to a
  // coroutine.
  std::function<asio::awaitable<void>()> take_control = [&]() -> asio::awaitable<void> {
    if (!fs::exists(options.control_socket)) throw std::runtime_error("no control socket yet");
    auto connected = co_await TorControl::connect(endpoint, std::chrono::seconds(30));
    co_await connected->take_ownership();
    // Set only after ownership is taken, so a failed attempt leaves owner null.
    owner = connected;
  };
  co_await util::wait_until_answering(*process, take_control, options.limit, "Tor",
                                      "its control port", log_file);
  co_return LaunchedTor{process, owner, "unix:" + options.control_socket, options.socks_port};
}

}  // namespace merva::tor
