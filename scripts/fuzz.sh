#!/bin/bash
# scripts/fuzz.sh TARGET[,TARGET...]|all [SECONDS [RUNS]]
#
# Builds the fuzz preset (clang-19, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the named targets, or every target in
# parallel (one per core, at most FUZZ_JOBS at once), for SECONDS each
# (default 600), or until RUNS executions when that comes first, under
# nice. A campaign is: scripts/fuzz.sh all 1800 10000000. Each run starts
# from fuzz/corpus/TARGET/ and the dictionary fuzz/TARGET.dict when there
# is one. New inputs are gathered in
# build/fuzz/work/TARGET/ and, at the end, merged into fuzz/corpus/TARGET/
# with -merge=1, which keeps only those that add coverage; a crash, leak,
# timeout or out-of-memory input is written to fuzz/crashes/TARGET/. The
# replay tests run both directories, so commit what was kept. Each run's
# log is build/fuzz/logs/TARGET.log. Exits non-zero when a run found a
# fault.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if (($# < 1)); then
  echo "usage: scripts/fuzz.sh TARGET[,TARGET...]|all [SECONDS [RUNS]]" >&2
  exit 2
fi
which=$1
seconds=${2:-600}
runs=${3:--1}
build=build/fuzz

if ! command -v clang++-19 >/dev/null; then
  echo "fuzz.sh: needs clang-19 and libclang-rt-19-dev" \
    "(apt-get install clang-19 libclang-rt-19-dev)" >&2
  exit 2
fi

cmake --preset fuzz -B "$build" >/dev/null
targets=()
if [[ $which == all ]]; then
  for src in fuzz/*_fuzzer.cpp; do
    name=$(basename "$src" _fuzzer.cpp)
    targets+=("$name")
  done
else
  IFS=, read -ra targets <<<"$which"
  for name in "${targets[@]}"; do
    [[ -f fuzz/${name}_fuzzer.cpp ]] || {
      echo "fuzz.sh: no target fuzz/${name}_fuzzer.cpp" >&2
      exit 2
    }
  done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

mkdir -p "$build/logs"

# run_one NAME: one campaign of SECONDS, then the merge into the corpus.
run_one() {
  local name=$1
  local bin=$build/fuzz/${name}_fuzzer
  local work=$build/work/$name
  local log=$build/logs/$name.log
  mkdir -p "$work" "fuzz/corpus/$name" "fuzz/crashes/$name"
  local dict=()
  [[ -f fuzz/$name.dict ]] && dict=(-dict="fuzz/$name.dict")
  local status=0
  nice -n 19 "$bin" -timeout=2 -rss_limit_mb=512 -max_total_time="$seconds" \
    -runs="$runs" -print_final_stats=1 -artifact_prefix="fuzz/crashes/$name/" \
    "${dict[@]}" "$work" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  nice -n 19 "$bin" -merge=1 -timeout=2 -rss_limit_mb=512 \
    "fuzz/corpus/$name" "$work" >"$log.merge" 2>&1 || true
  rmdir "fuzz/crashes/$name" 2>/dev/null || true
  local executed edges
  executed=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" |
    tail -1 | grep -o '[0-9]*$' || echo '?')
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' ||
    echo '?')
  if ((status == 0)); then
    echo "$name: ok, $executed runs, $edges edges"
  else
    echo "$name: FAULT (status $status), see $log and fuzz/crashes/$name/"
  fi
  return "$status"
}
export -f run_one
export build seconds runs

jobs=${FUZZ_JOBS:-$(nproc)}
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
