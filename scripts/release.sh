#!/bin/bash
# Makes the release files in dist/, then checks them:
#
#   vantrel_DEBVERSION_amd64.deb, vantrel_DEBVERSION_arm64.deb
#   vantrel-VERSION-linux-amd64.tar.gz, vantrel-VERSION-linux-arm64.tar.gz
#   vantrel-VERSION-linux-amd64.cdx.json, vantrel-VERSION-linux-arm64.cdx.json
#     (the CycloneDX SBOM of each binary, packaging/sbom/sbom.py)
#   vantrel-VERSION-oci.tar (an OCI image layout: one index holding the
#     linux/amd64 and linux/arm64 images, FROM scratch, /vantrel)
#   vantrel-VERSION.tar.gz (the source, from git archive)
#   SHA256SUMS (over all of them)
#
# VERSION is what `vantrel -version` prints (0.2.0 on the release tag
# v0.2.0, else the git describe form); DEBVERSION is the same with "+" for
# "-", since Debian reads "-" as the start of a revision.
#
# Both binaries are fully static and stripped; arm64 is cross built with
# g++-aarch64-linux-gnu and the arm64 multiarch -dev packages. Every file is
# reproducible: SOURCE_DATE_EPOCH is the commit's time, archives are sorted
# and owned by root, and no build path reaches a binary. The checks: no
# dynamic section, no NSS and no loader calls in either binary; each one
# alone in an empty root (under qemu-user-static for arm64) probes the demo
# server over TCP, a Unix socket, TLS with a CA file and mutual TLS, and
# ends with the statuses 0, 2, 3 and 4 where it should; lintian on both
# packages; the package contents; the SBOMs against the CycloneDX schema
# (@cyclonedx/cyclonedx-library) and against -version and the binaries;
# each architecture's image unpacked (its config, its files, its entrypoint
# run against the demo server: tests/e2e/test_image.py); a build from the
# source tarball, without git, prints the same version; SHA256SUMS
# verifies; unless VANTREL_RELEASE_REPRO=0, a second build of all the
# release files in other directories gives the same bytes; unless
# VANTREL_RELEASE_DOCKERFILES=0, the README's Dockerfiles build with buildah
# against a local Debian 12 base and their images run
# (tests/e2e/test_readme_dockerfiles.py); and (unless
# VANTREL_RELEASE_FRESH=0) the amd64 package installed with dpkg in a fresh
# minimal Debian 12 root (scripts/fresh-check.sh) gives `vantrel -version`
# and `man -w vantrel`, and removing it leaves none of its files.
#
# --files-only makes the release files without any check (the second
# build of the reproducibility check runs so).
#
# Run as root on Debian 12 from a clean git checkout (the release is made
# from a commit); installs what it needs (scripts/install-deps.sh
# --release). VANTREL_BUILD_ROOT puts the build trees elsewhere than
# build/, VANTREL_DIST the release files elsewhere than dist/.
# VANTREL_SOURCE_URL is the image's org.opencontainers.image.source label
# (default: the project's address, as the maintainers' e-mail names it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
files_only=0
case ${1:-} in
  "") ;;
  --files-only) files_only=1 ;;
  *)
    echo "usage: $0 [--files-only]" >&2
    exit 2
    ;;
esac
jobs=${VANTREL_JOBS:-$(nproc)}
build_root=$(realpath -m "${VANTREL_BUILD_ROOT:-build}")
dist=$(realpath -m "${VANTREL_DIST:-dist}")

say() { echo "== $*" >&2; }
fail() {
  echo "release.sh: $*" >&2
  exit 1
}

# The release files are made from a commit: the version, the date of every
# file and the source tarball come from git. Refuse a tree without one
# before building anything.
if [[ ! -e $root/.git ]]; then
  fail "$root is not a git checkout; release files are made from a commit" \
    "(version, dates and the source tarball come from git). To build from" \
    "a source tarball, use cmake as the README's Building section says."
fi

scripts/install-deps.sh --release
[[ $(git rev-parse --show-toplevel 2>/dev/null) == "$root" ]] ||
  fail "git does not read $root as a checkout"
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: note: the working tree has uncommitted changes; the" \
    "release is made from the commit, without them" >&2
fi

# Reproducible files: every date is the commit's, every listing sorted,
# every file made with the same mode.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C PYTHONDONTWRITEBYTECODE=1
umask 022
revision=$(git rev-parse HEAD)
tar_flags=(--sort=name --owner=0 --group=0 --numeric-owner
  --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime --format=gnu)

