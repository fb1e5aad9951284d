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
# replay tests run both directories, so commit what was kept. On a shared,
# loaded machine a niced fuzzer can be starved past the time limit: a
# timeout whose input then replays 20 times within 2 s is set aside in
# build/fuzz/starved/TARGET/ and the run goes on. Each run's log is
# build/fuzz/logs/TARGET.log. Exits non-zero when a run found a fault.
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

# replays_quickly BIN FILE: true when FILE runs 20 times within 2 seconds
# in all, so that a timeout libFuzzer reported for it came from a starved
# process (a shared, loaded machine), not from the input.
replays_quickly() {
  local start end
  start=$(date +%s%N)
  timeout 30 "$1" -runs=20 "$2" >/dev/null 2>&1 || return 1
  end=$(date +%s%N)
  (((end - start) < 2000000000))
}

# run_one NAME: one campaign of SECONDS (and at most RUNS executions), then
# the merge into the corpus. A timeout whose input replays quickly is set
# aside in build/fuzz/starved/NAME/, noted in the log, and the campaign
# goes on for the time and executions left; any other fault ends it.
run_one() {
  local name=$1
  local bin=$build/fuzz/${name}_fuzzer
  local work=$build/work/$name
  local log=$build/logs/$name.log
  mkdir -p "$work" "fuzz/corpus/$name" "fuzz/crashes/$name"
  local dict=()
  [[ -f fuzz/$name.dict ]] && dict=(-dict="fuzz/$name.dict")
  local status=0 executed=0 edges='?' starved=0 part
  local until=$(($(date +%s) + seconds))
  : >"$log"
  for ((part = 1; part <= 20; part++)); do
    local left=$((until - $(date +%s)))
    local runsLeft=-1
    ((runs < 0)) || runsLeft=$((runs - executed))
    ((left > 0 && runsLeft != 0)) || break
    status=0
    nice -n 19 "$bin" -timeout=2 -rss_limit_mb=512 -max_total_time="$left" \
      -runs="$runsLeft" -print_final_stats=1 \
      -artifact_prefix="fuzz/crashes/$name/" "${dict[@]}" \
      "$work" "fuzz/corpus/$name" >"$log.part" 2>&1 || status=$?
    cat "$log.part" >>"$log"
    local n
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log.part" |
      tail -1 | grep -o '[0-9]*$' || echo 0)
    executed=$((executed + n))
    edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' ||
      echo '?')
    ((status != 0)) || break
    local artifact
    artifact=$(grep -o "Test unit written to fuzz/crashes/$name/timeout-[0-9a-f]*" \
      "$log.part" | tail -1 | sed 's/^Test unit written to //')
    if [[ -n $artifact ]] && replays_quickly "$bin" "$artifact"; then
      mkdir -p "$build/starved/$name"
      mv "$artifact" "$build/starved/$name/"
      echo "fuzz.sh: $artifact replays 20 times within 2 s:" \
        "a starved process, not a slow input; set aside, going on" >>"$log"
      starved=$((starved + 1))
      status=0
      continue
    fi
    break
  done
  rm -f "$log.part"
  nice -n 19 "$bin" -merge=1 -timeout=2 -rss_limit_mb=512 \
    "fuzz/corpus/$name" "$work" >"$log.merge" 2>&1 || true
  rmdir "fuzz/crashes/$name" 2>/dev/null || true
  if ((status == 0)); then
    echo "$name: ok, $executed runs, $edges edges, $starved starved timeouts set aside"
  else
    echo "$name: FAULT (status $status), see $log and fuzz/crashes/$name/"
  fi
  return "$status"
}
export -f run_one replays_quickly
export build seconds runs

jobs=${FUZZ_JOBS:-$(nproc)}
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
