// The main of the Google Benchmark programs: the process set up as the node
// program's main sets it up, then the benchmarks.
#include <benchmark/benchmark.h>

#include "node/util/process_setup.hpp"

int main(int argc, char** argv) {
  merva::util::set_up_process();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
