#!/usr/bin/env bash
# The Debian packages, built and checked as an administrator would meet them:
#   1. dpkg-buildpackage -us -uc -b in a clean copy of the checkout (the files git tracks, or the
#      tree without its build folders where there is no git);
#   2. lintian: no error, and no warning that debian/ does not explain;
#   3. install with apt, activation on the system bus, upgrade, remove and purge, in a throwaway
#      copy of this machine's system: an overlay over / in a mount namespace of its own, in a host
#      of a sandbox LAN, so that the installed daemon broadcasts on the sandbox LAN only and
#      nothing of the packages stays on the machine.
# scripts/test.sh runs it once after the tests; it needs root, and skips (exit 77) without it.
#
# Usage: package-check.sh [--debs DIR]
#   --debs DIR   check the packages already built in DIR (with their .changes) instead of building
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
debs=""
if [ "${1:-}" = --debs ]; then
  debs=$(realpath "$2")
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: skipped: needs root (an overlay of the system, a sandbox LAN)" >&2
  exit 77
fi
arch=$(dpkg --print-architecture)
work=$(mktemp -d /tmp/vendrake-package-XXXXXX)
lan=vpkg$$
cleanup() {
  bash "$repo/scripts/sandbox-lan.sh" down "$lan" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
seconds() { echo $(($(date +%s) - $1)); }

if [ -z "$debs" ]; then
  echo "== building the packages in a clean copy of the checkout"
  began=$(date +%s)
  mkdir -p "$work/src/vendrake"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z | xargs -0 tar -cf - | tar -xf - -C "$work/src/vendrake"
  else
    # A checkout without git: the tree without its build folders.
    tar --exclude='./build*' --exclude='./obj-*' --exclude='./debian/.debhelper' -cf - . | tar -xf - -C "$work/src/vendrake"
  fi
  # ccache keeps a machine's later package builds short; it hits only its own earlier builds,
  # since the package is built with Debian's flags.
  (cd "$work/src/vendrake" && VENDRAKE_CCACHE=1 CCACHE_BASEDIR="$work/src/vendrake" \
    dpkg-buildpackage -us -uc -b -j"$(nproc)" >"$work/build.log" 2>&1) ||
    { tail -n 40 "$work/build.log" >&2; echo "package-check: dpkg-buildpackage failed" >&2; exit 1; }
  debs=$work/src
  echo "built in $(seconds "$began") s: $(cd "$debs" && ls ./*.deb | tr '\n' ' ')"
fi

echo "== lintian"
began=$(date +%s)
lintian --fail-on error,warning "$debs"/vendrake_*_"$arch".changes ||
  { echo "package-check: lintian reports errors or unexplained warnings" >&2; exit 1; }
echo "lintian: clean in $(seconds "$began") s"

# The previous build, for the upgrade: the same packages under a lower version.
mkdir -p "$work/debs"
cp "$debs"/vendrake_*_"$arch".deb "$debs"/libvendrake-client4_*_"$arch".deb "$work/debs/"
current=$(ls "$work/debs"/vendrake_*_"$arch".deb)
dpkg-deb -R "$current" "$work/prev"
sed -i 's/^Version: \(.*\)$/Version: \1~prev/' "$work/prev/DEBIAN/control"
dpkg-deb -b "$work/prev" "$work/debs/vendrake_$(dpkg-deb -f "$current" Version)~prev_$arch.deb" >/dev/null
rm -rf "$work/prev"

echo "== install, activate, upgrade, remove, purge in a throwaway system on a sandbox LAN"
began=$(date +%s)
bash scripts/sandbox-lan.sh up "$lan" 1 >/dev/null
mkdir -p "$work/root"
cp scripts/package-install-check.sh "$work/debs/"
# In the host's namespace, a mount namespace of its own: a tmpfs for the overlay's upper layer,
# the system over it, and the kernel's file systems and a fresh /run and /tmp inside.
bash scripts/sandbox-lan.sh exec "$lan" 1 unshare --mount --propagation private sh -ec '
  root=$1 debs=$2
  mount -t tmpfs -o size=2g tmpfs "$root"
  mkdir "$root/upper" "$root/work" "$root/merged"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$root/upper,workdir=$root/work" "$root/merged"
  mount --rbind /proc "$root/merged/proc"
  mount --rbind /sys "$root/merged/sys"
  mount --rbind /dev "$root/merged/dev"
  mount -t tmpfs tmpfs "$root/merged/run"
  mount -t tmpfs tmpfs "$root/merged/tmp"
  mkdir "$root/merged/tmp/debs"
  cp "$debs"/* "$root/merged/tmp/debs/"
  status=0
  chroot "$root/merged" bash /tmp/debs/package-install-check.sh /tmp/debs || status=$?
  # What the packages left in the system after the purge: nothing that bears their name, but for
  # the pages man formatted for its own cache (man-db cleans that cache itself).
  left=$(cd "$root/upper" && find . -name "*vendrake*" -not -path "./tmp/*" -not -path "./run/*" \
    -not -path "./var/cache/man/*" | head -n 20)
  if [ -n "$left" ]; then echo "FAIL: the purge left: $left" >&2; status=1; fi
  [ $status -ne 0 ] && [ -f "$root/merged/tmp/apt.log" ] && tail -n 20 "$root/merged/tmp/apt.log" >&2
  exit $status
' package-check "$work/root" "$work/debs"
echo "checked in $(seconds "$began") s"
