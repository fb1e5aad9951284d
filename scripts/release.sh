#!/bin/bash
# Makes the release files in dist/, then checks them:
#
#   vantrel_DEBVERSION_amd64.deb, vantrel_DEBVERSION_arm64.deb
#   vantrel-VERSION-linux-amd64.tar.gz, vantrel-VERSION-linux-arm64.tar.gz
#   vantrel-VERSION.tar.gz (the source, from git archive)
#   SHA256SUMS (over all of them)
#
# VERSION is what `vantrel -version` prints (0.2.0 on the release tag
# v0.2.0, else the git describe form); DEBVERSION is the same with "+" for
# "-", since Debian reads "-" as the start of a revision.
#
# Both binaries are fully static and stripped; arm64 is cross built with
# g++-aarch64-linux-gnu and the arm64 multiarch -dev packages. The checks:
# no dynamic section, no NSS and no loader calls in either binary; each one
# alone in an empty root (under qemu-user-static for arm64) probes the demo
# server over TCP, a Unix socket, TLS with a CA file and mutual TLS, and
# ends with the statuses 0, 2, 3 and 4 where it should; lintian on both
# packages; the package contents; a build from the source tarball, without
# git, prints the plain version; SHA256SUMS verifies; and (unless
# VANTREL_RELEASE_FRESH=0) the amd64 package installed with dpkg in a fresh
# minimal Debian 12 root (scripts/fresh-check.sh) gives `vantrel -version`
# and `man -w vantrel`, and removing it leaves none of its files.
#
# Run as root on Debian 12 from a clean checkout; installs what it needs
# (scripts/install-deps.sh --release). VANTREL_BUILD_ROOT puts the build
# trees elsewhere than build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${VANTREL_JOBS:-$(nproc)}
build_root=${VANTREL_BUILD_ROOT:-build}
dist=$root/dist

say() { echo "== $*" >&2; }
fail() {
  echo "release.sh: $*" >&2
  exit 1
}

scripts/install-deps.sh --release
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: note: the working tree has uncommitted changes; the" \
    "version names the commit, not them" >&2
fi

amd64=$build_root/dist-amd64
arm64=$build_root/dist-arm64
say "configure and build: amd64 (release preset, with the demo server)"
cmake --preset release -B "$amd64" -DVANTREL_DEB_LAYOUT=ON >/dev/null
cmake --build "$amd64" -j "$jobs"
say "configure and build: arm64 (cross)"
cmake -S . -B "$arm64" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-ffunction-sections -fdata-sections" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--gc-sections" \
  -DVANTREL_FULLY_STATIC=ON -DVANTREL_TESTS=OFF -DVANTREL_DEB_LAYOUT=ON \
  >/dev/null
cmake --build "$arm64" -j "$jobs"

qemu=$(command -v qemu-aarch64-static) || fail "no qemu-aarch64-static"
version=$("$amd64/src/vantrel" -version | sed -n '1s/^vantrel //p')
arm_version=$("$qemu" "$arm64/src/vantrel" -version | sed -n '1s/^vantrel //p')
[[ -n $version ]] || fail "no version from the amd64 binary"
[[ $version == "$arm_version" ]] ||
  fail "the binaries disagree on the version: $version and $arm_version"