# Everything is built from the commit alone: an export of HEAD, which is
# also what the source tarball holds, with the commit's full version in
# .tarball-version (cmake/DescribeVersion.cmake reads it where there is no
# git checkout), so that every binary and a build from the source tarball
# print the same version.
plain=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(vantrel VERSION \([0-9.]*\).*/\1/p')
[[ -n $plain ]] || fail "no version in project() of CMakeLists.txt"
described=$(mktemp)
cmake -DSOURCE_DIR="$root" -DVERSION="$plain" -DOUTPUT="$described" \
  -DGIT="$(command -v git)" -P cmake/DescribeVersion.cmake
full_version=$(sed -n 's/^#define VANTREL_FULL_VERSION "\(.*\)"$/\1/p' "$described")
rm -f "$described"
[[ -n $full_version ]] || fail "no version from cmake/DescribeVersion.cmake"
export_dir=$build_root/source
tree=$export_dir/vantrel-$full_version
rm -rf "$export_dir"
mkdir -p "$tree"
git archive --format=tar HEAD | tar -C "$tree" -xf -
echo "$full_version" >"$tree/.tarball-version"
cd "$tree"

amd64=$build_root/dist-amd64
arm64=$build_root/dist-arm64
# The checks run the demo server of the amd64 build tree: only a build
# with checks builds it.
tests=ON
((files_only)) && tests=OFF
# Fresh build trees: a release takes nothing from an earlier build.
rm -rf "$amd64" "$arm64"
say "configure and build: amd64 (release preset)"
cmake --preset release -B "$amd64" -DVANTREL_DEB_LAYOUT=ON \
  -DVANTREL_TESTS=$tests >/dev/null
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
[[ $version == "$full_version" ]] ||
  fail "the amd64 binary says version '$version', the commit is $full_version"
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
    VANTREL_BIN="$build/src/vantrel" VANTREL_BUILD_DIR="$build" \
    VANTREL_PEER_BUILD_DIR="$amd64" "$@" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider test_release.py)
}
if ((!files_only)); then
  say "checks: the amd64 binary"
  check_binary "$amd64"
  (cd tests/e2e && VANTREL_REQUIRE_PEERS=1 VANTREL_BIN="$amd64/src/vantrel" \
    VANTREL_BUILD_DIR="$amd64" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider test_version.py test_man_page.py)
  say "checks: the arm64 binary under $qemu"
  check_binary "$arm64" VANTREL_RUNNER="$qemu" VANTREL_TOOL_PREFIX=aarch64-linux-gnu-
fi

rm -rf "$dist"
mkdir -p "$dist"

for arch in amd64 arm64; do
  build=$build_root/dist-$arch
  # The shipped binary: the build's, stripped with the toolchain's strip
  # as cmake --install --strip and cpack do, so the tarball, the package
  # and the image hold the same bytes, the ones the SBOM hashes.
  stage=$build/stage
  rm -rf "$stage"
  mkdir -p "$stage"
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  "$strip" -o "$stage/vantrel" "$build/src/vantrel"
  chmod 0755 "$stage/vantrel"

  say "SBOM: $arch"
  sbom=vantrel-$version-linux-$arch.cdx.json
  /usr/bin/python3 packaging/sbom/sbom.py --map "$build/src/vantrel.map" \
    --binary "$stage/vantrel" --arch "$arch" --version "$version" \
    --epoch "$SOURCE_DATE_EPOCH" --notices THIRD_PARTY_NOTICES \
    --out "$dist/$sbom"
  # The package installs it from the build tree (cmake/Packaging.cmake).
  cp "$dist/$sbom" "$build/deb/vantrel.cdx.json"

  say "package: $arch"
  rm -rf "$build/package"
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$build/package/vantrel_${deb_version}_$arch.deb
  [[ -f $deb ]] || fail "cpack made no $deb"
  cp "$deb" "$dist/"

  # The tarball: the stripped binary and the documents.
  name=vantrel-$version-linux-$arch
  mkdir -p "$stage/$name"
  cp "$stage/vantrel" "$stage/$name/vantrel"
  cp doc/vantrel.1 LICENSE THIRD_PARTY_NOTICES README.md CHANGELOG.md \
    "$stage/$name/"
  chmod 0755 "$stage/$name/vantrel"
  chmod 0644 "$stage/$name"/{vantrel.1,LICENSE,THIRD_PARTY_NOTICES,README.md,CHANGELOG.md}
  tar -C "$stage" "${tar_flags[@]}" -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"

  # The image's build context: the binary, its SBOM, the licences.
  context=$build/image
  rm -rf "$context"
  mkdir -p "$context"
  cp "$stage/vantrel" "$context/vantrel"
  cp LICENSE THIRD_PARTY_NOTICES "$context/"
  cp "$dist/$sbom" "$context/vantrel.cdx.json"
  chmod 0644 "$context"/{LICENSE,THIRD_PARTY_NOTICES,vantrel.cdx.json}
