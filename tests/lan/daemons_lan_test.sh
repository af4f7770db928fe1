#!/usr/bin/env bash
# Runs a test program against real daemons on a sandbox LAN of HOSTS hosts made ready by
# scripts/lan-hosts.sh: each host has a bus of its own and a daemon `vendrake --stay` on it, census
# second 200 ms unless --second-ms says otherwise, trace level 3. The program runs inside host 1 and reaches the other hosts' buses
# through their socket files. Everything started here is ended, by id, on the way out.
#
# Usage: daemons_lan_test.sh LAN SANDBOX_SCRIPT DAEMON RESOURCE_DIR HOSTS PROGRAM [OPTIONS] [-- ARGS...]
#   --metrics-port P   every daemon serves its metrics on its host address, port P (METRICS_LISTEN)
#   --second-ms MS     the daemons' second (default 200 ms)
#   --prometheus       also runs Prometheus (Debian's `prometheus`) inside host 1 on 127.0.0.1:9090,
#                      scraping every daemon once a second; needs --metrics-port
#   --history          every daemon keeps a usage history in its host's directory (HistoryFile)
#   --web-port P       host 1's daemon serves the census page on its host address, port P
#                      (HTTP_LISTEN, WEB_PAGE)
# The program finds, for I = 1..HOSTS: VENDRAKE_LAN_BUS<I>, VENDRAKE_LAN_ADDR<I>, VENDRAKE_LAN_PID<I>
# (the daemon's process id), VENDRAKE_LAN_REG<I> (its registry file, which the program may rewrite:
# settings are read afresh) and VENDRAKE_LAN_LOG<I> (the trace log); and VENDRAKE_PROMETHEUS
# (address:port) with --prometheus, VENDRAKE_METRICS_PORT with --metrics-port, VENDRAKE_LAN_HISTORY=1
# with --history, VENDRAKE_WEB=address:port of host 1's page with --web-port.
# Exits 77 (skipped) without root or network namespaces.
set -euo pipefail
[ $# -ge 6 ] || { echo "usage: $0 LAN SANDBOX_SCRIPT DAEMON RESOURCE_DIR HOSTS PROGRAM [OPTIONS] [-- ARGS...]" >&2; exit 2; }
lan=$1 sandbox=$2 daemon=$3 resources=$4 hosts=$5 program=$6
shift 6
metrics_port='' web_port='' prometheus=0 second_ms=200 history=0
while [ $# -gt 0 ]; do
  case "$1" in
    --metrics-port) metrics_port=$2; shift 2 ;;
    --second-ms) second_ms=$2; shift 2 ;;
    --prometheus) prometheus=1; shift ;;
    --history) history=1; shift ;;
    --web-port) web_port=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "$0: unknown option $1" >&2; exit 2 ;;
  esac
done

bash "$sandbox" check || exit $?
if [ $prometheus = 1 ] && ! command -v prometheus >/dev/null; then
  echo "skipped: Prometheus is not installed (scripts/install-deps.sh installs Debian's prometheus)" >&2
  exit 77
fi
source "$(dirname "$sandbox")/lan-hosts.sh"

work=$(mktemp -d /tmp/vendrake-lan-daemons-XXXXXX)
cleanup() {
  lan_hosts_end
  rm -rf "$work"
}
trap cleanup EXIT

lan_log_level=${VENDRAKE_LAN_LOG_LEVEL:-3}
lan_hosts_begin "$sandbox" "$lan" "$hosts" "$work" "$daemon" "$resources" "$second_ms"
env_args=()
for ((i = 1; i <= hosts; i++)); do
  if [ -n "$metrics_port" ]; then
    echo "\"METRICS_LISTEN\"=\"${host_address[$i]}:$metrics_port\"" >>"${host_dir[$i]}/vendrake.reg"
  fi
  if [ -n "$web_port" ] && [ $i = 1 ]; then
    printf '"HTTP_LISTEN"="%s:%s"\n"WEB_PAGE"=dword:00000001\n' "${host_address[$i]}" "$web_port" \
      >>"${host_dir[$i]}/vendrake.reg"
  fi
  if [ $history = 1 ]; then
    printf '\n[HKEY_LOCAL_MACHINE\\Software\\Orvane]\n"HistoryFile"="%s"\n' "${host_dir[$i]}/history.db" \
      >>"${host_dir[$i]}/vendrake.reg"
  fi
  lan_host_bus "$i"
  lan_host_daemon "$i"
  env_args+=("VENDRAKE_LAN_BUS$i=${host_bus[$i]}" "VENDRAKE_LAN_ADDR$i=${host_address[$i]}"
             "VENDRAKE_LAN_PID$i=${host_daemon_pid[$i]}" "VENDRAKE_LAN_REG$i=${host_dir[$i]}/vendrake.reg"
             "VENDRAKE_LAN_LOG$i=${host_dir[$i]}/log/Vendrake_LOG.txt")
done
env_args+=("VENDRAKE_LAN_HOSTS=$hosts" "VENDRAKE_LAN_SECOND_MS=$second_ms")
[ -z "$metrics_port" ] || env_args+=("VENDRAKE_METRICS_PORT=$metrics_port")
[ $history = 0 ] || env_args+=("VENDRAKE_LAN_HISTORY=1")
[ -z "$web_port" ] || env_args+=("VENDRAKE_WEB=${host_address[1]}:$web_port")
for ((i = 1; i <= hosts; i++)); do lan_host_wait_for_service "$i" || true; done

if [ $prometheus = 1 ]; then
  {
    echo "global:"
    echo "  scrape_interval: 1s"
    echo "  scrape_timeout: 1s"
    echo "scrape_configs:"
    echo "  - job_name: vendrake"
    echo "    static_configs:"
    echo "      - targets:"
    for ((i = 1; i <= hosts; i++)); do echo "          - ${host_address[$i]}:$metrics_port"; done
  } >"$work/prometheus.yml"
  # Inside host 1, on its own loopback: nothing of it is seen outside the sandbox. Its id goes with
  # the others, so it is ended with them.
  lan_in_host 1 prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus" \
    --web.listen-address=127.0.0.1:9090 --log.level=warn >"$work/prometheus.log" 2>&1 &
  lan_pids+=($!)
  env_args+=("VENDRAKE_PROMETHEUS=127.0.0.1:9090")
fi

status=0
lan_in_host 1 env "${env_args[@]}" "$program" "$@" || status=$?
if [ $status -ne 0 ]; then
  for ((i = 1; i <= hosts; i++)); do
    echo "--- daemon output and trace log of host $i" >&2
    tail -n 20 "${host_dir[$i]}/daemon.log" >&2 || true
    tail -n 40 "${host_dir[$i]}/log/Vendrake_LOG.txt" >&2 || true
  done
  [ $prometheus = 0 ] || { echo "--- prometheus" >&2; tail -n 20 "$work/prometheus.log" >&2 || true; }
fi
exit $status
