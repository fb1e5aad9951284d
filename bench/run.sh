#!/bin/bash
# Measures a healthy probe against the demo health server on 127.0.0.1:
# wall time per run, peak RSS, and the instruction count of one run, for the
# release binary and for bench/floor.c (the bare exchange), plaintext and
# optionally TLS. Prints one table. Not part of the tests.
#
#   bench/run.sh [-n RUNS] [--tls] [--no-build] [--build-dir DIR]
#
# Wall time comes from hyperfine -N when it is installed (both programs in
# one run), otherwise from a loop that alternates the two programs RUNS
# times. Peak RSS is GNU time's %M (KiB), the largest of 5 runs; before
# each of them the measured program's file is written out and dropped from
# the page cache (fsync, then posix_fadvise POSIX_FADV_DONTNEED), so that
# its pages are read from disk as on a host that has not just linked it.
# Left in the cache as the linker wrote it, the same binary maps in larger
# blocks and its peak RSS swings by several hundred KiB from build to build.
# Instructions are valgrind callgrind's "Collected" total for one run; for
# each TLS case a second table splits that total by phase (bench/phases.py).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

runs=200
tls=0
build=1
build_dir=build/release
while (($#)); do
  case $1 in
    -n) runs=$2; shift 2 ;;
    --tls) tls=1; shift ;;
    --no-build) build=0; shift ;;
    --build-dir) build_dir=$2; shift 2 ;;
    *) echo "usage: bench/run.sh [-n RUNS] [--tls] [--no-build] [--build-dir DIR]" >&2
       exit 2 ;;
  esac
done
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 1 || runs > 100000)); then
  echo "bench/run.sh: RUNS must be 1..100000" >&2
  exit 2
fi

if ((build)); then
  cmake --preset release -B "$build_dir" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" \
        --target vantrel health_server bench_floor >/dev/null
fi
probe=$build_dir/src/vantrel
floor=$build_dir/bench/floor
server_bin=$build_dir/tests/peers/health_server
for f in "$probe" "$floor" "$server_bin"; do
  [[ -x $f ]] || { echo "bench/run.sh: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d)
servers=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# uncache FILE: writes FILE out and drops its pages from the page cache.
uncache() {
  /usr/bin/python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$1"
}

# start_server VAR ARGS...: starts the demo server and sets VAR to its
# port. The server ends when its input (a pipe this script holds open until
# it exits) closes.
start_server() {
  local var=$1 in=$work/in.$1 out=$work/out.$1 word port
  shift
  mkfifo "$in" "$out"
  "$server_bin" --listen 127.0.0.1:0 "$@" <"$in" >"$out" 2>"$work/log.$var" &
  servers+=($!)
  exec {fd}>"$in"
  exec {rfd}<"$out"
  if ! read -r -t 30 word port <&"$rfd" || [[ $word != PORT ]]; then
    echo "bench/run.sh: the demo server did not start: $(cat "$work/log.$var")" >&2
    exit 1
  fi
  exec {rfd}<&-
  printf -v "$var" %s "$port"
}

start_server plain_port
# caseenv[NAME]: environment assignments that case runs with.
declare -A caseenv
# Generous limits: under valgrind a TLS probe takes longer than the default
# second, and a timed-out run would count the wrong work.
limits="-connect-timeout=60s -rpc-timeout=60s"
cases=("probe|$probe $limits -addr=127.0.0.1:$plain_port"
       "floor|$floor 127.0.0.1 $plain_port")
if ((tls)); then
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, "tests/e2e")
import peers; peers.make_certs(sys.argv[1])' "$work/certs" >/dev/null
  start_server tls_port --tls "$work/certs/server.pem" "$work/certs/server.key"
  start_server mtls_port --tls "$work/certs/server.pem" "$work/certs/server.key" \
      --mtls-ca "$work/certs/client-ca.pem"
  cases+=("probe-tls|$probe $limits -addr=localhost:$tls_port -tls -tls-ca-cert=$work/certs/ca.pem")
  # mTLS: an EC P-256 client key (SEC 1), and an RSA 2048 one (PKCS #8),
  # whose signature alone costs some 11 million instructions.
  mtls="$probe $limits -addr=localhost:$mtls_port -tls -tls-ca-cert=$work/certs/ca.pem"
  cases+=("tls-mtls|$mtls -tls-client-cert=$work/certs/client-ec.pem -tls-client-key=$work/certs/client-ec.key")
  cases+=("mtls-rsa|$mtls -tls-client-cert=$work/certs/client.pem -tls-client-key=$work/certs/client.key")
  # The system trust store: the machine's bundle plus the test CA as
  # SSL_CERT_FILE, and the default certificate directories as they are.
  cat /etc/ssl/certs/ca-certificates.crt "$work/certs/ca.pem" \
      >"$work/bundle.pem" 2>/dev/null || cp "$work/certs/ca.pem" "$work/bundle.pem"
  cases+=("tls-system|$probe $limits -addr=localhost:$tls_port -tls")
  caseenv[tls-system]="SSL_CERT_FILE=$work/bundle.pem"
