#!/bin/bash
# Proves a README command on a minimal Debian 12: builds (once) a
# `debootstrap --variant=minbase bookworm` root, unpacks a pristine copy of
# it, puts a clean clone of this repository's HEAD in it (under /root,
# mode 0700 as on a fresh Debian), and runs the
# command there as root, from the clone's top directory, with /proc, /sys
# and /dev mounted and the host's network.
#
#   scripts/fresh-check.sh 'scripts/quickstart.sh'
#   scripts/fresh-check.sh 'scripts/test.sh'
#   scripts/fresh-check.sh --with dist/vantrel_0.2.0_amd64.deb 'dpkg -i /dist/*.deb'
#
# --with FILE (repeatable) copies FILE into the root's /dist/ first.
#
# Only committed work is checked: the clone is of HEAD, without the working
# tree's changes. Exits with the command's status.
#
# The minimal root is kept as a tarball in VANTREL_FRESH_CACHE (default
# /var/cache/vantrel/fresh-check), outside the repository, so a rerun only
# unpacks it; delete that directory to build it anew. Each run unpacks into
# a new directory under VANTREL_FRESH_WORK (default /var/tmp) and removes it
# at the end (VANTREL_FRESH_KEEP=1 keeps it for a look).
# VANTREL_FRESH_MIRROR picks the Debian mirror for debootstrap.
set -euo pipefail

with=()
while (($# > 1)) && [[ $1 == --with ]]; do
  if [[ ! -f $2 ]]; then
    echo "fresh-check.sh: no file $2" >&2
    exit 2
  fi
  with+=("$(realpath "$2")")
  shift 2
done
if (($# != 1)); then
  echo "usage: $0 [--with FILE]... 'COMMAND'   (run in the clone's top directory)" >&2
  exit 2
fi
command=$1

if ((EUID != 0)); then
  echo "fresh-check.sh: needs root (debootstrap, mount, chroot)" >&2
  exit 1
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANTREL_FRESH_CACHE:-/var/cache/vantrel/fresh-check}
work_parent=${VANTREL_FRESH_WORK:-/var/tmp}
mirror=${VANTREL_FRESH_MIRROR:-http://deb.debian.org/debian}
base=$cache/bookworm-minbase.tar

for tool in debootstrap git tar chroot mount umount mountpoint flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "fresh-check.sh: $tool is missing (apt-get install debootstrap git util-linux)" >&2
    exit 1
  fi
done

# The base tarball: built once under a lock, so that runs started together
# build it once and never read a half-written one.
mkdir -p "$cache"
exec 8>"$cache/lock"
flock 8
if [[ ! -s $base ]]; then
  echo "== debootstrap --variant=minbase bookworm (once; cached in $cache)" >&2
  stage=$(mktemp -d "$work_parent/vantrel-debootstrap.XXXXXX")
  chmod 0755 "$stage"
  if ! debootstrap --variant=minbase bookworm "$stage" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    echo "fresh-check.sh: debootstrap failed; see $cache/debootstrap.log" >&2
    rm -rf --one-file-system "$stage"
    exit 1
  fi
  tar -C "$stage" --numeric-owner -cf "$base.partial" .
  mv "$base.partial" "$base"
  rm -rf --one-file-system "$stage"
fi
flock -u 8

head=$(git -C "$repo" rev-parse HEAD)
if [[ -n $(git -C "$repo" status --porcelain --untracked-files=no) ]]; then
  echo "fresh-check.sh: note: uncommitted changes are not part of the check" >&2
fi

root=$(mktemp -d "$work_parent/vantrel-fresh.XXXXXX")
mounted=()

# cleanup unmounts what was mounted (deepest first) and removes the root,
# but never removes anything while one of its mounts is still in place:
# /dev and /sys are the host's own.
cleanup() {
  local status=$? m i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null || true
  done
  for m in "${mounted[@]}"; do
    if mountpoint -q "$m"; then
      echo "fresh-check.sh: $m is still mounted; leaving $root in place" >&2
      exit "$status"
    fi
  done
  if [[ ${VANTREL_FRESH_KEEP:-0} == 1 ]]; then
    echo "fresh-check.sh: kept $root" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== unpacking a pristine minimal root into $root" >&2
tar -C "$root" --numeric-owner -xf "$base"
# mktemp made the directory 0700 (and a tarball made from such a directory
# says so for "./"); as the root's "/" it must be 0755, or no user but root
# (apt's _apt, for one) can reach anything in it.
chmod 0755 "$root"

# The clone goes where a newcomer's checkout is: under root's home, whose
# mode on a fresh Debian is 0700 (so no other user can reach the build).
checkout=/root/vantrel
echo "== cloning $head into $checkout" >&2
chmod 0700 "$root/root"
git clone -q --no-hardlinks "$repo" "$root$checkout"
git -C "$root$checkout" checkout -q --detach "$head"

if ((${#with[@]} > 0)); then
  mkdir -p "$root/dist"
  cp "${with[@]}" "$root/dist/"
fi

# The host's network: its resolver configuration for apt, and the
# certificate authorities the host adds for its outgoing TLS connections
# (an egress proxy's, say). ca-certificates folds those into the root's
# bundle when a command installs it, and Node (npm) is pointed at that
# bundle as well, since it does not read the system store by itself.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
extra_env=()
local_cas=(/usr/local/share/ca-certificates/*.crt)
if [[ -e ${local_cas[0]} ]]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -L "${local_cas[@]}" "$root/usr/local/share/ca-certificates/"
  extra_env+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi

# The root is a mount point of its own, as "/" is on a real machine:
# container tools (buildah's layer unpacking) remount "/" and fail in a
# chroot whose "/" is a plain directory.
mount --bind "$root" "$root"
mounted+=("$root")
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mounted+=("$root/sys")
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mounted+=("$root/dev")

echo "== in the minimal root, as root, in $checkout: $command" >&2
status=0
chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  "${extra_env[@]}" \
  /bin/bash -c 'cd "$1" && eval "$2"' fresh-check "$checkout" "$command" ||
  status=$?
echo "== fresh-check.sh: '$command' exited with status $status" >&2
exit "$status"