done

say "OCI image: linux/amd64 and linux/arm64"
# buildah without a daemon, with storage of its own under the build root
# (vfs: no overlay mounts), the two images in one manifest list, pushed
# to an OCI layout that is packed like the other archives. --timestamp
# dates the image and every file in its layer with the commit.
store=$build_root/containers
rm -rf "$store"
bah() { buildah --root "$store/root" --runroot "$store/run" --storage-driver vfs "$@"; }
list=localhost/vantrel-release:build
# The image's licences: vantrel's and those of every component its SBOMs
# list, in the order they first appear.
licenses=$(/usr/bin/python3 - "$dist"/vantrel-"$version"-linux-*.cdx.json <<'PY'
import json, sys
seen = []
for path in sys.argv[1:]:
    bom = json.load(open(path))
    items = [bom["metadata"]["component"]] + bom["components"]
    for c in items:
        for lic in c["licenses"]:
            if lic["expression"] not in seen:
                seen.append(lic["expression"])
print(" AND ".join(f"({e})" if " WITH " in e or " OR " in e else e
                   for e in seen))
PY
)
source_url=${VANTREL_SOURCE_URL:-https://c-seed-d737d3d8.example/vantrel}
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
for arch in amd64 arm64; do
  bah bud --quiet --isolation chroot --pull=never \
    --timestamp "$SOURCE_DATE_EPOCH" --platform "linux/$arch" \
    --manifest "$list" -f packaging/oci/Containerfile \
    --label "org.opencontainers.image.title=vantrel" \
    --label "org.opencontainers.image.description=one-shot health check for gRPC servers" \
    --label "org.opencontainers.image.version=$version" \
    --label "org.opencontainers.image.revision=$revision" \
    --label "org.opencontainers.image.created=$created" \
    --label "org.opencontainers.image.source=$source_url" \
    --label "org.opencontainers.image.licenses=$licenses" \
    "$build_root/dist-$arch/image" >/dev/null
done
layout=$build_root/oci-layout
rm -rf "$layout"
bah manifest push --all --format oci "$list" "oci:$layout:$version" >/dev/null
tar -C "$layout" "${tar_flags[@]}" -cf "$dist/vantrel-$version-oci.tar" \
  oci-layout index.json blobs
rm -rf "$store" "$layout"

say "source tarball"
tar -C "$export_dir" "${tar_flags[@]}" -cf - "vantrel-$version" |
  gzip -9n >"$dist/vantrel-$version.tar.gz"

(cd "$dist" && sha256sum -- * >SHA256SUMS)

if ((files_only)); then
  say "release files in $dist (no checks)"
  exit 0
fi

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
./usr/share/doc/vantrel/vantrel.cdx.json
./usr/share/lintian/overrides/vantrel
./usr/share/man/man1/vantrel.1.gz'
maintainer=$(sed -n 's/^set(VANTREL_PACKAGE_MAINTAINER "\([^"]*\)".*/\1/p' cmake/Packaging.cmake)
for arch in amd64 arm64; do
  deb=$dist/vantrel_${deb_version}_$arch.deb
  files=$(dpkg-deb --fsys-tarfile "$deb" | tar -tf - | grep -v '/$' | sort)
  [[ $files == "$expected_deb" ]] || fail "$deb holds:"$'\n'"$files"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb: wrong Architecture"
  [[ $(dpkg-deb -f "$deb" Version) == "$deb_version" ]] || fail "$deb: wrong Version"
  [[ $(dpkg-deb -f "$deb" Maintainer) == "$maintainer" ]] || fail "$deb: wrong Maintainer"
  tarball=$dist/vantrel-$version-linux-$arch.tar.gz
  files=$(tar -tzf "$tarball" | sort)
  want=$(for f in "" CHANGELOG.md LICENSE README.md THIRD_PARTY_NOTICES vantrel vantrel.1; do
    echo "vantrel-$version-linux-$arch/$f"
  done | sort)
  [[ $files == "$want" ]] || fail "$tarball holds:"$'\n'"$files"
  # The packed binaries are stripped, still static, and the same bytes in
  # the tarball and the package.
  packed=$(mktemp -d)
  tar -C "$packed" -xzf "$tarball"
  bin=$packed/vantrel-$version-linux-$arch/vantrel
  readelf -SW "$bin" | grep -q '\.symtab' && fail "$tarball: the binary is not stripped"
  readelf -d "$bin" | grep -q 'There is no dynamic section' ||
    fail "$tarball: the binary is not static"
  dpkg-deb --fsys-tarfile "$deb" |
    tar -C "$packed" -xf - ./usr/bin/vantrel ./usr/share/doc/vantrel/vantrel.cdx.json
  cmp -s "$bin" "$packed/usr/bin/vantrel" ||
    fail "the binaries of $tarball and $deb differ"
  cmp -s "$dist/vantrel-$version-linux-$arch.cdx.json" \
    "$packed/usr/share/doc/vantrel/vantrel.cdx.json" ||
    fail "$deb holds another SBOM than vantrel-$version-linux-$arch.cdx.json"
  case $arch in
    amd64) got=$("$bin" -version | head -1) ;;
    arm64) got=$("$qemu" "$bin" -version | head -1) ;;
  esac
  [[ $got == "vantrel $version" ]] || fail "$tarball: -version says $got"
  rm -rf "$packed"
