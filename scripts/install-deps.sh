#!/bin/bash
# Installs the Debian 12 packages vantrel needs to build and test. When all
# of them are installed already it does nothing, so a rerun is quick.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake make pkg-config git ca-certificates binutils
  util-linux clang-format
  # the libraries the program is written on
  openssl libssl-dev libnghttp2-dev libc-ares-dev libprotobuf-dev
  protobuf-compiler
  # tests: GoogleTest, the real gRPC server, Python peers
  libgtest-dev googletest libgrpc++-dev protobuf-compiler-grpc grpc-proto
  python3 python3-h2 python3-grpcio python3-pytest
  # tests: the grpc-go health server, built offline from Debian's grpc-go
  golang-go golang-google-grpc-dev
  # tests: network namespaces for the DNS tests (ip), the manual page lint
  iproute2 mandoc
)
# tests: the grpc-js health server runs on Node, and npm installs its
# packages. A Node from elsewhere (one that bundles npm) is used as it is.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

arch=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  # One line per installed architecture: a machine that also holds a
  # foreign architecture's copy (arm64 for cross builds) lists two.
  status=$(dpkg-query -W -f='${db:Status-Status}\n' "$p:$arch" "$p:all" 2>/dev/null || true)
  grep -qx installed <<<"$status" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: run as root to install ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
