#!/usr/bin/env bash
# Starts or stops the S3 server that the object storage tests talk to: a
# single-node Ceph Pacific (one monitor, one OSD on memstore) with radosgw
# (beast) answering plain HTTP on 127.0.0.1:57480 and HTTPS on
# 127.0.0.1:57443, and one S3 user. At each start it makes a test CA and the
# server's certificate (for 127.0.0.1 and localhost) in $state/certs. The
# addresses, the user's keys and the CA's path are the ones in
# tests/test_s3_server.h. Prints how long the start took. stop-gateway and
# start-gateway stop and start radosgw alone.
# MANAGED_BACKUP_S3_STATE_DIR puts the state elsewhere (scripts/demo keeps it
# in its own private directory); the tests use the default.
#
# The daemons run as children of nobody: they are found again by their pid
# files, and a pid is signalled only while it still runs one of the
# binaries with this state's configuration file.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

state=${MANAGED_BACKUP_S3_STATE_DIR:-/tmp/managed-backup-s3-server}
conf=$state/ceph.conf
address=127.0.0.1
mon_port=57300
http_port=57480
https_port=57443
access_key=MBTESTS3ACCESSKEY001
secret_key=mb-test-s3-secret-key-do-not-print-0001
# Each phase of the start (the monitor's first answer, radosgw's first
# answer) is bounded by this many seconds.
phase_limit=120

elapsed() { awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }'; }

