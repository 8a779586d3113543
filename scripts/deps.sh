#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need.
# Idempotent: only packages that dpkg does not report as installed are fetched.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libbenchmark-dev libgtest-dev libgmock-dev
  libprotobuf-dev protobuf-compiler
  libboost-dev libboost-fiber-dev libboost-context-dev libboost-filesystem-dev libboost-system-dev
  libboost-program-options-dev
  libleveldb-dev libsnappy-dev libjsoncpp-dev libgoogle-glog-dev
  libcrypto++-dev libsecp256k1-dev libssl-dev libbotan-2-dev
  clang libclang-rt-14-dev clang-format clang-tidy ccache
  chromium nodejs python3-prometheus-client
  # The Debian package and its test (shlibdeps, unpacking, the unit check).
  dpkg-dev file
  # The end-to-end runner: namespaces, taps, delay and loss, partitions.
  iproute2 vde2 nftables iputils-ping
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
