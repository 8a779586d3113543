#!/usr/bin/env bash
# smoke.sh <fuzzer> <seed corpus> <work dir> <seconds>
# Runs every seed once, then fuzzes for <seconds> with new inputs kept in the
# work dir (never in the repository's corpus).
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
# Every seed on its own first, so a seed that crashes is named plainly.
"$fuzzer" -runs=0 "$seeds" >/dev/null 2>"$work/seeds.log" || { cat "$work/seeds.log"; exit 1; }
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
