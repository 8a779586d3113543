#!/usr/bin/env bash
# Installs what is missing, then:
#   1. builds everything under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build/test) and runs every test with CTest;
#   2. builds the suites that start threads under ThreadSanitizer (build/tsan)
#      and runs them;
#   3. installs the ASan build into a temporary prefix and builds and runs
#      examples/consumer against the installed package;
#   4. builds the libFuzzer targets with clang (build/fuzz) and runs each over
#      its seed corpus and for a few seconds more;
#   5. checks the C++ files changed since the merge base with clang-format and
#      clang-tidy (scripts/lint.sh);
#   6. builds the Debian packages from a Release tree (build/package), checks
#      them unpacked, and runs the short end-to-end scenario over network
#      namespaces with delay, a crash and a partition (as root only).
#
# ./test.sh --quick: only the ASan build and its unit tests (no whole-program,
# browser, ThreadSanitizer, package, fuzz or lint stage), for the edit-test
# loop.
set -euo pipefail
cd "$(dirname "$0")"
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
./scripts/deps.sh
jobs=$(nproc)
# Object files compiled from this checkout are reused by any other checkout
# of the same sources (ccache keys on paths relative to the checkout root).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}

echo "== ASan+UBSan"
# The compile commands are what the lint stage's clang-tidy reads.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODE_SANITIZE=ON -DNODE_BUILD_TESTS=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build build/test
if [ "$quick" -eq 1 ]; then
  (cd build/test && ctest --output-on-failure --no-tests=error -j"$jobs" -LE 'network|web')
  exit 0
fi

# The browser test's driver (playwright-core; the browser is Debian's chromium).
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
# A test that fails is run once more before the stage fails; the log keeps
# the first failure's output, so an intermittent failure stays visible. The
# retry goes once a run under load shows no intermittent failure left.
(cd build/test && ctest --output-on-failure --no-tests=error -j"$jobs" --repeat until-pass:2)

echo "== ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODE_TSAN=ON -DNODE_BUILD_TESTS=ON >/dev/null
cmake --build build/tsan
(cd build/tsan && ctest --output-on-failure -j"$jobs" -L threads --no-tests=error --repeat until-pass:2)

echo "== Installed package"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/test --prefix "$prefix" >/dev/null
# The installed libraries carry the sanitizers of the build they came from.
rm -rf build/consumer
cmake -S examples/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" >/dev/null
cmake --build build/consumer
build/consumer/consumer

echo "== Fuzz smoke"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz --target fuzzers
(cd build/fuzz && ctest --output-on-failure -j"$jobs" -L fuzz --no-tests=error)

echo "== Format and tidy of changed files"
./scripts/lint.sh build/test

# --- Debian packages and the end-to-end scenario ---------------------------
echo "== Debian package"
# Only what the packages hold: no tests, benchmarks or tools in this tree.
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODE_PACKAGE=ON \
  -DNODE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build/package
rm -f build/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)
python3 packaging/test_package.py build/package .

echo "== End-to-end scenario"
if [ "$(id -u)" -eq 0 ]; then
  tests/e2e/run tests/e2e/scenarios/short.json --tarnwick build/package/node/tarnwick
  # Ctrl-C while the network runs: nothing of the run is left.
  tests/e2e/interrupted tests/e2e/scenarios/short.json --tarnwick build/package/node/tarnwick
else
  echo "not root: the end-to-end scenario needs network namespaces, skipped"
fi
# --- end of Debian packages and the end-to-end scenario --------------------
