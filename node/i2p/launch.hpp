// Launching a private I2P router (i2pd) for this node: the router keeps
// its state and reads its own settings (i2pd.conf) in the configuration
// directory, and we add only a SAM bridge on 127.0.0.1 at a port of our
// choosing. The launch is complete when the bridge answers HELLO, not when
// the router has tunnels: a router builds them on its own time, and one
// without network (as in tests) never does.
//
// The router stops with its OwnedProcess: SIGTERM, then SIGKILL after a
// bounded wait (a router waiting for its tunnels to close would take
// minutes).
//
// Callers: the I2P provider (first use of its launch handler). Loop-thread
// only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/util/endpoint_description.hpp"
#include "node/util/owned_process.hpp"

namespace merva::i2p {

struct I2PLaunchOptions {
  std::optional<std::string> executable;  // none: "i2pd" from $PATH
  std::string configdir;                  // made 0700 when absent
  std::uint16_t sam_port = 0;             // on 127.0.0.1
  // Up to the bridge's first answer.
  std::chrono::milliseconds limit = std::chrono::seconds(120);
};

struct LaunchedI2P {
  std::shared_ptr<util::OwnedProcess> process;
  util::EndpointDescription sam;  // the router's SAM bridge
};

boost::asio::awaitable<LaunchedI2P> launch_i2p(I2PLaunchOptions options);

}  // namespace merva::i2p
