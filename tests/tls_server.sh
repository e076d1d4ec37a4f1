#!/usr/bin/env bash
# Starts or stops a second PostgreSQL 15 that takes only TLS logins with a
# client certificate: 127.0.0.1:55433 (socket directory $state/pg), role
# "certuser". At each start it makes its certificates in $state/certs: a CA,
# the server's for 127.0.0.1, and the client's, whose key is encrypted with
# the password below. The address, paths and password are the ones in
# tests/test_servers.h.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

state=/tmp/managed-backup-tls-server
pg_bin=/usr/lib/postgresql/15/bin
pg_port=55433
key_password=client-key-secret-pw

as_postgres() { runuser -u postgres -- "$@"; }

stop() {
  pg_stop "$state/pg" immediate
  rm -rf "$state"
}

make_certificates() {
  local dir=$state/certs
  mkdir -p "$dir"
  make_test_server_certificate "$dir" "managed-backup test CA" 127.0.0.1 IP:127.0.0.1
  cd "$dir"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc \
    -pass "pass:$key_password" -out client.key
  openssl req -new -key client.key -passin "pass:$key_password" -out client.csr \
    -subj "/CN=certuser" 2>/dev/null
  openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -out client.crt 2>/dev/null
  # libpq refuses a client key that others can read; the server likewise.
  chmod 600 client.key server.key
  chown postgres:postgres server.key server.crt
  chmod 755 "$dir"
  cd - >/dev/null
}

start() {
  stop
  mkdir -p "$state/pg"
  chmod 755 "$state"
  make_certificates

  # The server's only rules, read in place of those the new cluster holds.
  cat >"$state/pg/pg_hba.conf" <<'HBA'
local all postgres trust
hostssl all certuser 127.0.0.1/32 cert
HBA
  pg_start "$state/pg" 127.0.0.1 "$pg_port" ssl=on "ssl_cert_file=$state/certs/server.crt" \
    "ssl_key_file=$state/certs/server.key" "ssl_ca_file=$state/certs/ca.crt" \
    "hba_file=$state/pg/pg_hba.conf"
  as_postgres "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$state/pg" -p "$pg_port" -U postgres \
    -d postgres -c 'CREATE ROLE certuser LOGIN'
  echo "TLS test server started under $state"
}

case "${1:-}" in
  start) start ;;
  stop) stop; echo "TLS test server stopped" ;;
  *) echo "usage: tls_server.sh start|stop" >&2; exit 2 ;;
esac