# is_ours PID: PID runs a Ceph daemon started with this state's configuration.
is_ours() {
  local pid=$1
  { tr "\0" "\n" <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qxF "$conf"
}

stop() {
  local pidfile pid
  [ -d "$state/run" ] || { rm -rf "$state"; return 0; }
  for pidfile in "$state"/run/*.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    if is_ours "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    for _ in $(seq 50); do
      is_ours "$pid" || break
      sleep 0.1
    done
  done
  rm -rf "$state"
}

# wait_until DESCRIPTION COMMAND...: retries COMMAND every 0.1 s for up to
# phase_limit seconds.
wait_until() {
  local what=$1 end=$(($(date +%s) + phase_limit))
  shift
  until "$@" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "rgw.sh: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}

# ports_free: no socket of this namespace, in any state, has one of the
# server's ports as its own: a client connection of an earlier test may
# have been given one, and the daemon's bind would fail while it lasts.
ports_free() {
  [ -z "$(ss -Htan "( sport = :$mon_port or sport = :$http_port or sport = :$https_port )")" ]
}

show_logs() {
  local f
  for f in "$state"/log/*; do
    [ -s "$f" ] && { echo "==== $f (last 30 lines)" >&2; tail -n 30 "$f" >&2; }
  done
  return 0
}

make_certificates() {
  local dir=$state/certs
  mkdir -p "$dir"
  make_test_server_certificate "$dir" "managed-backup S3 test CA" "$address" \
    "IP:$address,DNS:localhost"
  chmod 600 "$dir/ca.key" "$dir/server.key"
  chmod 644 "$dir/ca.crt"
  chmod 755 "$dir"
}

write_configuration() {
  # Authentication between the daemons is off: they share the loopback of
  # one test namespace. The S3 user's requests are signed as usual.
  cat >"$conf" <<EOF
[global]
fsid = $(cat /proc/sys/kernel/random/uuid)
mon host = v2:$address:$mon_port
mon initial members = a
public addr = $address
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
keyring = $state/keyring
run dir = $state/run
admin socket = $state/run/\$name.asok
pid file = $state/run/\$name.pid
log file = $state/log/\$name.log
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false
mon warn on insecure global id reclaim allowed = false
# Map changes are committed at once rather than in one-second batches:
# radosgw creates its pools one after another at its first start.
paxos propose interval = 0.01
paxos min wait = 0.001
[mon]
mon data = $state/mon.\$id
[osd]
osd data = $state/osd.\$id
osd objectstore = memstore
# memstore holds the objects in RAM; the tests store a few tens of MiB, the
# benchmarks (RGW_MEMSTORE_BYTES) a few GiB.
memstore device bytes = ${RGW_MEMSTORE_BYTES:-$((2 << 30))}
[client.rgw.test]
# radosgw asks for a cephx-only link to the monitor unless told otherwise,
# and never answers with authentication off.
ms mon client mode = crc
rgw data = $state/rgw
rgw frontends = beast endpoint=$address:$http_port ssl_endpoint=$address:$https_port ssl_certificate=$state/certs/server.crt ssl_private_key=$state/certs/server.key
EOF
}

start() {
  started=$(date +%s.%N)
  stop
  local p
  for p in ceph-mon ceph-osd radosgw; do
    command -v "$p" >/dev/null || {
      install_missing_packages /tmp/managed-backup-test-apt.log ceph-mon ceph-osd radosgw
      echo "rgw.sh: packages installed after $(elapsed) s"
      break
    }
  done
  # From now on no outgoing connection of this namespace takes them.
  echo "$mon_port,$http_port,$https_port" >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null ||
    true
  wait_until "the server's ports to be free" ports_free
  mkdir -p "$state"/{mon.a,osd.0,rgw,run,log}
  chmod 755 "$state"
  make_certificates
  write_configuration
  trap show_logs ERR

  ceph-authtool --create-keyring "$state/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  monmaptool --create --fsid "$(sed -n 's/^fsid = //p' "$conf")" --addv a "[v2:$address:$mon_port]" \
    "$state/monmap" >/dev/null
  ceph-mon -c "$conf" --mkfs -i a --monmap "$state/monmap" --keyring "$state/keyring"
  # The daemons fork into the background; none keeps the caller's output
  # open, so that ctest sees this fixture end.
  ceph-mon -c "$conf" -i a </dev/null >>"$state/log/mon-start.log" 2>&1
  local osd_uuid osd_id
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=$(ceph -c "$conf" --connect-timeout "$phase_limit" osd new "$osd_uuid")
  ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >>"$state/log/osd-mkfs.log" 2>&1
  ceph-osd -c "$conf" -i "$osd_id" </dev/null >>"$state/log/osd-start.log" 2>&1
  radosgw -c "$conf" -n client.rgw.test </dev/null >>"$state/log/rgw-start.log" 2>&1
  wait_until "radosgw on $address:$http_port" curl -sf -o /dev/null "http://$address:$http_port/"
  radosgw-admin -c "$conf" user create --uid=tests --display-name=tests \
    --access-key="$access_key" --secret-key="$secret_key" >/dev/null
  wait_until "radosgw over TLS on $address:$https_port" \
    curl -sf -o /dev/null --cacert "$state/certs/ca.crt" "https://$address:$https_port/"
  trap - ERR
  echo "S3 test server started under $state in $(elapsed) s"
}

# The gateway alone, for the tests of a server that goes away mid-upload:
# the monitor and the OSD keep running, and with them what was stored.
stop_gateway() {
  local pidfile=$state/run/client.rgw.test.pid pid
  [ -f "$pidfile" ] || { echo "rgw.sh: no gateway running" >&2; return 1; }
  pid=$(cat "$pidfile")
  [[ "$pid" =~ ^[0-9]+$ ]] && is_ours "$pid" || { echo "rgw.sh: no gateway running" >&2; return 1; }
  kill -KILL "$pid"
  for _ in $(seq 100); do
    is_ours "$pid" || return 0
    sleep 0.1
  done
  echo "rgw.sh: gateway $pid did not end" >&2
  return 1
}

start_gateway() {
  started=$(date +%s.%N)
  radosgw -c "$conf" -n client.rgw.test </dev/null >>"$state/log/rgw-start.log" 2>&1
  wait_until "radosgw on $address:$http_port" curl -sf -o /dev/null "http://$address:$http_port/"
  echo "S3 gateway started again in $(elapsed) s"
}

case "${1:-}" in
  start) start ;;
  stop) stop; echo "S3 test server stopped" ;;
  stop-gateway) stop_gateway ;;
  start-gateway) start_gateway ;;
  *) echo "usage: rgw.sh start|stop|stop-gateway|start-gateway" >&2; exit 2 ;;
esac