fi

# Each command must succeed before it is measured.
for c in "${cases[@]}"; do
  cmd=${c#*|}
  if ! env ${caseenv[${c%%|*}]:-} $cmd 2>"$work/first"; then
    echo "bench/run.sh: '$cmd' failed: $(cat "$work/first")" >&2
    exit 1
  fi
done

declare -A wall rss instr
if command -v hyperfine >/dev/null; then
  # Cases without an environment of their own run in one interleaved
  # session; each other case in a session of its own under its environment.
  args=()
  for c in "${cases[@]}"; do
    [[ -z ${caseenv[${c%%|*}]:-} ]] && args+=(-n "${c%%|*}" "${c#*|}")
  done
  sessions=("|${args[*]@Q}")
  for c in "${cases[@]}"; do
    name=${c%%|*}
    cmd=${c#*|}
    [[ -n ${caseenv[$name]:-} ]] &&
      sessions+=("${caseenv[$name]}|-n ${name@Q} ${cmd@Q}")
  done
  for session in "${sessions[@]}"; do
    eval "hargs=(${session#*|})"
    env ${session%%|*} hyperfine -N --warmup 20 --runs "$runs" \
        --export-json "$work/h.json" "${hargs[@]}" >&2
    while read -r name ms; do wall[$name]=$ms; done < <(
      /usr/bin/python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["command"], "%.3f" % (r["mean"] * 1000))' "$work/h.json")
  done
else
  declare -A total
  for c in "${cases[@]}"; do total[${c%%|*}]=0; done
  for ((i = 0; i < runs; i++)); do
    for c in "${cases[@]}"; do
      name=${c%%|*}
      cmd=${c#*|}
      t0=${EPOCHREALTIME/./}
      env ${caseenv[$name]:-} $cmd 2>/dev/null || true
      t1=${EPOCHREALTIME/./}
      total[$name]=$((total[$name] + t1 - t0))
    done
  done
  for c in "${cases[@]}"; do
    name=${c%%|*}
    wall[$name]=$(awk -v us="${total[$name]}" -v n="$runs" \
                  'BEGIN { printf "%.3f", us / n / 1000 }')
  done
fi

for c in "${cases[@]}"; do
  name=${c%%|*}
  cmd=${c#*|}
  max=0
  if [[ -x /usr/bin/time ]]; then
    for ((i = 0; i < 5; i++)); do
      uncache "${cmd%% *}"
      env ${caseenv[$name]:-} /usr/bin/time -f %M -o "$work/rss" $cmd \
          2>/dev/null || true
      kib=$(tail -n 1 "$work/rss")
      ((kib > max)) && max=$kib
    done
    rss[$name]=$max
  else
    rss[$name]="-"
  fi
  if command -v valgrind >/dev/null; then
    env ${caseenv[$name]:-} \
      valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" $cmd \
        2>"$work/cg.log" || true
    instr[$name]=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg.log")
    [[ $name == probe-tls || $name == tls-* || $name == mtls-* ]] &&
      cp "$work/cg.out" "$work/cg.$name"
    # Only a run that ended as it does outside valgrind counts.
    if [[ $name != floor ]] && ! grep -q '^status: SERVING$' "$work/cg.log"; then
      instr[$name]="failed"
    fi
  else
    instr[$name]="-"
  fi
done

printf '%-10s %14s %14s %16s\n' program "wall ms/run" "peak RSS KiB" instructions
for c in "${cases[@]}"; do
  name=${c%%|*}
  printf '%-10s %14s %14s %16s\n' "$name" "${wall[$name]}" "${rss[$name]}" \
      "${instr[$name]:--}"
done
if [[ ${wall[probe]} != "" && ${wall[floor]} != "" ]]; then
  awk -v p="${wall[probe]}" -v f="${wall[floor]}" \
      'BEGIN { if (f > 0) printf "probe/floor wall time: %.2fx\n", p / f }'
fi
echo "($runs runs each, $(nproc) cores, $(command -v hyperfine >/dev/null && echo hyperfine || echo shell loop))"
phased=()
for c in "${cases[@]}"; do
  name=${c%%|*}
  [[ -f $work/cg.$name && ${instr[$name]} != failed ]] && phased+=("$name=$work/cg.$name")
done
if ((${#phased[@]} > 0)); then
  echo
  /usr/bin/python3 bench/phases.py "${phased[@]}"
fi
