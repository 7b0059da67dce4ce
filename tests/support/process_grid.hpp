// A grid of real processes on 127.0.0.1 for grid tests and benchmarks: an
// introducer node and N storage nodes, each made by the node program's
// creation commands and run by `merva run` (each RPC-only or also serving
// HTTPS), and in this process a client's introducer client and storage
// broker, connected to every node before the constructor returns. What a
// node prints goes to <node dir>/logs/run.out.
//
// Nodes are reached and stopped by their own pids: pause() (SIGSTOP) makes a
// server that never answers, kill() one that is gone. The destructor stops
// the broker, lets the closed connections finish, then kills what is left.
//
// The calls that wait run `loop` until a condition holds or a wall-clock
// deadline passes (then they throw); call them from the test's thread, never
// from inside a running loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/client/storage_client.hpp"
#include "node/introducer/client.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "tests/support/child_process.hpp"

namespace merva::tests {

struct ProcessGridOptions {
  // The nodes (by index) that also serve HTTPS and announce NURLs.
  std::set<std::size_t> https_nodes;
  client::StorageClientConfig client_config;
  // How long the constructor waits for every node to be connected.
  std::chrono::seconds connect_deadline{180};
};

class ProcessGrid {
 public:
  // Starts the introducer and `storage_nodes` nodes under `dir` (which must
  // exist and outlive the grid), then the client, and waits until the broker
  // is connected to every node.
  ProcessGrid(util::EventLoop& loop, std::filesystem::path dir, std::size_t storage_nodes,
              ProcessGridOptions options = {});
  ~ProcessGrid();
  ProcessGrid(const ProcessGrid&) = delete;
  ProcessGrid& operator=(const ProcessGrid&) = delete;

  util::EventLoop& loop() { return loop_; }
  const std::string& introducer_furl() const { return introducer_furl_; }
  // The client's own tub (it reaches the nodes and any helper).
  rpc::Tub& tub() { return *tub_; }
  const std::shared_ptr<client::StorageFarmBroker>& broker() const { return broker_; }
  std::size_t size() const { return nodes_.size(); }

  const Bytes& server_id(std::size_t i) const { return nodes_.at(i).server_id; }
  // The index of the node with this server id; throws when there is none.
  std::size_t index_of(BytesView server_id) const;
  const std::filesystem::path& node_dir(std::size_t i) const { return nodes_.at(i).dir; }
  // Where the node's storage server keeps finished and incoming shares.
  std::filesystem::path shares_dir(std::size_t i) const;
  std::filesystem::path incoming_dir(std::size_t i) const;
  ChildProcess& process(std::size_t i) { return *nodes_.at(i).process; }

  // SIGSTOP: the node keeps its connections but answers nothing.
  void pause(std::size_t i);
  // SIGCONT after pause().
  void resume(std::size_t i);
  // SIGKILL, and waits until the broker has seen the connection go.
  void kill(std::size_t i);

  // Runs the loop until `done` holds; throws after `deadline`.
  void run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Runs the loop until `d` has fired; its value, or its failure rethrown.
  template <class T>
  T wait(Deferred<T> d, std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    loop_.run_until(d, std::chrono::duration<double>(deadline).count());
    return d.value();
  }
  // The number of servers the broker holds a live connection to.
  std::size_t connected() const { return broker_->get_connected_servers().size(); }

 private:
  struct Node {
    std::filesystem::path dir;
    std::unique_ptr<ChildProcess> process;
    Bytes server_id;
  };

  void start_client(const ProcessGridOptions& options);

  util::EventLoop& loop_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> introducer_;
  std::string introducer_furl_;
  std::vector<Node> nodes_;
  std::unique_ptr<rpc::Tub> tub_;
  std::shared_ptr<introducer::IntroducerClient> introducer_client_;
  std::shared_ptr<client::StorageFarmBroker> broker_;
};

}  // namespace merva::tests
