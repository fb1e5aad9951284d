#!/bin/bash
# Builds and runs every test: the debug build (warnings as errors), the
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer), and the
# black-box tests plus the release checks against the fully static release
# binary. Installs missing Debian packages first. Exits non-zero when a
# build or any test fails; ends with ctest's summary of each run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

scripts/install-deps.sh

build() {
  local preset=$1
  shift
  echo "== configure and build: $preset" >&2
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

build dev -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build release

# The symbol check of the release binary needs its symbols. When the
# release link strips them, link an unstripped twin from the same settings.
release_bin=build/release/src/vantrel
if readelf -SW "$release_bin" | grep -q '\.symtab'; then
  symbols_bin=$release_bin
else
  echo "== unstripped twin of the release binary" >&2
  flags=$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:[A-Z]*=//p' build/release/CMakeCache.txt)
  flags=$(sed -E 's/(^| )-s( |$)/ /g' <<<"$flags")
  cmake --preset release -B build/release-symbols -DVANTREL_TESTS=OFF \
        "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
  cmake --build build/release-symbols --target vantrel -j "$jobs"
  symbols_bin=build/release-symbols/src/vantrel
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()

run_ctest() {
  local name=$1
  shift
  echo "== ctest: $name" >&2
  if ! ctest "$@" -j "$jobs" 2>&1 | tee "$logs/$name"; then
    failed+=("$name")
  fi
}

run_ctest dev --preset dev
# exitProcess ends with _exit, so leak checks cover the test binaries and
# paths that return from main, not the probe's fatal exits.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest asan --preset asan
VANTREL_SYMBOLS_BIN="$root/$symbols_bin" \
  run_ctest release --preset release -L e2e

echo
echo "== summary"
for name in dev asan release; do
  grep -E 'tests passed|tests failed out of|Total Test time' "$logs/$name" |
    sed "s/^/$name: /" || echo "$name: no ctest summary"
done
if ((${#failed[@]} > 0)); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
