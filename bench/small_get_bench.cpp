// Requests a second of small reads through the web gateway: GETs of one
// 5000-byte immutable file (`/uri/CAP`) by 8 and by 64 concurrent clients,
// each on one keep-alive connection, beside the welcome page's JSON
// (`/?t=json`, no grid traffic) in the same run: the gateway's own
// per-request bound on this machine. The client node (`merva run`, k = 3,
// happy 7, N = 10) and ten storage node processes run on 127.0.0.1. Each
// figure is one timed period of SECONDS, every client bounded by
// MAX_REQUESTS; a connection that fails or an answer that is not the
// whole file ends the run.
//
// Run: taskset -c 2-7 build/release/bench/small_get_bench [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/gateway_node.hpp"
#include "node/util/process_setup.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva {
namespace {

constexpr std::size_t FILE_SIZE = 5000;
constexpr std::uint64_t MAX_REQUESTS = 1'000'000;

// One keep-alive connection that sends GET `target` and reads each answer
// whole; throws on anything but a 200 with `expected` body bytes.
class LoadConnection {
 public:
  LoadConnection(std::uint16_t port, const std::string& target)
      : request_("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoadConnection() { ::close(fd_); }
  LoadConnection(const LoadConnection&) = delete;
  LoadConnection& operator=(const LoadConnection&) = delete;

  // One request and its answer; the body's length.
  std::size_t get() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      throw std::runtime_error("send");
    }
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) receive();
    std::string_view header(buffer_.data(), header_end);
    if (!header.starts_with("HTTP/1.1 200")) {
      throw std::runtime_error("answer: " + std::string(header.substr(0, header.find('\r'))));
    }
    std::size_t length = content_length(header);
    std::size_t total = header_end + 4 + length;
    while (buffer_.size() < total) receive();
    buffer_.erase(0, total);
    return length;
  }

 private:
  static std::size_t content_length(std::string_view header) {
    for (std::size_t at = 0; (at = header.find("\r\n", at)) != std::string_view::npos;) {
      at += 2;
      std::string_view name = header.substr(at, 15);
      if (name.size() == 15 && ::strncasecmp(name.data(), "content-length:", 15) == 0) {
        return std::stoull(std::string(header.substr(at + 15, header.find("\r\n", at) - at - 15)));
      }
    }
    throw std::runtime_error("answer without Content-Length");
  }
  void receive() {
    char piece[16384];
    ssize_t got = ::recv(fd_, piece, sizeof piece, 0);
    if (got <= 0) throw std::runtime_error("connection ended");
    buffer_.append(piece, static_cast<std::size_t>(got));
  }

  int fd_ = -1;
  std::string request_;
  std::string buffer_;
};

// GETs of `target` a second by `clients` connections over `seconds`; each
// answer's body must be `expected` bytes (0: any).
double requests_per_second(std::uint16_t port, const std::string& target, int clients,
                           double seconds, std::size_t expected) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        LoadConnection connection(port, target);
        for (std::uint64_t n = 0; n < MAX_REQUESTS && !failed; ++n) {
          std::size_t got = connection.get();
          if (expected && got != expected) throw std::runtime_error("short body");
          done.fetch_add(1, std::memory_order_relaxed);
          if (std::chrono::steady_clock::now() >= until) break;
        }
      } catch (const std::exception& e) {
        if (!failed.exchange(true)) failure = "client " + std::to_string(c) + ": " + e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) throw std::runtime_error(failure);
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace
}  // namespace merva

int main(int argc, char** argv) {
  using namespace merva;
  util::set_up_process();  // as the node program's main
  double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
  tests::TempDir dir;
  util::EventLoop loop;
  tests::ProcessGrid grid(loop, dir.path(), 10);
  bench::GatewayNode node = bench::start_gateway_node(grid, dir / "client");

  std::string body(FILE_SIZE, '\0');
  std::mt19937 rng(52);
  for (auto& c : body) c = static_cast<char>(rng());
  tests::HttpResult put = tests::http_fetch(node.port, {"PUT", "/uri", {}, body});
  if (put.status != 200) throw std::runtime_error("PUT failed: " + put.body);
  std::string file = "/uri/" + put.body;
  if (tests::http_get(node.port, file).body != body) throw std::runtime_error("GET differs");

  std::printf("GET of a %zu-byte immutable file through the gateway (node pid %d), k=3 happy=7 "
              "N=10, 10 storage node processes, %.0f s per figure, %u cores:\n",
              FILE_SIZE, static_cast<int>(node.process->pid()), seconds,
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  for (int clients : {8, 64}) {
    double welcome = requests_per_second(node.port, "/?t=json", clients, seconds, 0);
    double small = requests_per_second(node.port, file, clients, seconds, FILE_SIZE);
    std::printf("  %2d clients: file %.0f requests/s, welcome JSON %.0f requests/s (%.3f of it)\n",
                clients, small, welcome, small / welcome);
    std::fflush(stdout);
  }
  return 0;
}
