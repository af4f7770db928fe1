#!/usr/bin/env bash
# A real etcd cluster for the coordinator's tests, on a sandbox LAN (scripts/sandbox-lan.sh): three
# members in hosts 1..3, plain HTTP on port 2379, and beside them a one-member cluster with TLS on
# host 1, port 2479, whose certificates this script makes with openssl. Members listen only on
# their sandbox addresses, keep their data under DIR and end by themselves after a bound.
#
# Usage:
#   etcd_cluster.sh start SANDBOX LAN DIR    starts every member and waits until they answer
#   etcd_cluster.sh stop DIR                 ends every member (idempotent)
#   etcd_cluster.sh kill DIR I               kills member I (1..3) with -9
#   etcd_cluster.sh restart DIR I            starts member I again with its data
# Exit codes: 0 done, 1 failure, 77 no sandbox LAN or no etcd here (the CTest skip code).
set -Eeuo pipefail

readonly kBound=900  # seconds a member may live at most
die() { echo "etcd_cluster: $*" >&2; exit 1; }

launch() {  # DIR I: runs the member's start script in the background
  local dir=$1 i=$2
  setsid bash "$dir/m$i.sh" >>"$dir/m$i.log" 2>&1 < /dev/null &
  echo $! >"$dir/m$i.pid"
}

member_script() {  # DIR NS NAME DATA CLIENT_URL PEER_URL CLUSTER EXTRA...
  local dir=$1 ns=$2 name=$3 data=$4 client=$5 peer=$6 cluster=$7
  shift 7
  cat <<SCRIPT
exec ip netns exec $ns timeout -s KILL $kBound etcd --name $name --data-dir $data \\
  --listen-client-urls $client --advertise-client-urls $client \\
  --listen-peer-urls $peer --initial-advertise-peer-urls $peer \\
  --initial-cluster $cluster --initial-cluster-state new --initial-cluster-token $(basename "$dir")-${name%%[0-9]*} \\
  --heartbeat-interval 100 --election-timeout 1000 --log-level error $*
SCRIPT
}

make_certs() {  # DIR/tls ADDRESS
  local tls=$1 address=$2
  mkdir -p "$tls"
  cd "$tls"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  for ca in ca other-ca; do
    openssl req -x509 "${ec[@]}" -keyout $ca.key -out $ca.pem -days 2 -subj "/CN=vendrake test $ca" 2>/dev/null
  done
  sign() {  # NAME CA EXT
    openssl req "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=vendrake test $1" 2>/dev/null
    printf '%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 \
      -extfile "$1.ext" 2>/dev/null
  }
  sign server ca "subjectAltName=IP:$address
extendedKeyUsage=serverAuth,clientAuth"
  sign client ca "extendedKeyUsage=clientAuth"
  sign stranger other-ca "extendedKeyUsage=clientAuth"
  cd - >/dev/null
}

healthy() {  # SANDBOX LAN URL [TLS...]
  local sandbox=$1 lan=$2 url=$3
  shift 3
  "$sandbox" exec "$lan" 4 env ETCDCTL_API=3 etcdctl --endpoints="$url" --dial-timeout=1s --command-timeout=1s "$@" \
    endpoint health >/dev/null 2>&1
}

cmd_start() {
  local sandbox=$1 lan=$2 dir=$3 i address cluster="" urls=""
  "$sandbox" check >/dev/null || exit 77
  command -v etcd >/dev/null || { echo "etcd_cluster: skipped: etcd is not installed (etcd-server)" >&2; exit 77; }
  [ -e "/run/netns/$lan-h4" ] || die "LAN $lan has no host 4"
  cmd_stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  for i in 1 2 3; do
    address=$("$sandbox" addr "$lan" "$i")
    cluster+="${cluster:+,}m$i=http://$address:2380"
    urls+="${urls:+,}http://$address:2379"
  done
  for i in 1 2 3; do
    address=$("$sandbox" addr "$lan" "$i")
    member_script "$dir" "$lan-h$i" "m$i" "$dir/data$i" "http://$address:2379" "http://$address:2380" "$cluster" \
      >"$dir/m$i.sh"
    launch "$dir" "$i"
  done
  address=$("$sandbox" addr "$lan" 1)
  make_certs "$dir/tls" "$address"
  member_script "$dir" "$lan-h1" "t1" "$dir/datat" "https://$address:2479" "http://$address:2480" \
    "t1=http://$address:2480" --client-cert-auth --trusted-ca-file "$dir/tls/ca.pem" \
    --cert-file "$dir/tls/server.pem" --key-file "$dir/tls/server.key" >"$dir/mt.sh"
  launch "$dir" t
  echo "$urls" >"$dir/endpoints"
  echo "https://$address:2479" >"$dir/tls-endpoint"
  local until=$((SECONDS + 30))
  while [ $SECONDS -lt $until ]; do
    if healthy "$sandbox" "$lan" "$urls" && healthy "$sandbox" "$lan" "https://$address:2479" \
      --cacert "$dir/tls/ca.pem" --cert "$dir/tls/client.pem" --key "$dir/tls/client.key"; then
      echo "etcd_cluster: up at $urls and https://$address:2479"
      return 0
    fi
    sleep 0.2
  done
  tail -n 5 "$dir"/m*.log >&2 || true
  cmd_stop "$dir"
  die "the members did not answer within 30 s"
}

stop_member() {  # DIR I
  local pidfile=$1/m$2.pid pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  # The member runs in the session its launch began: end that session only.
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

cmd_stop() {
  local dir=$1 i
  [ -d "$dir" ] || return 0
  for i in 1 2 3 t; do stop_member "$dir" "$i"; done
}

case ${1:-} in
  start) [ $# -eq 4 ] || die "usage: start SANDBOX LAN DIR"; cmd_start "$2" "$3" "$4" ;;
  stop) [ $# -eq 2 ] || die "usage: stop DIR"; cmd_stop "$2" ;;
  kill) [ $# -eq 3 ] || die "usage: kill DIR I"; stop_member "$2" "$3" ;;
  restart) [ $# -eq 3 ] || die "usage: restart DIR I"; [ -f "$2/m$3.sh" ] || die "no member $3"; launch "$2" "$3" ;;
  *) die "usage: start SANDBOX LAN DIR | stop DIR | kill DIR I | restart DIR I" ;;
esac
