// MB/s of 1 MB immutable share writes and reads over the HTTPS storage
// protocol on loopback: client, TLS site and storage server in one process
// and on one event loop (the node's arrangement when a node talks to its own
// storage server), in a temporary storage directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "node/rpc/certificate.hpp"
#include "node/storage/http_client.hpp"
#include "node/storage/http_common.hpp"
#include "node/storage/http_server.hpp"
#include "node/storage/http_site.hpp"
#include "node/storage/server.hpp"
#include "node/util/eventloop.hpp"

namespace {

using namespace merva;
// The RPC benchmark's write size, so the two figures compare.
constexpr std::size_t MIB = 1000000;

struct Grid {
  Grid() {
    std::string pattern = (std::filesystem::temp_directory_path() / "merva-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir = pattern;
    auto cert = rpc::NodeCertificate::generate();
    storage_server = std::make_shared<storage::StorageServer>(dir + "/storage", cert.node_id());
    auto server = std::make_shared<storage::HTTPServer>(loop, storage_server, to_bytes("swiss"));
    site = std::make_unique<storage::HTTPSite>(loop, server, cert.certificate_pem(),
                                               cert.private_key_pem());
    std::uint16_t port = site->listen(0);
    std::string nurl = storage::build_nurl("127.0.0.1", port, "swiss",
                                           storage::certificate_der_of_pem(cert.certificate_pem()));
    storage::StorageClientFactory factory;
    auto created = factory.create_storage_client(nurl, loop);
    loop.run_until(created);
    client = created.value();
  }
  ~Grid() {
    site->stop();
    std::filesystem::remove_all(dir);
  }
  template <class T>
  decltype(auto) run(const Deferred<T>& d) {
    loop.run_until(d, 60);
    return d.value();
  }
  Bytes si(std::uint64_t n) {
    Bytes out(16, 0);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
  }
  // Allocates and writes one share of `data` under storage index n.
  void upload(storage::StorageClientImmutables& imm, std::uint64_t n, const Bytes& data) {
    run(imm.create(si(n), {0}, data.size(), Bytes(20, 9), Bytes(32, 1), Bytes(32, 2)));
    run(imm.write_share_chunk(si(n), 0, Bytes(20, 9), 0, data));
  }

  util::EventLoop loop;
  std::string dir;
  std::shared_ptr<storage::StorageServer> storage_server;
  std::unique_ptr<storage::HTTPSite> site;
  std::shared_ptr<storage::StorageClient> client;
};

void BM_HttpsImmutableWrite1MB(benchmark::State& state) {
  Grid grid;
  storage::StorageClientImmutables imm(grid.client);
  Bytes data(MIB, 0x5a);
  std::uint64_t n = 0;
  for (auto _ : state) grid.upload(imm, ++n, data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}
BENCHMARK(BM_HttpsImmutableWrite1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpsImmutableRead1MB(benchmark::State& state) {
  Grid grid;
  storage::StorageClientImmutables imm(grid.client);
  grid.upload(imm, 1, Bytes(MIB, 0x5a));
  for (auto _ : state) {
    benchmark::DoNotOptimize(grid.run(imm.read_share_chunk(grid.si(1), 0, 0, MIB)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}
BENCHMARK(BM_HttpsImmutableRead1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
