#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12, and nothing when it is all there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev
  qt6-base-dev libqt6dbus6 libqt6network6 libqt6widgets6 qt6-qpa-plugins
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsystemd-dev nlohmann-json3-dev
  libmosquitto-dev libssl-dev mosquitto openssl
  libsqlite3-dev qt6-svg-dev fonts-dejavu-core
  prometheus-cpp-dev prometheus
  dbus dbus-daemon dbus-bin
  iproute2 procps psmisc nftables python3
  logrotate
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The server packages (prometheus, mosquitto) are here for their tools and for tests that start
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
fi
