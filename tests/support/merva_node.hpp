// Real nodes for grid tests: node directories made by the node program's
// creation commands, nodes run with `merva run`, all on 127.0.0.1.
//
// Blocking calls with deadlines; use from the test's own thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace merva::tests {

// Runs `merva ARGS...` to its end; throws with what it printed unless it
// exits 0.
inline void merva_command(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  ChildProcess command(args, ChildProcess::Stderr::to_stdout);
  std::string text = command.read_all();
  int status = command.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("merva " + args.at(1) + " failed:\n" + text);
  }
}

// A TCP port of 127.0.0.1 that nothing listens on now, below the range of
// ephemeral ports: a port the kernel hands out could meanwhile become the
// local end of another test's outgoing connection, and the node that was
// to listen on it would fail to start. The port stays this process's until
// it ends: it holds a lock on <tmp>/merva-test-ports/PORT, which the other
// test processes running at the same time respect, so two of them never
// give one port to two nodes in the time before those bind it.
inline std::uint16_t free_loopback_port() {
  static std::mt19937 random(std::random_device{}());
  static std::vector<int> held;  // the lock files, open until the process ends
  std::uniform_int_distribution<int> pick(10000, 32000);
  const std::filesystem::path locks = std::filesystem::temp_directory_path() / "merva-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(locks, ignored);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const std::string lock = (locks / std::to_string(port)).string();
    int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) throw std::runtime_error("cannot open the port lock " + lock);
    // Taken already, by another process or by this one (a second open file
    // of the same process conflicts with its first).
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) {
      held.push_back(lock_fd);
      return port;
    }
    ::close(lock_fd);
  }
  throw std::runtime_error("no free TCP port on 127.0.0.1");
}

// The options that make a node listen on 127.0.0.1 only, at `port`.
inline std::vector<std::string> loopback_listener(std::uint16_t port) {
  std::string p = std::to_string(port);
  return {"--port=tcp:" + p + ":interface=127.0.0.1", "--location=tcp:127.0.0.1:" + p};
}

// The arguments of `merva create-node` for a storage node named `nickname`
// that listens on 127.0.0.1 at `port` and joins the introducer `furl`.
inline std::vector<std::string> storage_node_creation(const std::filesystem::path& nodedir,
                                                      const std::string& nickname,
                                                      const std::string& furl, std::uint16_t port) {
  std::vector<std::string> args{"create-node", "--nickname=" + nickname, "--introducer=" + furl,
                                "--webport=none"};
  for (auto& option : loopback_listener(port)) args.push_back(option);
  args.push_back(nodedir.string());
  return args;
}

// Where run_node() puts what the node prints.
inline std::filesystem::path run_log(const std::filesystem::path& nodedir) {
  return nodedir / "logs" / "run.out";
}

// `merva run NODEDIR`, its output appended to run_log(NODEDIR): stops when
// its stdin closes, so also when the test process ends. Returns at once;
// wait for a file that the node writes (wait_for_node_file).
inline std::unique_ptr<ChildProcess> run_node(const std::string& program,
                                              const std::filesystem::path& nodedir) {
  std::filesystem::create_directories(run_log(nodedir).parent_path());
  return std::make_unique<ChildProcess>(std::vector<std::string>{program, "run", nodedir.string()},
                                        ChildProcess::Stderr::to_stdout, run_log(nodedir).string());
}

// What run_node() recorded of the node that writes `file` (in NODEDIR or
// NODEDIR/private).
inline std::string node_output(const std::filesystem::path& file) {
  for (auto dir = file.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    std::ifstream in(run_log(dir));
    if (in) return std::string(std::istreambuf_iterator<char>(in), {});
  }
  return {};
}

// The port of a gateway URL as node.url holds it ("http://127.0.0.1:PORT/").
inline std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The stripped contents of a file that the node writes (atomically) once it
// runs; throws when the node ends or the deadline passes first (generous,
// as a node starts slowly on a loaded machine; a node that fails ends).
inline std::string wait_for_node_file(
    ChildProcess& node, const std::filesystem::path& file,
    std::chrono::milliseconds deadline = std::chrono::minutes(2)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (!text.empty()) return text;
    }
    if (!node.running() || node.wait_nohang()) {
      throw std::runtime_error("the node ended before writing " + file.string() + ":\n" +
                               node_output(file));
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("the node wrote no " + file.string() + " in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The server id of a storage node that run_node() started: its node key
// without "pub-". The storage FURL is written after the key, once the
// server is registered, so the key is whole by then.
inline std::string wait_for_server_id(ChildProcess& node, const std::filesystem::path& nodedir) {
  wait_for_node_file(node, nodedir / "private" / "storage.furl");
  return wait_for_node_file(node, nodedir / "node.pubkey").substr(4);
}

// How many storage servers the root's JSON (`/?t=json`) shows as connected,
// in either capitalisation the status text takes.
inline std::size_t connected_servers(const std::string& json) {
  std::size_t connected = 0;
  for (const char* status :
       {"\"connection_status\": \"Connected", "\"connection_status\": \"connected"}) {
    for (std::size_t at = json.find(status); at != std::string::npos;
         at = json.find(status, at + 1)) {
      ++connected;
    }
  }
  return connected;
}

}  // namespace merva::tests
