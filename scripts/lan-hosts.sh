# Hosts of a sandbox LAN made ready for the service: each host gets a directory, a settings file,
# a D-Bus bus of its own and, where wanted, a daemon `vendrake` on that bus. Shared by
# scripts/demo.sh and tests/tools/lan_tools_test.sh; source it, do not run it.
#
#   lan_hosts_begin SANDBOX_SCRIPT LAN HOSTS WORK DAEMON RESOURCE_DIR SECOND_MS
#       brings up the LAN (scripts/sandbox-lan.sh) and fills host_address[I], host_dir[I]
#       (WORK/hI) and host_bus[I] (unix:path=WORK/hI/bus) for I = 1..HOSTS
#   lan_host_bus I [--activation]
#       starts host I's bus and returns once it listens; with --activation the bus starts the
#       daemon itself on the first call to the service
#   lan_host_daemon I [WRAPPER...]
#       starts the daemon on host I's bus (--stay); its id in host_daemon_pid[I]. The daemon is
#       host_daemon_exe[I] where set, else DAEMON; a WRAPPER command that ends in exec of its
#       arguments (a time namespace, say) may stand before it
#   lan_host_wait_for_service I   until the service owns its name on host I's bus (10 s at most)
#   lan_in_host I COMMAND...   runs COMMAND in host I
#   lan_hosts_end              ends everything started here, by id, and takes the LAN down
#
# Every host writes its trace log to host_dir[I]/log at level lan_log_level (set it before
# lan_hosts_begin; default 4), takes its host address as LOCAL_IP_ADDRESS, and runs the daemon's
# second at SECOND_MS milliseconds. The daemon's output goes to host_dir[I]/daemon.log, the bus's
# to host_dir[I]/dbus.log.

lan_sandbox='' lan_name='' lan_daemon='' lan_resources='' lan_second_ms='' lan_log_level=${lan_log_level:-4}
lan_pids=()
declare -A host_address host_dir host_bus host_daemon_pid host_daemon_exe

lan_hosts_begin() {
  lan_sandbox=$1 lan_name=$2
  # Local names of their own: the caller's variables may be read-only.
  local lan_hosts=$3 lan_work=$4 i
  lan_daemon=$5 lan_resources=$6 lan_second_ms=$7
  bash "$lan_sandbox" up "$lan_name" "$lan_hosts"
  for ((i = 1; i <= lan_hosts; i++)); do
    host_address[$i]=$(bash "$lan_sandbox" addr "$lan_name" "$i")
    host_dir[$i]=$lan_work/h$i
    host_bus[$i]=unix:path=$lan_work/h$i/bus
    mkdir -p "${host_dir[$i]}/log"
    # Each host has its own settings, as it would have its own /etc/vendrake/vendrake.reg.
    cat >"${host_dir[$i]}/vendrake.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Orvane]
"LogFilesDir"="${host_dir[$i]}/log"
"ResourceDir"="$lan_resources"

[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]
"LOG_LEVEL"=dword:$(printf '%08x' "$lan_log_level")
"LOCAL_IP_ADDRESS"="${host_address[$i]}"
REG
  done
}

lan_in_host() {
  local i=$1
  shift
  bash "$lan_sandbox" exec "$lan_name" "$i" "$@"
}

lan_host_bus() {
  local i=$1 dir=${host_dir[$1]} servicedir=''
  if [ "${2:-}" = --activation ]; then
    mkdir -p "$dir/services"
    cat >"$dir/services/com.orvane.Vendrake.service" <<SERVICE
[D-BUS Service]
Name=com.orvane.Vendrake
Exec=$lan_daemon --session
SERVICE
    servicedir="<servicedir>$dir/services</servicedir>"
  fi
  cat >"$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>${host_bus[$i]}</listen>
  $servicedir
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # The bus prints its address once it listens: reading it from the fifo is the wait. What the
  # bus starts by activation takes its settings from the bus's environment. Started with "&"
  # directly, $! is the bus's own id, since the sandbox script and `ip netns exec` end in exec.
  mkfifo "$dir/ready"
  bash "$lan_sandbox" exec "$lan_name" "$i" env VENDRAKE_REGISTRY="$dir/vendrake.reg" \
    VENDRAKE_SECOND_MS="$lan_second_ms" QT_QPA_PLATFORM=offscreen \
    dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/ready" 2>"$dir/dbus.log" &
  lan_pids+=($!)
  read -r _ <"$dir/ready"
}

lan_host_daemon() {
  local i=$1 dir=${host_dir[$1]}
  shift
  bash "$lan_sandbox" exec "$lan_name" "$i" "$@" env VENDRAKE_SECOND_MS="$lan_second_ms" QT_QPA_PLATFORM=offscreen \
    "${host_daemon_exe[$i]:-$lan_daemon}" --address "${host_bus[$i]}" --registry "$dir/vendrake.reg" --stay \
    >"$dir/daemon.log" 2>&1 &
  host_daemon_pid[$i]=$!
  lan_pids+=($!)
}

# Asks the bus, not the service, so that the question starts nothing by activation.
lan_host_wait_for_service() {
  local i=$1 _
  for _ in $(seq 100); do
    dbus-send --bus="${host_bus[$i]}" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:com.orvane.Vendrake 2>/dev/null | grep -q 'boolean true' && return 0
    sleep 0.1
  done
  return 1
}

lan_hosts_end() {
  local pid
  for pid in "${lan_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${lan_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  lan_pids=()
  [ -z "$lan_name" ] || bash "$lan_sandbox" down "$lan_name" >/dev/null 2>&1 || true
}
