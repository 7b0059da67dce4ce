// One client node (`merva run`) on a loopback grid of storage processes, for
// the gateway tests that share one per test suite: the introducer and
// storage nodes of a ProcessGrid, and a client made by `create-client` with
// the given options, its gateway on a free loopback port. The members go in
// reverse order: the client first, then the grid, its loop, the directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "node/util/eventloop.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::tests {

struct ClientGrid {
  // `client_options`: what `create-client` is given besides the introducer,
  // the web port and the directory (nickname, encoding).
  ClientGrid(const std::string& program, std::size_t storage_nodes,
             const std::vector<std::string>& client_options)
      : grid(loop, dir.path(), storage_nodes) {
    const std::string basedir = nodedir();
    std::vector<std::string> args{"create-client", "--introducer=" + grid.introducer_furl()};
    args.insert(args.end(), client_options.begin(), client_options.end());
    args.push_back("--webport=tcp:0:interface=127.0.0.1");
    args.push_back(basedir);
    merva_command(program, args);
    client = run_node(program, basedir);
    url = wait_for_node_file(*client, basedir + "/node.url");
    port = port_of(url);
  }

  // Until the client's root JSON shows `count` storage servers connected;
  // throws after two minutes.
  void wait_for_servers(std::size_t count) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (connected_servers(http_get(port, "/?t=json").body) < count) {
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("the client did not connect to every storage server in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The client's node directory.
  std::string nodedir() const { return dir / "client"; }
  // What the client printed: it tells why a request failed or the node ended.
  std::string client_output() const { return node_output(nodedir() + "/node.url"); }

  TempDir dir;
  util::EventLoop loop;
  ProcessGrid grid;
  std::unique_ptr<ChildProcess> client;
  std::string url;
  std::uint16_t port = 0;
};

}  // namespace merva::tests
