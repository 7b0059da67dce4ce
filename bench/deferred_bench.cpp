// Cost of the asynchronous-result machinery per step: a then() link, a
// coroutine's co_await of a pending result, and one eventual-send call.
#include <benchmark/benchmark.h>

#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"

namespace {
using merva::Deferred;

void BM_ThenChain(benchmark::State& state) {
  for (auto _ : state) {
    Deferred<int> head;
    Deferred<int> tail = head.then([](int v) { return v + 1; });
    for (int i = 1; i < 1000; ++i) tail = tail.then([](int v) { return v + 1; });
    head.callback(0);
    benchmark::DoNotOptimize(tail.value());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThenChain);

Deferred<int> sum_of(std::vector<Deferred<int>>* inputs) {
  int total = 0;
  for (auto& d : *inputs) total += co_await d;
  co_return total;
}

void BM_CoroutineAwait(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Deferred<int>> inputs(1000);
    auto total = sum_of(&inputs);
    for (auto& d : inputs) d.callback(1);
    benchmark::DoNotOptimize(total.value());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CoroutineAwait);

void BM_EventualSend(benchmark::State& state) {
  merva::util::EventLoop loop(merva::util::ClockKind::test);
  int calls = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) loop.eventually([&calls] { ++calls; });
    loop.poll();
  }
  benchmark::DoNotOptimize(calls);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EventualSend);

}  // namespace
