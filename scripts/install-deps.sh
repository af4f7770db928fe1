#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12, and nothing when it is all there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  qt6-base-dev libqt6dbus6 libqt6network6 libqt6widgets6 qt6-qpa-plugins
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsystemd-dev nlohmann-json3-dev
  libmosquitto-dev libssl-dev mosquitto openssl
  libsqlite3-dev qt6-svg-dev fonts-dejavu-core
  dbus dbus-daemon dbus-bin
  iproute2 procps psmisc nftables python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
