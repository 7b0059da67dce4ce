// Launching a private Tor for this node: its own data directory, a control
// socket in the node's private directory, cookie authentication and a SOCKS
// port of our choosing. The launch is complete when the control port
// answers and we have taken ownership, not when Tor has bootstrapped: Tor
// builds its circuits on its own time, and a Tor without network (as in
// tests) never does.
//
// The launched Tor stops with the node three ways: the OwnedProcess stops it
// (SIGTERM, then SIGKILL after a bounded wait), Tor exits by itself when the
// owning control connection closes, and it watches our process id.
//
// Callers: the Tor provider (first use of the launch handler, the onion
// service, the HTTPS client) and the Tor listener plug-in. Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/tor/control.hpp"
#include "node/util/owned_process.hpp"

namespace merva::tor {

struct LaunchOptions {
  std::optional<std::string> executable;  // none: "tor" from $PATH
  std::string data_directory;             // made 0700 when absent
  std::string control_socket;             // absolute path of the Unix socket
  std::uint16_t socks_port = 0;           // on 127.0.0.1
  // Up to the control port's first answer.
  std::chrono::milliseconds limit = std::chrono::seconds(120);
};

struct LaunchedTor {
  std::shared_ptr<util::OwnedProcess> process;
  std::shared_ptr<TorControl> control;  // authenticated, owning
  std::string control_endpoint;         // "unix:<control socket>"
  std::uint16_t socks_port = 0;
};

boost::asio::awaitable<LaunchedTor> launch_tor(LaunchOptions options);

}  // namespace merva::tor
