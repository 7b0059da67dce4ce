// The grid of real processes (see the header): child processes for the
// introducer and the storage nodes, the client half in this process.
#include "tests/support/process_grid.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "node/util/version.hpp"
#include "tests/support/merva_node.hpp"

namespace merva::tests {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds `line` to the [storage] section of the node's merva.cfg.
void add_storage_option(const std::filesystem::path& nodedir, std::string_view line) {
  std::filesystem::path cfg = nodedir / "merva.cfg";
  std::string text = read_file(cfg);
  auto section = text.find("[storage]\n");
  if (section == std::string::npos) throw std::runtime_error(cfg.string() + " has no [storage]");
  text.insert(section + std::string_view("[storage]\n").size(), std::string(line) + "\n");
  std::ofstream(cfg, std::ios::trunc) << text;
}

// Points the node's listener at `port` of 127.0.0.1.
void move_to_port(const std::filesystem::path& nodedir, std::uint16_t port) {
  std::filesystem::path cfg = nodedir / "merva.cfg";
  std::istringstream lines(read_file(cfg));
  std::string text, p = std::to_string(port);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("tub.port = ")) line = "tub.port = tcp:" + p + ":interface=127.0.0.1";
    if (line.starts_with("tub.location = ")) line = "tub.location = tcp:127.0.0.1:" + p;
    text += line + "\n";
  }
  std::ofstream(cfg, std::ios::trunc) << text;
}

}  // namespace

ProcessGrid::ProcessGrid(util::EventLoop& loop, std::filesystem::path dir,
                         std::size_t storage_nodes, ProcessGridOptions options)
    : loop_(loop), dir_(std::move(dir)) {
  auto introducer_dir = dir_ / "introducer";
  std::vector<std::string> create{"create-introducer"};
  for (auto& option : loopback_listener(free_loopback_port())) create.push_back(option);
  create.push_back(introducer_dir.string());
  merva_command(MERVA_PROGRAM, create);
  introducer_ = run_node(MERVA_PROGRAM, introducer_dir);
  introducer_furl_ =
      wait_for_node_file(*introducer_, introducer_dir / "private" / "introducer.furl");
  // Storage nodes as `merva create-node` makes them, listening on 127.0.0.1;
  // those not serving HTTPS take the RPC endpoint without the protocol
  // switch. All are made and started at once, then waited for.
  nodes_.resize(storage_nodes);
  std::vector<std::unique_ptr<ChildProcess>> creations;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].dir = dir_ / ("storage" + std::to_string(i));
    std::vector<std::string> argv = storage_node_creation(
        nodes_[i].dir, "storage" + std::to_string(i), introducer_furl_, free_loopback_port());
    argv.insert(argv.begin(), MERVA_PROGRAM);
    creations.push_back(std::make_unique<ChildProcess>(argv, ChildProcess::Stderr::to_stdout));
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    std::string text = creations[i]->read_all();
    int status = creations[i]->wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("merva create-node failed:\n" + text);
    }
    if (!options.https_nodes.contains(i)) add_storage_option(nodes_[i].dir, "force_rpc = true");
    nodes_[i].process = run_node(MERVA_PROGRAM, nodes_[i].dir);
  }
  for (Node& node : nodes_) {
    // Its port may have been taken between choosing and binding it; such a
    // node starts again on another.
    for (int attempt = 1;; ++attempt) {
      try {
        node.server_id = to_bytes(wait_for_server_id(*node.process, node.dir));
        break;
      } catch (const std::runtime_error&) {
        if (attempt == 3 ||
            read_file(run_log(node.dir)).find("Address already in use") == std::string::npos) {
          throw;
        }
      }
      move_to_port(node.dir, free_loopback_port());
      node.process = run_node(MERVA_PROGRAM, node.dir);
    }
  }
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
