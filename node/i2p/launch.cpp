// Launching a private I2P router; see launch.hpp.
#include "node/i2p/launch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "node/i2p/sam.hpp"

namespace merva::i2p {
namespace asio = boost::asio;

asio::awaitable<LaunchedI2P> launch_i2p(I2PLaunchOptions options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool made = fs::create_directories(options.configdir, ec);
  if (ec) {
    throw std::system_error(ec, "cannot make the I2P router's directory " + options.configdir);
  }
  // The router keeps its keys there; an operator's own directory keeps its mode.
  if (made) ::chmod(options.configdir.c_str(), 0700);
  std::string log_file = (fs::path(options.configdir) / "router-output.log").string();
  // The router's own i2pd.conf in its directory holds the operator's
  // settings; the command line adds (and overrides) only the bridge.
  std::vector<std::string> args = {"--datadir=" + options.configdir, "--sam.enabled=true",
                                   "--sam.address=127.0.0.1",
                                   "--sam.port=" + std::to_string(options.sam_port)};
  auto process = util::OwnedProcess::spawn(options.executable.value_or("i2pd"), args, log_file,
                                           "the I2P router");
  util::EndpointDescription sam;
  sam.host = "127.0.0.1";
  sam.port = options.sam_port;
  // Named, not temporaries: GCC 12 mishandles some temporaries passed to a
  // coroutine.
  std::function<asio::awaitable<void>()> hello = [&]() -> asio::awaitable<void> {
    co_await SamConnection::open(sam, std::chrono::seconds(10));
  };
  co_await util::wait_until_answering(*process, hello, options.limit, "the I2P router",
                                      "its SAM bridge", log_file);
  co_return LaunchedI2P{process, sam};
}

}  // namespace merva::i2p
