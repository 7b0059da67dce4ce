// RIBucketWriter.write over loopback: calls per second and MB/s of 1 MB
// writes into a real storage server (shares in a temporary directory).
//
// Both ends live in this process as two tubs on one event loop, connected
// through 127.0.0.1 with the full negotiation and mutual TLS: the figure is
// what one loop thread does when it carries both the client's and the
// server's work (encode, TLS both ways, decode, schema check, file write),
// so a server process of its own would do at least as well. The argument is
// the number of writes in flight: 1 waits for each answer, 8 pipelines as
// the uploader does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "node/rpc/tub.hpp"
#include "node/storage/rpc_server.hpp"
#include "node/storage/server.hpp"
#include "node/util/eventloop.hpp"

namespace {

using namespace merva;
using rpc::Payload;

constexpr std::uint64_t WRITE_SIZE = 1000000;
// One share takes this many writes, then a fresh share is allocated.
constexpr std::uint64_t WRITES_PER_SHARE = 256;

struct Grid {
  Grid() {
    char pattern[] = "/tmp/merva-rpc-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    server = std::make_shared<storage::StorageServer>(dir + "/storage", Bytes(20, 7),
                                                      storage::StorageServerOptions{}, loop);
    std::uint16_t port = server_tub->listen_on("tcp:0:interface=127.0.0.1");
    server_tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    std::string furl =
        server_tub->register_reference(std::make_shared<storage::RpcStorageServer>(server));
    storage = wait(client_tub->get_reference(furl));
  }
  ~Grid() {
    writer.reset();
    storage.reset();
    client_tub.reset();
    server_tub.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 60);
    return d.value();
  }

  void new_share() {
    if (writer) wait(writer->call_remote("close", {}));
    Bytes storage_index(16, 0);
    storage_index[0] = static_cast<std::uint8_t>(++shares);
    storage_index[1] = static_cast<std::uint8_t>(shares >> 8);
    Payload args;
    Value marker = args.add(canary);
    args.value = Value::list({Value(storage_index), Value(Bytes(32, 1)), Value(Bytes(32, 2)),
                              Value::set({Value(0)}), Value(WRITE_SIZE * WRITES_PER_SHARE),
                              std::move(marker)});
    Payload result = wait(storage->call("allocate_buckets", std::move(args)));
    writer = result.remote(*result.value.items()[1].find(Value(0)));
    written = 0;
  }

  util::EventLoop loop;
  std::string dir;
  std::shared_ptr<storage::StorageServer> server;
  std::unique_ptr<rpc::Tub> server_tub = rpc::Tub::create(loop, std::nullopt);
  std::unique_ptr<rpc::Tub> client_tub = rpc::Tub::create(loop, std::nullopt);
  std::shared_ptr<rpc::RemoteReference> storage, writer;
  std::shared_ptr<rpc::Referenceable> canary = std::make_shared<rpc::Referenceable>();
  std::uint64_t shares = 0, written = 0;
};

void BM_BucketWriterWrite(benchmark::State& state) {
  Grid grid;
  const std::size_t in_flight = static_cast<std::size_t>(state.range(0));
  const Bytes data(WRITE_SIZE, 0x5a);
  std::deque<Deferred<Value>> pending;
  grid.new_share();
  for (auto _ : state) {
    if (grid.written == WRITES_PER_SHARE) {
      state.PauseTiming();
      while (!pending.empty()) {
        grid.wait(pending.front());
        pending.pop_front();
      }
      grid.new_share();
      state.ResumeTiming();
    }
    // As an uploader hands over its block: one copy into the call, no more.
    std::vector<Value> args;
    args.emplace_back(grid.written++ * WRITE_SIZE);
    args.emplace_back(Bytes(data));
    pending.push_back(grid.writer->call_remote("write", std::move(args)));
    if (pending.size() >= in_flight) {
      grid.wait(pending.front());
      pending.pop_front();
    }
  }
  while (!pending.empty()) {
    grid.wait(pending.front());
    pending.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(WRITE_SIZE));
}
BENCHMARK(BM_BucketWriterWrite)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
