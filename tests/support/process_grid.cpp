// The grid of real processes (see the header): child processes for the
// introducer and the storage nodes, the client half in this process.
#include "tests/support/process_grid.hpp"

#include <signal.h>

#include "node/util/version.hpp"

namespace merva::tests {

ProcessGrid::ProcessGrid(util::EventLoop& loop, std::filesystem::path dir,
                         std::size_t storage_nodes, ProcessGridOptions options)
    : loop_(loop), dir_(std::move(dir)) {
  introducer_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{INTRODUCER_PROGRAM, (dir_ / "introducer").string()});
  introducer_furl_ = introducer_->wait_for_line("FURL ");
  // All nodes start at once; each is waited for afterwards.
  nodes_.resize(storage_nodes);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    node.dir = dir_ / ("storage" + std::to_string(i));
    std::vector<std::string> argv{STORAGE_PROGRAM, node.dir.string(), introducer_furl_};
    if (options.https_nodes.contains(i)) argv.push_back("--https");
    node.process = std::make_unique<ChildProcess>(std::move(argv));
  }
  for (Node& node : nodes_) node.server_id = to_bytes(node.process->wait_for_line("SERVERID "));
  start_client(options);
  run_until([&] { return connected() == nodes_.size(); }, options.connect_deadline);
}

ProcessGrid::~ProcessGrid() {
  // Paused nodes would hold the broker's goodbyes until the deadline.
  for (Node& node : nodes_) {
    if (node.process) node.process->kill();
  }
  try {
    if (broker_) loop_.run_until(broker_->stop_service(), 20);
  } catch (const std::exception&) {
    // Stopping is best effort: the processes are gone either way.
  }
  if (tub_) tub_->stop();
  // Let the closed connections' last completions run while their tubs exist.
  for (int i = 0; i < 20; ++i) {
    loop_.poll();
    loop_.io().restart();
    loop_.io().run_one_for(std::chrono::milliseconds(5));
  }
  broker_.reset();
  introducer_client_.reset();
  tub_.reset();
}

void ProcessGrid::start_client(const ProcessGridOptions& options) {
  tub_ = rpc::Tub::create(loop_, std::nullopt);
  introducer_client_ = std::make_shared<introducer::IntroducerClient>(
      *tub_, introducer_furl_, "client", std::string(full_app_version), "1.0.0",
      [n = std::make_shared<std::int64_t>(0)] {
        return std::pair<std::int64_t, std::string>(++*n, "nonce");
      },
      dir_ / "client_cache.yaml");
  broker_ = std::make_shared<client::StorageFarmBroker>(
      true, [this](const auto&) { return rpc::Tub::create(loop_, std::nullopt); }, nullptr,
      options.client_config);
  broker_->use_introducer(*introducer_client_);
  broker_->start_service();
  introducer_client_->start_service();
}

std::size_t ProcessGrid::index_of(BytesView server_id) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (std::equal(server_id.begin(), server_id.end(), nodes_[i].server_id.begin(),
                   nodes_[i].server_id.end())) {
      return i;
    }
  }
  throw std::out_of_range("ProcessGrid: no node has server id " + to_text(server_id));
}

std::filesystem::path ProcessGrid::shares_dir(std::size_t i) const {
  return node_dir(i) / "storage" / "shares";
}

std::filesystem::path ProcessGrid::incoming_dir(std::size_t i) const {
  return shares_dir(i) / "incoming";
}

void ProcessGrid::pause(std::size_t i) { process(i).signal(SIGSTOP); }

void ProcessGrid::resume(std::size_t i) { process(i).signal(SIGCONT); }

void ProcessGrid::kill(std::size_t i) {
  process(i).kill();
  auto server = broker_->server(server_id(i));
  run_until([&] { return !server || !server->is_connected(); });
}

void ProcessGrid::run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    loop_.poll();
    if (done()) return;
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("ProcessGrid: condition not reached in time");
    }
    loop_.io().restart();
    loop_.io().run_one_for(std::chrono::milliseconds(20));
  }
}

}  // namespace merva::tests
