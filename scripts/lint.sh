#!/usr/bin/env bash
# Checks the C++ files a change touches: clang-format (.clang-format) must
# leave them as they are, and clang-tidy (.clang-tidy) must find nothing in
# them. The change is what differs from the merge base with main (the branch
# being worked on), or the last commit when HEAD is main itself or no main is
# known (a fresh clone in CI); with no such base, or no changed C++ file, it
# passes.
#
# Usage: scripts/lint.sh BUILD_DIR   (BUILD_DIR holds compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/lint.sh BUILD_DIR}

base=""
head=$(git rev-parse -q --verify HEAD || true)
for candidate in main origin/main; do
  ref=$(git rev-parse -q --verify "$candidate^{commit}" || true)
  if [ -n "$ref" ] && [ "$ref" != "$head" ]; then
    base=$(git merge-base HEAD "$ref" || true)
    [ -n "$base" ] && [ "$base" != "$head" ] && break
    base=""
  fi
done
if [ -z "$base" ]; then
  base=$(git rev-parse -q --verify 'HEAD~1' || true)
fi
if [ -z "$base" ]; then
  echo "lint: no base commit to compare with; nothing to check"
  exit 0
fi

mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' |
  grep -v '^build/' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: no C++ file changed since $(git rev-parse --short "$base")"
  exit 0
fi
echo "lint: ${#files[@]} C++ files changed since $(git rev-parse --short "$base")"

status=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" 2>/dev/null; then
    echo "lint: $f is not formatted (clang-format -i $f)"
    status=1
  fi
done

# clang-tidy reads the sources the build compiles; a changed header is
# checked through the changed sources that include it.
sources=()
for f in "${files[@]}"; do
  case "$f" in
    *.cpp) grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && sources+=("$f") ;;
  esac
done
if [ ${#sources[@]} -gt 0 ]; then
  if ! printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
      2> >(grep -v '^[0-9]* warnings\? generated' >&2); then
    echo "lint: clang-tidy found problems in the files above"
    status=1
  fi
fi
exit $status
