#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR) and checks that every file a Linux system
# needs is there and that the files agree with each other: the unit and the activation files start
# the installed daemon with the installed registry file, which points at the installed resources.
# Then builds the example program against the staged CMake package.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2; exit 2; }
build=$1 source=$2
# prefix, bindir, libdir, includedir, datadir, mandir, sysconfdir, unitdir, dbusdir, have_daemon
source "$build/packaging/install-paths.sh"

stage=$(mktemp -d /tmp/vendrake-stage-XXXXXX)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_file() { [ -f "$stage$1" ] || fail "missing $1"; }
expect_line() {  # file, exact line
  grep -qxF -- "$2" "$stage$1" 2>/dev/null || fail "$1 lacks the line: $2"
}

DESTDIR=$stage cmake --install "$build" >"$stage.log" 2>&1 || { cat "$stage.log" >&2; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"

# Client library, headers, CMake package, command-line tool.
expect_file "$bindir/vendrakectl"
ls "$stage$libdir"/libvendrake-client.so.* >/dev/null 2>&1 || fail "missing $libdir/libvendrake-client.so.*"
for h in client bus connection public census error history; do expect_file "$includedir/vendrake/$h.h"; done
for f in VendrakeConfig VendrakeConfigVersion VendrakeTargets; do expect_file "$libdir/cmake/Vendrake/$f.cmake"; done
# The library's own version: its SONAME and the package's major version agree.
ls "$stage$libdir"/libvendrake-client.so.4 >/dev/null 2>&1 || fail "missing $libdir/libvendrake-client.so.4"
grep -q 'set(PACKAGE_VERSION "4\.' "$stage$libdir/cmake/Vendrake/VendrakeConfigVersion.cmake" ||
  fail "the CMake package's version is not 4.x"
# The D-Bus interfaces, one introspection file each.
for i in Server Public Census Connection Object History; do expect_file "$datadir/dbus-1/interfaces/com.orvane.Vendrake.$i.xml"; done
"$stage$bindir/vendrakectl" --version | grep -qx "vendrakectl [0-9]*\.[0-9][0-9]\.[0-9][0-9]" ||
  fail "the staged vendrakectl does not run (library not found beside it?)"

# Resource texts and the default registry file that points at them.
reg=$sysconfdir/vendrake/vendrake.reg
expect_file "$reg"
for f in COMMON_RES.TXT Vendrake_RES.TXT; do expect_file "$datadir/vendrake/$f"; done
head -n1 "$stage$reg" | tr -d '\r' | grep -qxE 'Windows Registry Editor Version 5\.00|REGEDIT4' ||
  fail "$reg does not start with a registry editor header"
expect_line "$reg" '[HKEY_LOCAL_MACHINE\Software\Orvane]'
expect_line "$reg" '"LogFilesDir"="/var/log/vendrake"'
expect_line "$reg" "\"ResourceDir\"=\"$datadir/vendrake\""
expect_line "$reg" '[HKEY_LOCAL_MACHINE\Software\Orvane\Licenses]'
expect_line "$reg" '"LOG_LEVEL"=dword:00000003'
grep -qE '^;"LOCAL_IP_ADDRESS"="[0-9.]+"$' "$stage$reg" || fail "$reg lacks a commented LOCAL_IP_ADDRESS"
expect_line "$reg" '"HistoryFile"="/var/lib/vendrake/history.db"'

# The logrotate configuration names the trace log where the registry file puts it.
rotate=$sysconfdir/logrotate.d/vendrake
expect_file "$rotate"
grep -qxF '/var/log/vendrake/Vendrake_LOG.txt {' "$stage$rotate" 2>/dev/null || fail "$rotate does not rotate the trace log"

if [ "$have_daemon" = 1 ]; then
  daemon=$bindir/vendrake
  expect_file "$daemon"
  start="$daemon --system --registry $reg"
  unit=$unitdir/vendrake.service
  expect_file "$unit"
  expect_line "$unit" "Type=dbus"
  expect_line "$unit" "BusName=com.orvane.Vendrake"
  expect_line "$unit" "ExecStart=$start"
  # The history file's directory, made by systemd for the service.
  expect_line "$unit" "StateDirectory=vendrake"
  system=$dbusdir/system-services/com.orvane.Vendrake.service
  expect_line "$system" "[D-BUS Service]"
  expect_line "$system" "Name=com.orvane.Vendrake"
  expect_line "$system" "Exec=$start"
  expect_line "$system" "User=vendrake"
  expect_line "$unit" "User=vendrake"
  expect_line "$unit" "ProtectSystem=strict"
  expect_file "$prefix/lib/sysusers.d/vendrake.conf"
  expect_line "$prefix/lib/sysusers.d/vendrake.conf" "u vendrake - \"Vendrake census service\" /var/lib/vendrake"
  expect_line "$system" "SystemdService=vendrake.service"
  session=$dbusdir/services/com.orvane.Vendrake.service
  expect_line "$session" "[D-BUS Service]"
  expect_line "$session" "Name=com.orvane.Vendrake"
  expect_line "$session" "Exec=$daemon --session"
  expect_file "$dbusdir/system.d/com.orvane.Vendrake.conf"
  # The drop-in that keeps the service for scrapes: it replaces the start with the same one and
  # --stay, restarts the service, and its own comment names where it lies.
  stay=$datadir/vendrake/systemd/stay.conf
  expect_file "$stay"
  expect_line "$stay" "[Service]"
  expect_line "$stay" "ExecStart="
  expect_line "$stay" "ExecStart=$start --stay"
  expect_line "$stay" "Restart=always"
  grep -qF "install -D -m 644 $stay /etc/systemd/system/vendrake.service.d/stay.conf" "$stage$stay" ||
    fail "$stay does not name itself in its command"
  expect_line "$unit" "WantedBy=multi-user.target"
  # The man pages, in roff, and the completion of vendrakectl where bash-completion looks.
  for page in man8/vendrake.8 man1/vendrakectl.1 man5/vendrake.reg.5; do
    expect_file "$mandir/$page"
    head -c 4096 "$stage$mandir/$page" 2>/dev/null | grep -q '^\.TH ' || fail "$mandir/$page is not a man page"
  done
  expect_file "$datadir/bash-completion/completions/vendrakectl"
  grep -qx 'complete -F _vendrakectl vendrakectl\|} && complete -F _vendrakectl vendrakectl' \
    "$stage$datadir/bash-completion/completions/vendrakectl" || fail "the completion does not complete vendrakectl"
  # systemd reads the unit with the drop-in as an administrator would have put it.
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$stage/etc/systemd/system/vendrake.service.d"
    cp "$stage$stay" "$stage/etc/systemd/system/vendrake.service.d/stay.conf"
    merged=$(SYSTEMD_LOG_LEVEL=err systemd-analyze --root="$stage" cat-config "$unitdir/vendrake.service" 2>&1 || true)
    echo "$merged" | grep -qxF -- "ExecStart=$start --stay" || fail "systemd does not see the drop-in: $merged"
  fi
fi

# The example builds against the staged package alone.
# A sanitized build installs a sanitized library: the example then needs the same compiler and flags.
example_flags=()
if [ -n "${VENDRAKE_EXAMPLE_CXX:-}" ]; then
  example_flags+=(-DCMAKE_CXX_COMPILER="$VENDRAKE_EXAMPLE_CXX" -DCMAKE_CXX_FLAGS="${VENDRAKE_EXAMPLE_CXXFLAGS:-}"
                  -DCMAKE_EXE_LINKER_FLAGS="${VENDRAKE_EXAMPLE_CXXFLAGS:-}")
fi
if ! cmake -S "$source/examples" -B "$stage/example-build" -DCMAKE_PREFIX_PATH="$stage$prefix" \
       -DCMAKE_BUILD_TYPE=Release "${example_flags[@]}" >"$stage/example.log" 2>&1 ||
   ! cmake --build "$stage/example-build" >>"$stage/example.log" 2>&1; then
  cat "$stage/example.log" >&2
  fail "the example does not build against the installed package"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "install into a staging directory: every file in place"
