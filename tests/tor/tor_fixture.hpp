// What the Tor tests share: a private Tor without network (a wrapper script
// that adds DisableNetwork to whatever the node passes, as an operator's
// --tor-executable would), skipped cleanly where Debian's tor is absent, and
// a scripted control port that answers fixed bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <memory>
#include <string>

namespace merva::tests {

inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon - start);
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// The children of process `parent` (read from /proc, nothing is signalled).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(entry.path().filename().string()));
  }
  return children;
}

// A script in `dir` that runs Debian's tor without network; "" without tor.
inline std::string offline_tor_wrapper(const std::filesystem::path& dir) {
  std::string tor = find_program("tor");
  if (tor.empty()) return "";
  std::filesystem::path wrapper = dir / "tor-offline";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << tor << " \"$@\" --DisableNetwork 1\n";
  ::chmod(wrapper.c_str(), 0755);
  return wrapper.string();
}

// A control port on 127.0.0.1 that sends `script` to its first caller and
// then keeps the connection open without a word.
class ScriptedControlPort {
 public:
  ScriptedControlPort(boost::asio::io_context& io, std::string script)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> serve() {
    try {
      socket_ = std::make_unique<boost::asio::ip::tcp::socket>(
          co_await acceptor_.async_accept(boost::asio::use_awaitable));
      co_await boost::asio::async_write(*socket_, boost::asio::buffer(script_),
                                        boost::asio::use_awaitable);
      if (script_.ends_with("<close>")) socket_->close();
    } catch (...) {
    }
  }
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string script_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
};

}  // namespace merva::tests
