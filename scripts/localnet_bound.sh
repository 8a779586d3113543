#!/usr/bin/env bash
# Measures a local network's committed transaction rate against its
# signature-verification bound, in one run:
#
#   bound = cores x (secp256k1 checks per second of one thread) / nodes
#
# Every node checks the signature of every transaction (when it is pooled
# and again in the block), so on one machine the network cannot commit
# faster than the cores can check signatures divided among the nodes.
#
#   scripts/localnet_bound.sh [SECONDS] [FRACTION] [NODES]
#
# TARNWICK=path runs that binary instead of building one (to compare two
# builds, one run after the other); KEEP=dir copies the nodes' logs and
# standard error there before the directory goes; RATE=n offers n tx/s
# instead of FRACTION of the bound, so that two builds compared on a busy
# machine (where the measured check rate, and with it the bound, moves from
# run to run) get the same load; JOURNAL=off runs the nodes without their
# transaction journal, to measure what it costs (one run with, one without,
# at the same RATE). PEER_SECURITY=plain or tls (the default) runs the nodes
# with that peer-security, so that the cost of TLS is the ratio of two runs
# at the same RATE.
#
# Builds Release, measures the check rate (`tarnwick verify-rate`), makes a
# fresh testnet with 1-second heights in a temporary directory, starts the
# nodes, runs `tarnwick load` at FRACTION (default 0.5) of the bound for
# SECONDS (default 60) spread over all nodes, stops the nodes, measures the
# check rate again, and prints the load's report with the committed rate as
# a share of the bound made from the higher of the two check rates. The
# directory is removed at the end, and the nodes stopped, also on failure or
# Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
fraction="${2:-0.5}"
nodes="${3:-4}"

if [[ -n "${TARNWICK:-}" ]]; then
  tarnwick="$TARNWICK"
else
  ./scripts/deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODE_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target tarnwick >/dev/null
  tarnwick="$PWD/build/release/node/tarnwick"
fi

cores=$(nproc)
verify=$("$tarnwick" verify-rate --seconds 3)
bound=$(python3 -c "print(int($cores * $verify / $nodes))")
rate=$(python3 -c "print(max(1, int(${RATE:-$fraction * $bound})))")
echo "load: $(uptime)"
echo "verify: $verify checks/s per thread, $cores cores, $nodes nodes: bound $bound tx/s"
echo "offered rate: $rate tx/s for $seconds s, journal ${JOURNAL:-on}, peer-security ${PEER_SECURITY:-tls}"

# A base port whose 2 x nodes ports are free for TCP and UDP on loopback,
# found as the network test finds its own.
base=$(python3 -c "import sys; sys.path.insert(0, 'tests/node'); import tarnwick_network_test as t
print(t.pick_base_port(2 * $nodes))")

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bound-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "${KEEP:-}" ]]; then
    mkdir -p "$KEEP"
    cp "$dir"/*.stderr "$KEEP"/ 2>/dev/null || true
    for ((i = 0; i < nodes; i++)); do
      cp -r "$dir/net/node$i/logs" "$KEEP/node$i-logs" 2>/dev/null || true
    done
  fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# Blocks large enough for three heights' worth of the offered rate.
per_block=$(python3 -c "print(min(62045, max(1000, 3 * $rate)))")
"$tarnwick" testnet --nodes "$nodes" --dir "$dir/net" --base-port "$base" --height-interval 1 \
  --max-transactions "$per_block" --genesis-delay 5 >/dev/null
urls=()
for ((i = 0; i < nodes; i++)); do
  "$tarnwick" run --home "$dir/net/node$i" --journal "${JOURNAL:-on}" \
    --peer-security "${PEER_SECURITY:-tls}" 2>"$dir/node$i.stderr" &
  pids+=($!)
  urls+=("http://127.0.0.1:$((base + 2 * i + 1))")
done
sleep 8
rpc=$(IFS=,; echo "${urls[*]}")
report=$("$tarnwick" load --rpc "$rpc" --rate "$rate" --seconds "$seconds" --threads "$((2 * nodes))" \
  --drain 60 2>"$dir/load.stderr") || true
echo "$report"
# The check rate again with the nodes stopped: a machine busy with other work
# when the first measurement ran would make the bound too low and the share
# too high, so the higher of the two measurements makes the bound.
for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()
after=$("$tarnwick" verify-rate --seconds 3)
bound=$(python3 -c "print(int($cores * max($verify, $after) / $nodes))")
echo "verify after the run: $after checks/s per thread; bound from the higher: $bound tx/s"
committed=$(echo "$report" | sed -n 's/^committed per second \([0-9.]*\).*/\1/p')
python3 -c "print('committed/bound: %.1f %%' % (100.0 * ${committed:-0} / $bound))"
