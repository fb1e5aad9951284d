#!/bin/bash
# Quick start: install what is missing, build the release binary and the
# demo health server, start the server on a free loopback port, probe it,
# stop the server. Exits with the probe's status (0 = SERVING).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vantrel health_server

# The demo server stops when its standard input closes; the coprocess's
# input is this script's end of a pipe.
coproc server { exec build/release/tests/peers/health_server --listen 127.0.0.1:0; }
server_pid=$server_PID
server_in=${server[1]}
trap 'kill "$server_pid" 2>/dev/null || true' EXIT

if ! read -r -t 30 word port <&"${server[0]}" || [[ $word != PORT ]]; then
  echo "quickstart.sh: the demo server did not start" >&2
  exit 1
fi
echo "demo server listening on 127.0.0.1:$port" >&2
echo "\$ build/release/src/vantrel -addr=127.0.0.1:$port" >&2

status=0
build/release/src/vantrel "-addr=127.0.0.1:$port" || status=$?

exec {server_in}>&-
wait "$server_pid" 2>/dev/null || true
trap - EXIT
exit "$status"
