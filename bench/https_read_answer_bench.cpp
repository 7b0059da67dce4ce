// Peak memory of the HTTPS storage server answering one large mutable read
// (a read vector of a read-test-write call), printed beside the size read:
// the server runs in a child process on 127.0.0.1 with one mutable share of
// N MiB (default 1024), the client in this one reads it whole in one call,
// and the child's peak resident set above what it held before the call is
// compared with N. The answer is written around the read data, so the
// excess is a few MiB whatever N is.
//
// Run: build/release/bench/https_read_answer_bench [MiB]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/peak_rss.hpp"
#include "node/rpc/certificate.hpp"
#include "node/storage/common.hpp"
#include "node/storage/http_client.hpp"
#include "node/storage/http_common.hpp"
#include "node/storage/http_server.hpp"
#include "node/storage/http_site.hpp"
#include "node/storage/server.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/process_setup.hpp"

namespace {

using namespace merva;

constexpr std::uint64_t PIECE = 16 << 20;
const Bytes SI(16, 0x42);
const Bytes WRITE_ENABLER(32, 1), RENEW(32, 2), CANCEL(32, 3);

// VmHWM of another process, in KiB.
std::uint64_t peak_rss_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The child: writes the share, restarts its peak, serves, and tells the
// parent its NURL and resident set on `out`.
[[noreturn]] void serve(const std::string& dir, std::uint64_t size, int out) {
  util::EventLoop loop;
  auto cert = rpc::NodeCertificate::generate();
  auto storage_server = std::make_shared<storage::StorageServer>(dir + "/storage", cert.node_id());
  const SlotSecrets secrets{WRITE_ENABLER, RENEW, CANCEL};
  for (std::uint64_t at = 0; at < size; at += PIECE) {
    std::map<std::int64_t, storage::SlotTestAndWriteVectors> vectors;
    vectors[0].write = {{at, Bytes(std::min(PIECE, size - at), 0x5a)}};
    storage_server->slot_testv_and_readv_and_writev(SI, secrets, vectors, {});
  }
  auto server = std::make_shared<storage::HTTPServer>(loop, storage_server, to_bytes("swiss"));
  storage::HTTPSite site(loop, server, cert.certificate_pem(), cert.private_key_pem());
  const std::uint16_t port = site.listen(0);
  const std::string nurl = storage::build_nurl(
      "127.0.0.1", port, "swiss", storage::certificate_der_of_pem(cert.certificate_pem()));
  const bool reset = bench::reset_peak_rss();
  const std::string message =
      std::to_string(bench::peak_rss_kib()) + " " + (reset ? "1" : "0") + " " + nurl + "\n";
  if (::write(out, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
    std::_Exit(1);
  }
  // Serves until the parent's SIGTERM: the listener alone does not keep a
  // loop running.
  Deferred<void> never;
  loop.run_until(never, 24 * 3600);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  merva::util::set_up_process();  // as the node program's main
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;
  std::string dir = (std::filesystem::temp_directory_path() / "merva-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    serve(dir, size, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  std::uint64_t before = 0;
  int reset = 0;
  char nurl[4096] = {};
  if (std::sscanf(line.c_str(), "%llu %d %4095s", reinterpret_cast<unsigned long long*>(&before),
                  &reset, nurl) != 3) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  int status = 1;
  {
    util::EventLoop loop;
    storage::StorageClientFactory factory;
    auto created = factory.create_storage_client(nurl, loop);
    loop.run_until(created, 60);
    // The request the client's read-test-write sends, with the answer limit
    // raised: the client takes at most 30 MiB of CBOR, but any peer may ask.
    storage::RequestOptions options;
    options.lease_renew_secret = RENEW;
    options.lease_cancel_secret = CANCEL;
    options.write_enabler_secret = WRITE_ENABLER;
    options.timeout = 600;
    options.body_limit = [](const storage::HttpAnswer&) { return std::uint64_t(1) << 40; };
    options.message_to_serialize =
        Value::map({{"test-write-vectors", Value(ValueMap{})},
                    {"read-vector", Value::list({Value::map({{"offset", Value(std::uint64_t{0})},
                                                             {"size", Value(size)}})})}});
    auto answer = created.value()->request(
        "POST", "/storage/v1/mutable/" + storage::si_to_human_readable(SI) + "/read-test-write",
        std::move(options));
    loop.run_until(answer, 600);
    if (answer.value().status == 200 && answer.value().body.size() > size) {
      const std::uint64_t peak = peak_rss_kib_of(child);
      const double grown = static_cast<double>(peak - std::min(peak, before)) / 1024;
      std::printf("HTTPS read-test-write answer of %llu MiB (one mutable share, read whole)\n",
                  static_cast<unsigned long long>(mib));
      std::printf("server peak RSS growth: %.1f MiB, %.1f MiB above the data read (%.3fx)%s\n",
                  grown, grown - static_cast<double>(mib), grown / static_cast<double>(mib),
                  reset ? "" : " (peak not reset: covers the whole run)");
      status = 0;
    } else {
      std::fprintf(stderr, "short answer\n");
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return status;
}