done

say "checks: the SBOMs"
checker=$build_root/sbom-check
mkdir -p "$checker"
cp packaging/sbom/package.json packaging/sbom/package-lock.json \
  packaging/sbom/validate.js "$checker/"
(cd "$checker" && npm ci --ignore-scripts --prefer-offline --no-audit \
  --no-fund --loglevel=error >/dev/null)
(cd tests/e2e && VANTREL_DIST="$dist" VANTREL_RELEASE_VERSION="$version" \
  VANTREL_SBOM_CHECKER="$checker" VANTREL_RUNNER="$qemu" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_sbom.py)

say "checks: the OCI image"
(cd tests/e2e && VANTREL_REQUIRE_PEERS=1 VANTREL_PEER_BUILD_DIR="$amd64" \
  VANTREL_OCI_ARCHIVE="$dist/vantrel-$version-oci.tar" \
  VANTREL_IMAGE_VERSION="$version" VANTREL_IMAGE_REVISION="$revision" \
  VANTREL_IMAGE_EPOCH="$SOURCE_DATE_EPOCH" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_image.py)

say "checks: a build from the source tarball prints its version"
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
tar -C "$src" -xzf "$dist/vantrel-$version.tar.gz"
cmake -S "$src/vantrel-$version" -B "$src/build" -DVANTREL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$src/build" -j "$jobs" --target vantrel >/dev/null
got=$("$src/build/src/vantrel" -version | head -1)
[[ $got == "vantrel $version" ]] || fail "the source tarball's build says '$got', not 'vantrel $version'"

say "checks: SHA256SUMS"
(cd "$dist" && sha256sum -c --quiet SHA256SUMS)

if [[ ${VANTREL_RELEASE_REPRO:-1} == 1 ]]; then
  say "checks: a second build of the release files, elsewhere, gives the same bytes"
  again=$build_root/repro
  rm -rf "$again"
  VANTREL_BUILD_ROOT=$again VANTREL_DIST=$again/dist "$root/scripts/release.sh" \
    --files-only
  diff <(cd "$dist" && ls) <(cd "$again/dist" && ls) ||
    fail "the second build made other files"
  differ=()
  for f in "$dist"/*; do
    cmp -s "$f" "$again/dist/${f##*/}" || differ+=("${f##*/}")
  done
  ((${#differ[@]} == 0)) || fail "not reproducible: ${differ[*]} differ" \
    "(the second build's files are in $again/dist)"
  rm -rf "$again"
fi

if [[ ${VANTREL_RELEASE_DOCKERFILES:-1} == 1 ]]; then
  say "checks: the README's Dockerfiles build and their images run"
  (cd tests/e2e && VANTREL_REQUIRE_PEERS=1 VANTREL_PEER_BUILD_DIR="$amd64" \
    VANTREL_DOCKERFILE_WORK="$build_root/dockerfiles" \
    VANTREL_RELEASE_DIST="$dist" VANTREL_RELEASE_VERSION="$version" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider test_readme_dockerfiles.py)
fi

if [[ ${VANTREL_RELEASE_FRESH:-1} == 1 ]]; then
  say "checks: dpkg -i in a fresh minimal Debian 12 root"
  deb=$dist/vantrel_${deb_version}_amd64.deb
  "$root/scripts/fresh-check.sh" --with "$deb" "set -e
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

say "release files in $dist:"
(cd "$dist" && ls -l && cat SHA256SUMS)
