// Registration of the benchmark groups.
//
// The library runs benchmarks in registration order. Each group unit
// registers its benchmarks from static objects that carry the group's
// constructor priority below, so the groups register in this order whatever
// order the linker lays the units out in; inside a unit they register top to
// bottom.
#pragma once

#include <benchmark/benchmark.h>

#define NODE_BENCH_GROUP_codec 1010
#define NODE_BENCH_GROUP_crypto 1020
#define NODE_BENCH_GROUP_json 1030
#define NODE_BENCH_GROUP_levelDB 1040
#define NODE_BENCH_GROUP_protobuf 1050

namespace bench {

// Holds what the library returns from registration; never used again.
struct Registration {
  Registration(const char* name, void (*fn)(benchmark::State&))
      : benchmark(benchmark::RegisterBenchmark(name, fn)) {}
  benchmark::internal::Benchmark* benchmark;
};

}  // namespace bench

#define NODE_BENCH_CAT2(a, b) a##b
#define NODE_BENCH_CAT(a, b) NODE_BENCH_CAT2(a, b)
#define NODE_BENCH_PRIORITY(group) NODE_BENCH_CAT(NODE_BENCH_GROUP_, group)

// Registers fn under its own name as a plain function benchmark of `group`.
#define NODE_BENCHMARK(group, fn)                                \
  static ::bench::Registration NODE_BENCH_CAT(registration_, fn) \
      __attribute__((init_priority(NODE_BENCH_PRIORITY(group)))) (#fn, fn)
