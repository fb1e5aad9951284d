#!/bin/bash
# Installs the Debian 12 packages vantrel needs to build and test. When all
# of them are installed already it does nothing, so a rerun is quick.
# Needs root (or sudo) only when something is missing.
#
# --release adds what scripts/release.sh needs: the arm64 cross toolchain
# and the arm64 multiarch -dev packages of the libraries (enabling the
# arm64 architecture in dpkg first), qemu-user-static for the arm64 checks,
# lintian, debootstrap, gzip, and buildah, umoci and skopeo for the OCI
# image and its checks.
#
# --build installs only what building the program needs (the compiler,
# CMake and the libraries), as a Dockerfile's build stage does.
set -euo pipefail

release=0
build_only=0
case ${1:-} in
  --release) release=1 ;;
  --build) build_only=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--release | --build]" >&2
    exit 2
    ;;
esac

packages=(
  # toolchain
  build-essential g++ cmake make pkg-config git ca-certificates binutils
  # the libraries the program is written on
  openssl libssl-dev libnghttp2-dev libc-ares-dev libprotobuf-dev zlib1g-dev
  protobuf-compiler
)
((build_only)) || packages+=(
  # tests: unshare and chroot; the format check
  util-linux clang-format
  # tests: GoogleTest, the real gRPC server, Python peers
  libgtest-dev googletest libgrpc++-dev protobuf-compiler-grpc grpc-proto
  python3 python3-h2 python3-grpcio python3-pytest
  # tests: the grpc-go health server, built offline from Debian's grpc-go
  golang-go golang-google-grpc-dev
  # tests: network namespaces for the DNS tests (ip), the manual page lint,
  # the README's deployment recipes (YAML)
  iproute2 mandoc python3-yaml
)
# tests: the grpc-js health server runs on Node, and npm installs its
# packages. A Node from elsewhere (one that bundles npm) is used as it is.
if ((!build_only)); then
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
if ((release)); then
  packages+=(
    g++-aarch64-linux-gnu qemu-user-static lintian debootstrap dpkg-dev gzip
    buildah umoci skopeo
    libssl-dev:arm64 libnghttp2-dev:arm64 libc-ares-dev:arm64
    libprotobuf-dev:arm64 zlib1g-dev:arm64
  )
fi

arch=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  # One line per installed architecture: a machine that also holds a
  # foreign architecture's copy (arm64 for cross builds) lists two.
  # A name with its architecture (libssl-dev:arm64) is asked as it is.
  names=("$p:$arch" "$p:all")
  [[ $p != *:* ]] || names=("$p")
  status=$(dpkg-query -W -f='${db:Status-Status}\n' "${names[@]}" 2>/dev/null || true)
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
if ((release)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
