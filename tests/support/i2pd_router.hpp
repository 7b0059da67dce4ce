// Debian's i2pd as a private router for tests: its own data directory,
// IPv4 on 127.0.0.1 only, NTCP2 unpublished, SSU2 off, no web console or
// proxies, reseeding pointed at a closed loopback port, and SAM on a free
// loopback port. Without a network it answers HELLO and DEST GENERATE but
// creates no sessions, so it serves node creation, not run time.
//
// Stopped by its own pid: SIGTERM, then SIGKILL after a bounded wait (a
// router that waits for its tunnels would otherwise take minutes).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "node/util/iputil.hpp"
#include "tests/support/child_process.hpp"
#include "tests/tor/tor_fixture.hpp"

namespace merva::tests {

// An i2pd.conf for a router that stays on loopback (see above), its SAM
// bridge at `sam_port`.
inline void write_loopback_i2pd_conf(const std::filesystem::path& conf, std::uint16_t sam_port) {
  std::ofstream(conf) << "ipv4 = true\nipv6 = false\nhost = 127.0.0.1\naddress4 = 127.0.0.1\n"
                         "nat = true\nlog = file\nloglevel = warn\n"
                         "[ntcp2]\nenabled = true\npublished = false\nport = "
                      << util::allocate_tcp_port()
                      << "\n[ssu2]\nenabled = false\n[http]\nenabled = false\n"
                         "[httpproxy]\nenabled = false\n[socksproxy]\nenabled = false\n"
                         "[upnp]\nenabled = false\n[addressbook]\nenabled = false\n"
                         "[reseed]\nurls = https://127.0.0.1:1/\nyggurls = http://127.0.0.1:1/\n"
                         "[sam]\nenabled = true\naddress = 127.0.0.1\nport = "
                      << sam_port << "\n";
}

class I2pdRouter {
 public:
  // Not started when i2pd is not installed (`available()` false).
  explicit I2pdRouter(const std::filesystem::path& dir) {
    std::string i2pd = find_program("i2pd");
    if (i2pd.empty()) return;
    std::filesystem::create_directories(dir);
    sam_port_ = util::allocate_tcp_port();
    std::filesystem::path conf = dir / "i2pd.conf";
    write_loopback_i2pd_conf(conf, sam_port_);
    std::ofstream(dir / "tunnels.conf").close();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        i2pd, "--datadir=" + dir.string(), "--conf=" + conf.string(),
        "--tunconf=" + (dir / "tunnels.conf").string(),
        "--tunnelsdir=" + (dir / "tunnels.d").string(),
        "--logfile=" + (dir / "i2pd.log").string()});
    // Up when the SAM port takes connections; at most 30 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), sam_port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      process_->wait_nohang();
    }
    throw std::runtime_error("i2pd's SAM port did not open (see " + (dir / "i2pd.log").string() + ")");
  }
  ~I2pdRouter() {
    if (!process_) return;
    process_->signal(SIGTERM);
    for (int i = 0; i < 50 && !process_->wait_nohang(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (process_->running()) process_->kill();
  }
  bool available() const { return process_ != nullptr; }
  std::string sam_endpoint() const { return "tcp:127.0.0.1:" + std::to_string(sam_port_); }

 private:
  std::uint16_t sam_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace merva::tests
