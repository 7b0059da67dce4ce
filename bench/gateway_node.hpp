// The client node of the gateway benchmarks: `merva run` (k = 3, happy 7,
// N = 10) on a grid of storage node processes, its web gateway on
// 127.0.0.1, started once it has found every storage node.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::bench {

struct GatewayNode {
  std::string basedir;
  std::unique_ptr<tests::ChildProcess> process;
  std::uint16_t port = 0;
};

// The number of storage servers the gateway's welcome JSON lists as
// connected.
inline std::size_t connected_servers(std::uint16_t port) {
  std::string json = tests::http_get(port, "/?t=json").body;
  std::size_t n = 0;
  for (std::size_t at = json.find("Connected to "); at != std::string::npos;
       at = json.find("Connected to ", at + 1)) {
    ++n;
  }
  return n;
}

// Runs the node of `basedir` and waits (up to two minutes) until its
// gateway is connected to every storage node of the grid.
inline void run_gateway_node(GatewayNode& node, std::size_t servers) {
  node.process = tests::run_node(MERVA_PROGRAM, node.basedir);
  node.port = tests::port_of(tests::wait_for_node_file(*node.process, node.basedir + "/node.url"));
  for (int i = 0; connected_servers(node.port) < servers; ++i) {
    if (i == 1200) throw std::runtime_error("the gateway's node did not connect to every server");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Creates the node in `basedir` and runs it.
inline GatewayNode start_gateway_node(tests::ProcessGrid& grid, const std::string& basedir) {
  tests::merva_command(MERVA_PROGRAM, {"create-client", "--introducer=" + grid.introducer_furl(),
                                       "--shares-needed=3", "--shares-happy=7", "--shares-total=10",
                                       "--webport=tcp:0:interface=127.0.0.1", basedir});
  GatewayNode node{basedir, nullptr, 0};
  run_gateway_node(node, grid.size());
  return node;
}

}  // namespace merva::bench
