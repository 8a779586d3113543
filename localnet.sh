#!/usr/bin/env bash
# Builds the node (Release) and runs a fresh local network of N nodes
# (default 4) in build/localnet with a live table of their heights, peers,
# pending items and committed transactions per second. Ctrl-C stops every
# node and waits for them. Each node's output is in build/localnet/nodeI/run.log
# and its log files in build/localnet/nodeI/logs.
#   ./localnet.sh [N]
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target tarnwick
exec build/release/node/tarnwick localnet --fresh --nodes "${1:-4}" --dir build/localnet
