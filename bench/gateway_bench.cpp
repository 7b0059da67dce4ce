// PUT and GET MB/s of a 100 MiB file through the web gateway of a client
// node (`merva run`, k = 3, happy 7, N = 10) on a grid of ten storage node
// processes on 127.0.0.1, beside the direct upload and download of the same
// size in this process over the same grid (the ceiling of the front doors'
// figures: the gateway adds the HTTP transfer and the spooling of the body to
// the node's temporary directory). Each upload is a new file. MB is 10^6
// bytes; each figure is the best of three runs, and the summary gives each
// front door's figures as fractions of the direct ones. Both sides start
// their clocks with the file already in memory: copying 100 MiB into fresh
// pages costs about as much as the transfer on a virtual machine. The same
// run times the command line, `merva put FILE` and `merva get CAP FILE`
// (each a process of its own, streaming through the gateway; the file `get`
// writes is fsynced before it is renamed into place, so its figure is also
// shown beside the disk's own: the same amount written to the same directory
// in blocks of the size the command writes, then one fsync), and the node's
// SFTP server through two clients: libssh's (a put of the file into the
// account's root directory, whose close returns once the file is uploaded
// and linked, one write in flight at a time as libssh writes; and a get of
// it, 64 reads of 64 KiB in flight) and OpenSSH's `sftp` with its defaults,
// a process of its own per transfer (its figures include its login, and its
// put reads the file from the page cache).
//
// With `--memory`, it instead PUTs and GETs 1 GiB through the gateway (the
// body made and dropped piece by piece on this side) and prints the node
// process's peak resident set above its own before the transfers.
//
// With `--sftp`, only the direct and the SFTP transfers run, and the node's
// pid and the monotonic clock at each SFTP put, close, get and end go to
// standard error, for slicing a profile of the node (perf record
// -k CLOCK_MONOTONIC -p PID); with SFTP_BENCH_HOLD set as well, the node
// then stays up, and each line "put" or "get" on standard input runs one
// more transfer of /file0 and prints its time.
//
// Run: taskset -c 2-7 build/release/bench/gateway_bench [--memory | --sftp]
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string_view>
#include <thread>

#include "bench/gateway_node.hpp"
#include "node/cli/local_files.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/filenode.hpp"
#include "node/immutable/upload.hpp"
#include "node/util/process_setup.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/support/openssh_options.hpp"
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

// Seconds to write `data` to a new file at `path` in blocks of `merva get`'s
// write size, then fsync it (the file is removed afterwards, off the clock).
double write_and_sync_seconds(const std::string& path, const std::string& data) {
  double seconds = seconds_of([&] {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    for (std::size_t at = 0; at < data.size(); at += cli::SiblingFile::BLOCK_SIZE) {
      std::size_t n = std::min(cli::SiblingFile::BLOCK_SIZE, data.size() - at);
      if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) {
        throw std::runtime_error("cannot write " + path);
      }
    }
    if (::fsync(fd) != 0) throw std::runtime_error("cannot fsync " + path);
    ::close(fd);
  });
  std::filesystem::remove(path);
  return seconds;
}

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

// An SFTP session of libssh's client, logged in with a key.
class SftpClient {
 public:
  // Writes per request (libssh waits for each write's status) and reads in
  // flight: the server answers reads of at most 64 KiB.
  static constexpr std::size_t WRITE_PIECE = 240 << 10;
  static constexpr std::uint32_t READ_PIECE = 64 << 10;
  static constexpr std::size_t READS_IN_FLIGHT = 64;

