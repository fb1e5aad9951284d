#!/bin/sh
# Keeps the test certificates in directory $1 fresh: makes them with
# make_certs.sh (beside this file) when they are missing, older than a day
# or older than make_certs.sh, and otherwise does nothing. The build runs it
# before the unit tests are built; their certificates are valid for 30
# days, so a build tree that is reused keeps working.
set -eu
out=$1
maker=$(dirname "$0")/make_certs.sh
stamp=$out/done
if [ -f "$stamp" ] && [ "$stamp" -nt "$maker" ] &&
  [ -z "$(find "$stamp" -mmin +1440)" ]; then
  exit 0
fi
rm -rf "$out"
if ! sh "$maker" "$out"; then
  echo "fresh_certs.sh: make_certs.sh failed; see $out/openssl.log" >&2
  exit 1
fi
touch "$stamp"
