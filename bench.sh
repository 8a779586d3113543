#!/usr/bin/env bash
# Installs what is missing, builds the release benchmark and runs it.
# Every argument is handed to the benchmark, e.g. ./bench.sh --benchmark_filter=storeBlock
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target benchmark node_benchmark tarnwick
exec build/release/bench/benchmark "$@"
