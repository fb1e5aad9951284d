#!/bin/bash
# scripts/fuzz-minimise.sh TARGET[,TARGET...]|all
#
# Shrinks fuzz/corpus/TARGET/ to the inputs that reach distinct coverage:
# the seeds with names of their own (real server answers, replies and files
# kept by hand) always stay, and of the inputs libFuzzer named by their
# SHA-1 only those are kept that add coverage to the seeds and to each
# other (-merge=1 into a fresh directory). Uses the fuzz preset's binaries
# (scripts/fuzz.sh builds them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if (($# != 1)); then
  echo "usage: scripts/fuzz-minimise.sh TARGET[,TARGET...]|all" >&2
  exit 2
fi
targets=()
if [[ $1 == all ]]; then
  for src in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$src" _fuzzer.cpp)"); done
else
  IFS=, read -ra targets <<<"$1"
fi

for name in "${targets[@]}"; do
  bin=build/fuzz/fuzz/${name}_fuzzer
  corpus=fuzz/corpus/$name
  [[ -x $bin && -d $corpus ]] || {
    echo "fuzz-minimise.sh: no $bin or $corpus" >&2
    exit 2
  }
  fresh=$(mktemp -d)
  before=$(find "$corpus" -type f | wc -l)
  find "$corpus" -type f ! -regex '.*/[0-9a-f]\{40\}' -exec cp {} "$fresh/" \;
  nice -n 19 "$bin" -merge=1 -timeout=2 -rss_limit_mb=512 "$fresh" "$corpus" \
    >"build/fuzz/logs/$name.minimise" 2>&1
  rm -rf "$corpus"
  mv "$fresh" "$corpus"
  chmod 755 "$corpus"
  echo "$name: $before inputs -> $(find "$corpus" -type f | wc -l)"
done