deb_version=${version//-/+}
say "version $version (package version $deb_version)"

# check_binary BUILD [ENV...]: the static-binary and empty-root checks of
# tests/e2e/test_release.py against BUILD's binary.
check_binary() {
  local build=$1
  shift
  (cd tests/e2e && env VANTREL_REQUIRE_PEERS=1 \
    VANTREL_BIN="$root/$build/src/vantrel" VANTREL_BUILD_DIR="$root/$build" \
    VANTREL_PEER_BUILD_DIR="$root/$amd64" "$@" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider test_release.py)
}
say "checks: the amd64 binary"
check_binary "$amd64"
(cd tests/e2e && VANTREL_REQUIRE_PEERS=1 VANTREL_BIN="$root/$amd64/src/vantrel" \
  VANTREL_BUILD_DIR="$root/$amd64" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_version.py test_man_page.py)
say "checks: the arm64 binary under $qemu"
check_binary "$arm64" VANTREL_RUNNER="$qemu" VANTREL_TOOL_PREFIX=aarch64-linux-gnu-

rm -rf "$dist"
mkdir -p "$dist"

# Reproducible archives: entries sorted, owned by root, dated with the
# commit.
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
tar_flags=(--sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch"
  --format=gnu)

for arch in amd64 arm64; do
  build=$build_root/dist-$arch
  say "package: $arch"
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$build/package/vantrel_${deb_version}_$arch.deb
  [[ -f $deb ]] || fail "cpack made no $deb"
  cp "$deb" "$dist/"

  # The tarball: the stripped binary (from cmake --install --strip, which
  # uses the toolchain's strip) and the documents.
  stage=$build/tarball
  rm -rf "$stage"
  cmake --install "$build" --strip --prefix "$stage/usr" >/dev/null
  name=vantrel-$version-linux-$arch
  mkdir -p "$stage/$name"
  cp "$stage/usr/bin/vantrel" "$stage/$name/vantrel"
  cp doc/vantrel.1 LICENSE THIRD_PARTY_NOTICES README.md CHANGELOG.md \
    "$stage/$name/"
  chmod 0755 "$stage/$name/vantrel"
  chmod 0644 "$stage/$name"/{vantrel.1,LICENSE,THIRD_PARTY_NOTICES,README.md,CHANGELOG.md}
  tar -C "$stage" "${tar_flags[@]}" -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"
done

say "source tarball"
git archive --format=tar --prefix="vantrel-$version/" HEAD |
  gzip -9n >"$dist/vantrel-$version.tar.gz"

(cd "$dist" && sha256sum -- * >SHA256SUMS)

say "checks: lintian"
for deb in "$dist"/*.deb; do
  lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges' || true
  lintian --fail-on error,warning "$deb" >/dev/null 2>&1 ||
    fail "lintian finds errors or warnings in $deb"
done

say "checks: package contents"
expected_deb='./usr/bin/vantrel
./usr/share/doc/vantrel/CHANGELOG.md.gz
./usr/share/doc/vantrel/README.md
./usr/share/doc/vantrel/THIRD_PARTY_NOTICES.gz
./usr/share/doc/vantrel/changelog.gz
./usr/share/doc/vantrel/copyright
./usr/share/lintian/overrides/vantrel
./usr/share/man/man1/vantrel.1.gz'
for arch in amd64 arm64; do
  deb=$dist/vantrel_${deb_version}_$arch.deb
  files=$(dpkg-deb --fsys-tarfile "$deb" | tar -tf - | grep -v '/$' | sort)
  [[ $files == "$expected_deb" ]] || fail "$deb holds:"$'\n'"$files"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb: wrong Architecture"
  [[ $(dpkg-deb -f "$deb" Version) == "$deb_version" ]] || fail "$deb: wrong Version"
  tarball=$dist/vantrel-$version-linux-$arch.tar.gz
  files=$(tar -tzf "$tarball" | sort)
  want=$(for f in "" CHANGELOG.md LICENSE README.md THIRD_PARTY_NOTICES vantrel vantrel.1; do
    echo "vantrel-$version-linux-$arch/$f"
  done | sort)
  [[ $files == "$want" ]] || fail "$tarball holds:"$'\n'"$files"
  # The packed binaries are stripped and still static.
  packed=$(mktemp -d)
  tar -C "$packed" -xzf "$tarball"
  bin=$packed/vantrel-$version-linux-$arch/vantrel
  readelf -SW "$bin" | grep -q '\.symtab' && fail "$tarball: the binary is not stripped"
  readelf -d "$bin" | grep -q 'There is no dynamic section' ||
    fail "$tarball: the binary is not static"
  case $arch in
    amd64) got=$("$bin" -version | head -1) ;;
    arm64) got=$("$qemu" "$bin" -version | head -1) ;;
  esac
  [[ $got == "vantrel $version" ]] || fail "$tarball: -version says $got"
  rm -rf "$packed"
done

say "checks: a build from the source tarball prints the plain version"
plain=$(sed -n 's/^project(vantrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
tar -C "$src" -xzf "$dist/vantrel-$version.tar.gz"
cmake -S "$src/vantrel-$version" -B "$src/build" -DVANTREL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$src/build" -j "$jobs" --target vantrel >/dev/null
got=$("$src/build/src/vantrel" -version | head -1)
[[ $got == "vantrel $plain" ]] || fail "the source tarball's build says '$got', not 'vantrel $plain'"

say "checks: SHA256SUMS"
(cd "$dist" && sha256sum -c --quiet SHA256SUMS)

if [[ ${VANTREL_RELEASE_FRESH:-1} == 1 ]]; then
  say "checks: dpkg -i in a fresh minimal Debian 12 root"
  deb=$dist/vantrel_${deb_version}_amd64.deb
  scripts/fresh-check.sh --with "$deb" "set -e
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends man-db >/dev/null
    dpkg -i /dist/$(basename "$deb")
    vantrel -version
    test \"\$(vantrel -version | head -1)\" = 'vantrel $version'
    man -w vantrel
    test \"\$(man -w vantrel)\" = /usr/share/man/man1/vantrel.1.gz
    dpkg -r vantrel
    for f in /usr/bin/vantrel /usr/share/man/man1/vantrel.1.gz /usr/share/doc/vantrel; do
      if test -e \$f; then echo \"left after dpkg -r: \$f\"; exit 1; fi
    done"
fi

say "release files in dist/:"
(cd "$dist" && ls -l && cat SHA256SUMS)
