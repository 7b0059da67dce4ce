// The grid of real processes (see the header): child processes for the
// introducer and the storage nodes, the client half in this process.
#include "tests/support/process_grid.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "node/util/version.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/util/temp_dir.hpp"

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

// Replaces the one occurrence of `from` in the file with `to`; a template
// that no longer holds it exactly once is a format this copying does not
// know, so that throws.
void replace_once(const std::filesystem::path& file, std::string_view from, std::string_view to) {
  std::string text = read_file(file);
  auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error(file.string() + " does not hold \"" + std::string(from) +
                             "\" once");
  }
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::trunc) << text;
}

// The directories the copies are made from, removed when the process ends.
struct NodeTemplates {
  static constexpr std::string_view nickname = "template";
  // A FURL of the introducer's form that no node ever reaches.
  static constexpr std::string_view furl =
      "pb://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@tcp:127.0.0.1:1/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

  NodeTemplates() {
    std::uint16_t port = free_loopback_port();
    std::vector<std::string> create{"create-introducer"};
    for (auto& option : loopback_listener(port)) create.push_back(option);
    create.push_back(introducer().string());
    merva_command(MERVA_PROGRAM, create);
    merva_command(MERVA_PROGRAM, storage_node_creation(storage(), std::string(nickname),
                                                       std::string(furl), port));
  }
  std::filesystem::path introducer() const { return dir.path() + "/introducer"; }
  std::filesystem::path storage() const { return dir.path() + "/storage"; }

  TempDir dir;
};

const NodeTemplates& node_templates() {
  static const NodeTemplates templates;
  return templates;
}

void copy_node_directory(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace

void create_introducer(const std::filesystem::path& nodedir, std::uint16_t port) {
  copy_node_directory(node_templates().introducer(), nodedir);
  move_to_port(nodedir, port);
}

void create_storage_node(const std::filesystem::path& nodedir, const std::string& nickname,
                         const std::string& introducer_furl, std::uint16_t port) {
  copy_node_directory(node_templates().storage(), nodedir);
  replace_once(nodedir / "merva.cfg", "\nnickname = " + std::string(NodeTemplates::nickname) + "\n",
               "\nnickname = " + nickname + "\n");
  replace_once(nodedir / "private" / "introducers.yaml", NodeTemplates::furl, introducer_furl);
  move_to_port(nodedir, port);
}

ProcessGrid::ProcessGrid(util::EventLoop& loop, std::filesystem::path dir,
                         std::size_t storage_nodes, ProcessGridOptions options)
    : loop_(loop), dir_(std::move(dir)) {
  auto introducer_dir = dir_ / "introducer";
  create_introducer(introducer_dir, free_loopback_port());
  introducer_ = run_node(MERVA_PROGRAM, introducer_dir);
  introducer_furl_ =
      wait_for_node_file(*introducer_, introducer_dir / "private" / "introducer.furl");
  // Storage nodes as `merva create-node` makes them, listening on 127.0.0.1;
  // those not serving HTTPS take the RPC endpoint without the protocol
  // switch. All are started at once, then waited for.
  nodes_.resize(storage_nodes);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].dir = dir_ / ("storage" + std::to_string(i));
    create_storage_node(nodes_[i].dir, "storage" + std::to_string(i), introducer_furl_,
                        free_loopback_port());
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

void ProcessGrid::pause(std::size_t i) {
  disturbed_ = true;
  process(i).signal(SIGSTOP);
}

void ProcessGrid::resume(std::size_t i) { process(i).signal(SIGCONT); }

void ProcessGrid::kill(std::size_t i) {
  disturbed_ = true;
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
