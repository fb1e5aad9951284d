#!/bin/bash
# Checks that the C++ sources are clang-formatted, then builds and runs
# every test: the debug build (warnings as errors), the sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer), and the black-box tests
# plus the release checks against the fully static release binary.
# Installs missing Debian packages first. Exits non-zero when a source is
# not formatted, a build or any test fails; ends with ctest's summary of
# each run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${VANTREL_JOBS:-$(nproc)}
# VANTREL_JOBS sets the build parallelism (default: every core).
# VANTREL_BUILD_ROOT puts the build trees elsewhere than the presets'
# build/<preset> (for trying this script beside other work).
build_root=${VANTREL_BUILD_ROOT:-build}

scripts/install-deps.sh

# The C++ sources must already be in the repository's clang-format style:
# a difference fails the run before anything is built.
echo "== clang-format check: src/ tests/" >&2
mapfile -t sources < <(
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- \
      'src/*.cpp' 'src/*.cc' 'src/*.h' 'tests/*.cpp' 'tests/*.cc' 'tests/*.h'
  else
    find src tests -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' \)
  fi
)
existing=()
for f in "${sources[@]}"; do [[ -f $f ]] && existing+=("$f"); done
if ! clang-format --dry-run --Werror "${existing[@]}"; then
  echo "clang-format: the files above differ from .clang-format's style;" \
    "run clang-format -i on them" >&2
  exit 1
fi

# Every test peer is built here, so a missing one fails the run instead of
# skipping the tests that need it.
export VANTREL_REQUIRE_PEERS=1

build() {
  local preset=$1
  shift
  echo "== configure and build: $preset" >&2
  cmake --preset "$preset" -B "$build_root/$preset" "$@" >/dev/null
  cmake --build "$build_root/$preset" -j "$jobs"
}

build dev -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build release

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()

# run_ctest NAME [ctest arguments]: the test preset NAME, or the same
# settings on a tree under VANTREL_BUILD_ROOT.
run_ctest() {
  local name=$1
  shift
  local where=(--preset "$name")
  if [[ $build_root != build ]]; then
    where=(--test-dir "$build_root/$name" --output-on-failure --timeout 300)
  fi
  echo "== ctest: $name" >&2
  if ! ctest "${where[@]}" "$@" -j "$jobs" 2>&1 | tee "$logs/$name"; then
    failed+=("$name")
  fi
}

run_ctest dev
# exitProcess ends with _exit, so leak checks cover the test binaries and
# paths that return from main, not the probe's fatal exits.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest asan
run_ctest release -L e2e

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
