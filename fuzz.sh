#!/usr/bin/env bash
# ./fuzz.sh [target] [seconds]
# Builds the libFuzzer targets with clang in build/fuzz and fuzzes one target
# (or, without a name, each in turn) for the given seconds (default 600). New
# inputs go to build/fuzz/fuzz/work/<target>/corpus; crashes are written there
# too. Without arguments it lists the targets and fuzzes each.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
target=${1:-}
seconds=${2:-600}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz --target fuzzers
if [ -n "$target" ]; then
  targets=("$target")
else
  targets=()
  for f in build/fuzz/fuzz/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "no fuzz target named $t" >&2; exit 1; }
  work=build/fuzz/fuzz/work/$t
  mkdir -p "$work/corpus"
  echo "== $t for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$t"
done
