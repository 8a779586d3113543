/*
 * Runs the registered benchmarks the command line selects; an unrecognised argument ends it with 1
 * before any run.
 */
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  // An array, since argv's char* cannot point to a literal.
  char programName[] = "node_benchmark";
  char* defaultArgv[] = {programName, nullptr};
  if (argv == nullptr) {
    argc = 1;
    argv = defaultArgv;
  }
  benchmark::Initialize(&argc, argv, benchmark::PrintDefaultHelp);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
