// Upload MB/s of a 100 MiB file to 10 storage servers (k = 3, N = 10), in one
// process: real StorageServers in a temporary directory behind in-process
// adapters (no network), the full road of the uploader service: convergent
// key, encryption, encoding, selection and share writes to disk. Compare with
// encoder_bench, which pushes to in-memory buckets.
#include <benchmark/benchmark.h>

#include "node/immutable/uploader.hpp"
#include "node/util/cputhreadpool.hpp"
#include "tests/immutable/local_grid.hpp"

namespace merva::immutable {
namespace {

class BenchClient : public util::MultiService, public IUploaderClient {
 public:
  explicit BenchClient(std::shared_ptr<IStorageBroker> broker) : broker_(std::move(broker)) {}
  DefaultEncodingParameters get_encoding_parameters() const override { return {}; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker_; }
  std::shared_ptr<client::SecretHolder> get_secret_holder() const override { return secrets_; }

 private:
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<client::SecretHolder> secrets_ =
      std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2));
};

void BM_Upload100MiBTo10Servers(benchmark::State& state) {
  constexpr std::uint64_t SIZE = 100 * 1024 * 1024;
  util::EventLoop loop;
  Bytes data(SIZE);
  for (std::uint64_t i = 0; i < SIZE; ++i)
    data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  std::uint8_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::LocalGrid grid(10);
    auto client = std::make_shared<BenchClient>(grid.broker);
    auto uploader = std::make_shared<Uploader>();
    client->add_service(uploader);
    client->start_service();
    data[0] = ++round;  // a new file each time
    state.ResumeTiming();
    auto d = uploader->upload(std::make_shared<Data>(data, Bytes(32, 2)), &loop);
    loop.run_until(d, 600);
    if (!d.succeeded()) state.SkipWithError("upload failed");
    state.PauseTiming();
    (void)client->stop_service();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_Upload100MiBTo10Servers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace merva::immutable

BENCHMARK_MAIN();