  SftpClient(std::uint16_t port, const std::string& user, const std::string& key_file)
      : session_(ssh_new()) {
    unsigned int p = port;
    bool no = false;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
    ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
    long timeout = 600;  // seconds: a close waits for the upload
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    // The host key is the bench's own node on loopback: not checked.
    if (ssh_connect(session_) != SSH_OK) fail("connect");
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
      fail("import key");
    }
    int auth = ssh_userauth_publickey(session_, nullptr, key);
    ssh_key_free(key);
    if (auth != SSH_AUTH_SUCCESS) fail("log in");
    sftp_ = sftp_new(session_);
    if (!sftp_ || sftp_init(sftp_) != SSH_OK) fail("start SFTP");
  }
  ~SftpClient() {
    if (sftp_) sftp_free(sftp_);
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // `on_written`: called once the writes are answered, before the close.
  void put(const std::string& path, const std::string& data,
           const std::function<void()>& on_written = {}) {
    sftp_file file = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) fail("open " + path);
    for (std::size_t at = 0; at < data.size(); at += WRITE_PIECE) {
      std::size_t n = std::min(WRITE_PIECE, data.size() - at);
      if (sftp_write(file, data.data() + at, n) != static_cast<ssize_t>(n)) fail("write");
    }
    if (on_written) on_written();
    if (sftp_close(file) != SSH_NO_ERROR) fail("close " + path);
  }

  // The bytes read to the end of the file, dropped as they arrive.
  std::uint64_t get(const std::string& path) {
    sftp_file file = sftp_open(sftp_, path.c_str(), O_RDONLY, 0);
    if (!file) fail("open " + path);
    std::vector<char> piece(READ_PIECE);
    std::deque<std::uint32_t> asked;
    std::uint64_t received = 0;
    bool end = false;
    while (!end || !asked.empty()) {
      while (!end && asked.size() < READS_IN_FLIGHT) {
        int id = sftp_async_read_begin(file, READ_PIECE);
        if (id < 0) fail("read");
        asked.push_back(static_cast<std::uint32_t>(id));
      }
      int got = sftp_async_read(file, piece.data(), READ_PIECE, asked.front());
      asked.pop_front();
      if (got < 0) fail("read");
      received += static_cast<std::uint64_t>(got);
      if (got < static_cast<int>(READ_PIECE)) end = true;
    }
    sftp_close(file);
    return received;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("SFTP " + what + ": " + ssh_get_error(session_));
  }

  ssh_session session_;
  sftp_session sftp_ = nullptr;
};

// A new ed25519 key pair: the private key in OpenSSH's format at `path`,
// the public key's OpenSSH line at `path`.pub; the public key's line.
std::string make_key_pair(const std::string& path) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK ||
      ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str()) != SSH_OK) {
    throw std::runtime_error("cannot make the key " + path);
  }
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) throw std::runtime_error("pubkey");
  std::string line = std::string("ssh-ed25519 ") + base64 + " bench";
  ssh_string_free_char(base64);
  ssh_key_free(key);
  std::ofstream(path + ".pub") << line << "\n";
  // OpenSSH's client takes only a key its owner alone can read.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return line;
}

// One command of OpenSSH's `sftp` (`sftp -b`), logged in as "bench" with
// the key at `key`.
void openssh_sftp(std::uint16_t port, const std::string& key, const std::string& batch,
                  const std::string& command) {
  { std::ofstream(batch) << command << "\n"; }
  std::vector<std::string> args{"/usr/bin/sftp",      "-q", "-b", batch, "-P",
                                std::to_string(port), "-i", key};
  for (std::string& option : tests::openssh_options()) args.push_back(std::move(option));
  args.push_back("bench@127.0.0.1");
  tests::ChildProcess client(args);
  client.read_all(std::chrono::minutes(10));
  int status = client.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("sftp " + command + " failed");
  }
}

// Stops the node, gives it an SFTP server with one account ("bench", the
// key at KEY, its root a new directory) and runs it again; the SFTP port.
std::uint16_t add_sftp_account(bench::GatewayNode& node, const std::string& key, std::size_t servers) {
  tests::HttpResult made = tests::http_fetch(node.port, {"POST", "/uri?t=mkdir", {}, ""});
  if (made.status != 200) throw std::runtime_error("mkdir failed: " + made.body);
  node.process->close_stdin();
  node.process->wait();
  std::filesystem::remove(node.basedir + "/node.url");
  std::string user_key = make_key_pair(key);
  make_key_pair(node.basedir + "/host_key");
  std::ofstream(node.basedir + "/accounts") << "bench " << user_key << " " << made.body << "\n";
  std::uint16_t sftp_port = tests::free_loopback_port();
  std::ofstream(node.basedir + "/merva.cfg", std::ios::app)
      << "\n[sftpd]\nenabled = true\nport = tcp:" << sftp_port
      << ":interface=127.0.0.1\nhost_pubkey_file = host_key.pub\nhost_privkey_file = "
         "host_key\naccounts.file = accounts\n";
  bench::run_gateway_node(node, servers);
  return sftp_port;
}

