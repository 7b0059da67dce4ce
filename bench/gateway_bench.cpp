// PUT and GET MB/s of a 100 MiB file through the web gateway of a client
// node (`merva run`, k = 3, happy 7, N = 10) on a grid of ten storage node
// processes on 127.0.0.1, beside the direct upload and download of the same
// size in this process over the same grid (the ceiling of the gateway's
// figures: the gateway adds the HTTP transfer and the spooling of the body to
// the node's temporary directory). Each upload is a new file. MB is 10^6
// bytes; each figure is the best of three runs, and the summary gives the
// gateway's figures as fractions of the direct ones. Both sides start their
// clocks with the file already in memory: copying 100 MiB into fresh pages
// costs about as much as the transfer on a virtual machine. The same run also
// times the command line, `merva put FILE` and `merva get CAP FILE` (each a
// process of its own, streaming through the gateway), beside the gateway's
// own PUT and GET.
//
// Run: build/release/bench/gateway_bench
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "node/core/uri.hpp"
#include "node/immutable/filenode.hpp"
#include "node/immutable/upload.hpp"
#include "node/util/process_setup.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva {
namespace {

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t FILE_SIZE = 100 * MIB;
constexpr int RUNS = 3;

std::string pattern(unsigned seed) {
  std::string data(FILE_SIZE, '\0');
  std::mt19937_64 rng(seed);
  for (std::uint64_t i = 0; i + 8 <= FILE_SIZE; i += 8) {
    std::uint64_t r = rng();
    std::memcpy(data.data() + i, &r, 8);
  }
  return data;
}

class CountingConsumer : public IConsumer {
 public:
  void registerProducer(std::shared_ptr<IProducer>, bool) override {}
  void unregisterProducer() override {}
  void write(BytesView data) override { received += data.size(); }
  std::uint64_t received = 0;
};

// GET of `target` whose body is counted and dropped, as the direct download
// drops what it reads.
std::uint64_t get_discarding(std::uint16_t port, const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  // Beast reads no more than the buffer's free room, 512 bytes after the
  // header: room for large reads, or the client would time itself.
  boost::beast::flat_buffer buffer;
  buffer.reserve(1 << 16);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(socket, buffer, parser);
  std::vector<char> piece(1 << 20);
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
    received += piece.size() - parser.get().body().size;
  }
  return received;
}

// PUT of `body` to `target` straight from the caller's memory; the
// response's status and body.
std::pair<unsigned, std::string> put_from_memory(std::uint16_t port, const std::string& target,
                                                 const std::string& body) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::span_body<const char>> req{http::verb::put, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = {body.data(), body.size()};
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {response.result_int(), std::move(response.body())};
}

template <class F>
double seconds_of(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mb_per_s(double seconds) { return static_cast<double>(FILE_SIZE) / 1e6 / seconds; }

// `merva --node-directory NODEDIR ARGS...`; its standard output.
std::string merva_cli(const std::string& nodedir, std::vector<std::string> args) {
  args.insert(args.begin(), {MERVA_PROGRAM, "--node-directory", nodedir});
  tests::ChildProcess command(args);
  std::string out = command.read_all(std::chrono::minutes(10));
  int status = command.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("merva " + args.at(3) + " failed");
  }
  return out;
}

}  // namespace
}  // namespace merva

int main() {
  using namespace merva;
  util::set_up_process();  // as the node program's main
  tests::TempDir dir;
  util::EventLoop loop;
  tests::ProcessGrid grid(loop, dir.path(), 10);

  std::string basedir = dir / "client";
  tests::merva_command(MERVA_PROGRAM, {"create-client", "--introducer=" + grid.introducer_furl(),
                                       "--shares-needed=3", "--shares-happy=7", "--shares-total=10",
                                       "--webport=tcp:0:interface=127.0.0.1", basedir});
  auto client = tests::run_node(MERVA_PROGRAM, basedir);
  std::string url = tests::wait_for_node_file(*client, basedir + "/node.url");
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // The gateway's node has found every server once a PUT places 10 shares;
  // wait for its JSON to list them all.
  for (int i = 0; i < 600; ++i) {
    std::string json = tests::http_get(port, "/?t=json").body;
    std::size_t n = 0;
    for (std::size_t at = json.find("\"nodeid\""); at != std::string::npos;
         at = json.find("\"nodeid\"", at + 1)) {
      ++n;
    }
    if (n == 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  double direct_up = 0, direct_down = 0, gateway_up = 0, gateway_down = 0;
  double cli_up = 0, cli_down = 0;
  unsigned seed = 1;
  for (int run = 0; run < RUNS; ++run) {
    // Each side's input is in memory before its clock starts.
    auto data = std::make_shared<immutable::Data>(to_bytes(pattern(seed++)), Bytes(32, 'c'));
    std::shared_ptr<const CHKFileURI> cap;
    double up = seconds_of([&] {
      cap = immutable::downloader::testing::upload_to_grid(grid, data, {3, 7, 10, MIB},
                                                           std::chrono::minutes(10));
    });
    direct_up = std::max(direct_up, mb_per_s(up));
    double down = seconds_of([&] {
      auto node = std::make_shared<immutable::ImmutableFileNode>(cap, grid.broker(), nullptr,
                                                                 nullptr, nullptr);
      auto consumer = std::make_shared<CountingConsumer>();
      grid.wait(node->read(consumer), std::chrono::minutes(10));
      if (consumer->received != FILE_SIZE) throw std::runtime_error("short direct download");
    });
    direct_down = std::max(direct_down, mb_per_s(down));

    std::string body = pattern(seed++);
    std::pair<unsigned, std::string> put;
    double put_s = seconds_of([&] { put = put_from_memory(port, "/uri", body); });
    if (put.first != 200) throw std::runtime_error("PUT failed: " + put.second);
    gateway_up = std::max(gateway_up, mb_per_s(put_s));
    std::uint64_t got = 0;
    double get_s = seconds_of([&] { got = get_discarding(port, "/uri/" + put.second); });
    if (got != FILE_SIZE) throw std::runtime_error("short GET");
    gateway_down = std::max(gateway_down, mb_per_s(get_s));

    std::string local = dir / "local.bin", back = dir / "back.bin";
    { std::ofstream(local, std::ios::binary) << pattern(seed++); }
    std::string cli_cap;
    double cli_put_s = seconds_of([&] { cli_cap = merva_cli(basedir, {"put", local}); });
    cli_up = std::max(cli_up, mb_per_s(cli_put_s));
    while (!cli_cap.empty() && cli_cap.back() == '\n') cli_cap.pop_back();
    double cli_get_s = seconds_of([&] { merva_cli(basedir, {"get", cli_cap, back}); });
    if (std::filesystem::file_size(back) != FILE_SIZE) throw std::runtime_error("short get");
    cli_down = std::max(cli_down, mb_per_s(cli_get_s));
  }
  std::printf("100 MiB, k=3 happy=7 N=10, 10 storage node processes, best of %d:\n", RUNS);
  std::printf("  upload:   direct %.1f MB/s, gateway PUT %.1f MB/s (%.2f of direct)\n", direct_up,
              gateway_up, gateway_up / direct_up);
  std::printf("  download: direct %.1f MB/s, gateway GET %.1f MB/s (%.2f of direct)\n", direct_down,
              gateway_down, gateway_down / direct_down);
  std::printf(
      "  command line: merva put %.1f MB/s (%.2f of gateway PUT), merva get %.1f MB/s "
      "(%.2f of gateway GET)\n",
      cli_up, cli_up / gateway_up, cli_down, cli_down / gateway_down);
  return 0;
}
