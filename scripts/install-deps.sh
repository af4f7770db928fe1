#!/usr/bin/env bash
# Installs what Vendrake needs on Debian 12, and nothing when it is all there.
#
#   install-deps.sh build   what building and running the service, vendrakectl and the client
#                           library needs (a machine that only installs the service)
#   install-deps.sh test    that and what the tests, the benchmarks, the sanitizer build, the
#                           Debian packages' build and check, the demo and the loss harness need
#   install-deps.sh         the same as test
#   install-deps.sh --list build|test   prints the packages of a group, one a line, and installs nothing
#
# Installing needs root; a machine that has every package needs nothing.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-svg-dev libqt6dbus6 libqt6network6 libqt6widgets6 qt6-qpa-plugins
  libsystemd-dev nlohmann-json3-dev libmosquitto-dev libssl-dev libsqlite3-dev prometheus-cpp-dev
  scdoc libcrypt-dev libjs-chart.js
  fonts-dejavu-core dbus dbus-daemon dbus-bin logrotate
)
test_packages=(
  git ccache
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto openssl prometheus etcd-server etcd-client
  chromium chromium-driver
  iproute2 procps psmisc nftables python3 bash-completion
  debhelper dpkg-dev fakeroot lintian man-db systemd
)

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
group=${1:-test}
case $group in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [--list] [build|test]" >&2; exit 2 ;;
esac
if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root to install them (bash scripts/install-deps.sh $group; with sudo: sudo bash ...)" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The server packages (prometheus, mosquitto, etcd-server) are here for their tools and for tests that start
# their own servers on loopback or a sandbox LAN; the packages' own services must not start
# listening on the machine's network during the install.
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  guard=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' > "$guard"
  chmod 755 "$guard"
  trap 'rm -f "$guard"' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
