#!/usr/bin/env bash
# A build folder configured again with another install prefix puts the unit and the D-Bus files
# under the new prefix, where systemd and D-Bus look, unless their directories were given; also a
# folder configured before the directories followed the prefix (its cache holds /usr/local's).
# Configures only the parts without Qt, tests and benchmarks, which is enough for the paths.
#
# Usage: install_prefix_test.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source_dir=$1
folder=$(mktemp -d /tmp/vendrake-prefix-XXXXXX)
trap 'rm -rf "$folder"' EXIT
failures=0

configure() {
  cmake -S "$source_dir" -B "$folder" -G Ninja -DVENDRAKE_BUILD_GUI_SERVICE=OFF -DVENDRAKE_BUILD_TESTS=OFF \
    -DVENDRAKE_BUILD_BENCHMARKS=OFF "$@" >"$folder.log" 2>&1 || { cat "$folder.log" >&2; rm -f "$folder.log"; exit 1; }
  rm -f "$folder.log"
}
expect() {  # what, unit directory, D-Bus directory
  local unitdir dbusdir
  eval "$(grep -E '^(unitdir|dbusdir)=' "$folder/packaging/install-paths.sh")"
  if [ "$unitdir" != "$2" ] || [ "$dbusdir" != "$3" ]; then
    echo "FAIL: $1: unit in $unitdir, D-Bus files in $dbusdir; expected $2 and $3" >&2
    failures=$((failures + 1))
  fi
}

configure
expect "the default prefix" /usr/local/lib/systemd/system /usr/local/share/dbus-1
configure -DCMAKE_INSTALL_PREFIX=/usr
expect "configured again with /usr" /usr/lib/systemd/system /usr/share/dbus-1

# A cache written before the directories followed the prefix: /usr/local's values, no record of
# the prefix they came from.
configure -DCMAKE_INSTALL_PREFIX=/usr/local
cmake -U VENDRAKE_DEFAULTS_PREFIX "$folder" >/dev/null
configure -DCMAKE_INSTALL_PREFIX=/usr
expect "an older folder configured again with /usr" /usr/lib/systemd/system /usr/share/dbus-1

# A directory given by hand stays where it was put, whatever the prefix.
configure -DVENDRAKE_DBUS_DIR=/opt/dbus-1
configure -DCMAKE_INSTALL_PREFIX=/opt/vendrake
expect "a D-Bus directory given by hand" /opt/vendrake/lib/systemd/system /opt/dbus-1

[ $failures -eq 0 ] && echo "the unit and the D-Bus files follow the prefix; given directories stay"
exit $((failures > 0))