// The peak resident set of process `pid` (KiB), and its restart at the
// current one.
std::uint64_t peak_rss_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for the node");
}
void reset_peak_rss_of(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// PUT of `size` bytes of a pattern made piece by piece; the cap.
std::string put_streamed(std::uint16_t port, std::uint64_t size) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string header = "PUT /uri HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(header));
  std::vector<std::uint64_t> piece(MIB / 8);
  std::mt19937_64 rng(7);
  for (std::uint64_t sent = 0; sent < size; sent += MIB) {
    for (auto& word : piece) word = rng();
    boost::asio::write(socket, boost::asio::buffer(piece.data(), std::min(MIB, size - sent)));
  }
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  if (response.result_int() != 200) throw std::runtime_error("PUT failed: " + response.body());
  return response.body();
}

int memory_run(bench::GatewayNode& gateway) {
  constexpr std::uint64_t SIZE = 1024 * MIB;
  pid_t pid = gateway.process->pid();
  std::uint64_t before = peak_rss_kib_of(pid);
  reset_peak_rss_of(pid);
  std::uint64_t empty = peak_rss_kib_of(pid);
  std::string cap = put_streamed(gateway.port, SIZE);
  std::uint64_t after_put = peak_rss_kib_of(pid);
  reset_peak_rss_of(pid);
  if (get_discarding(gateway.port, "/uri/" + cap) != SIZE) throw std::runtime_error("short GET");
  std::uint64_t after_get = peak_rss_kib_of(pid);
  std::printf("1 GiB through the gateway, k=3 happy=7 N=10, 10 storage node processes:\n");
  std::printf("  node process before: %.1f MiB resident (peak so far %.1f MiB)\n", empty / 1024.0,
              before / 1024.0);
  std::printf("  PUT: peak %.1f MiB above it (bound 64)\n", (after_put - empty) / 1024.0);
  std::printf("  GET: peak %.1f MiB above it (bound 64)\n", (after_get - empty) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace merva

int main(int argc, char** argv) {
  using namespace merva;
  util::set_up_process();  // as the node program's main
  tests::TempDir dir;
  util::EventLoop loop;
  tests::ProcessGrid grid(loop, dir.path(), 10);

  bench::GatewayNode gateway = bench::start_gateway_node(grid, dir / "client");
  const std::string& basedir = gateway.basedir;
  if (argc > 1 && std::string_view(argv[1]) == "--memory") return memory_run(gateway);
  std::string key = dir / "user_key";
  std::uint16_t sftp_port = add_sftp_account(gateway, key, grid.size());
  std::uint16_t port = gateway.port;  // the node's gateway listens anew
  SftpClient sftp(sftp_port, "bench", key);
  // --sftp: only the direct and the SFTP transfers (a quicker loop while
  // working on the SFTP server).
  const bool only_sftp = argc > 1 && std::string_view(argv[1]) == "--sftp";
  if (only_sftp) {
    std::fprintf(stderr, "node pid %d, SFTP port %u, key %s\n",
                 static_cast<int>(gateway.process->pid()), sftp_port, key.c_str());
  }

  double direct_up = 0, direct_down = 0, gateway_up = 0, gateway_down = 0;
  double cli_up = 0, cli_down = 0, sftp_up = 0, sftp_down = 0, openssh_up = 0, openssh_down = 0,
         disk = 0;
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

    if (!only_sftp) {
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
      std::string local_data = pattern(seed++);
      { std::ofstream(local, std::ios::binary) << local_data; }
      // Each get writes a new file, as the disk's figure does: replacing the
      // last run's would add the freeing of its blocks.
      std::filesystem::remove(back);
      disk = std::max(disk, mb_per_s(write_and_sync_seconds(dir / "disk.bin", local_data)));
      std::string cli_cap;
      double cli_put_s = seconds_of([&] { cli_cap = merva_cli(basedir, {"put", local}); });
      cli_up = std::max(cli_up, mb_per_s(cli_put_s));
      while (!cli_cap.empty() && cli_cap.back() == '\n') cli_cap.pop_back();
      double cli_get_s = seconds_of([&] { merva_cli(basedir, {"get", cli_cap, back}); });
      if (std::filesystem::file_size(back) != FILE_SIZE) throw std::runtime_error("short get");
      cli_down = std::max(cli_down, mb_per_s(cli_get_s));
    }

    std::string name = "/file" + std::to_string(run);
    std::string sftp_body = pattern(seed++);
    // The monotonic clock's readings, for slicing a profile of the node
    // (perf record -k CLOCK_MONOTONIC) by transfer.
    auto mark = [&](const char* what) {
      if (!only_sftp) return;
      std::fprintf(
          stderr, "%s %.6f\n", what,
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    };
    mark("put");
    sftp_up = std::max(
        sftp_up, mb_per_s(seconds_of([&] { sftp.put(name, sftp_body, [&] { mark("close"); }); })));
    mark("get");
    std::uint64_t sftp_got = 0;
    sftp_down = std::max(sftp_down, mb_per_s(seconds_of([&] { sftp_got = sftp.get(name); })));
    mark("end");
    if (sftp_got != FILE_SIZE) throw std::runtime_error("short SFTP get");

    if (!only_sftp) {
      std::string local = dir / "openssh.bin", batch = dir / "batch";
      { std::ofstream(local, std::ios::binary) << pattern(seed++); }
      std::string remote = "/openssh" + std::to_string(run);
      openssh_up = std::max(openssh_up, mb_per_s(seconds_of([&] {
                              openssh_sftp(sftp_port, key, batch, "put " + local + " " + remote);
                            })));
      openssh_down = std::max(openssh_down, mb_per_s(seconds_of([&] {
                                openssh_sftp(sftp_port, key, batch, "get " + remote + " /dev/null");
                              })));
    }
  }
  std::printf("100 MiB, k=3 happy=7 N=10, 10 storage node processes, %u cores, best of %d:\n",
              std::thread::hardware_concurrency(), RUNS);
  std::printf("  %-15s upload %.1f MB/s, download %.1f MB/s\n", "direct:", direct_up,
              direct_down);
  auto row = [&](const char* name, double up, double down) {
    std::printf("  %-15s upload %.1f MB/s (%.2f of direct), download %.1f MB/s (%.2f of direct)\n",
                name, up, up / direct_up, down, down / direct_down);
  };
  if (!only_sftp) {
    row("gateway:", gateway_up, gateway_down);
    row("merva put/get:", cli_up, cli_down);
    double get_bound = std::min(direct_down, disk);
    std::printf("  %-15s write and fsync %.1f MB/s; merva get %.2f of min(direct download, disk)\n",
                "disk:", disk, cli_down / get_bound);
  }
  row("SFTP, libssh:", sftp_up, sftp_down);
  if (!only_sftp) row("SFTP, OpenSSH:", openssh_up, openssh_down);
  if (only_sftp && std::getenv("SFTP_BENCH_HOLD")) {
    std::fprintf(stderr, "holding the node until standard input ends\n");
    // Each line "get" or "put" runs one more transfer of /file0.
    std::string line, body = pattern(99);
    while (std::getline(std::cin, line)) {
      auto start = std::chrono::steady_clock::now();
      double written = 0;
      double s =
          line == "get"   ? seconds_of([&] { sftp.get("/file0"); })
          : line == "put" ? seconds_of([&] {
              sftp.put("/file0", body, [&] {
                written =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
              });
            })
                          : 0;
      std::fprintf(stderr, "%s %.3f s (writes %.3f s)\n", line.c_str(), s, written);
    }
  }
  return 0;
}
