#!/usr/bin/env bash
# What the project's scripts share: installing the Debian packages they lack,
# starting and stopping throwaway PostgreSQL servers, and making throwaway
# certificates. Sourced by scripts/demo, scripts/test, scripts/bench,
# tests/servers.sh, tests/tls_server.sh and tests/rgw.sh; the C++ harnesses (the end-to-end tests, the
# benchmark) run it as a command,
#   bash scripts/lib.sh pg_init DIR
#   bash scripts/lib.sh pg_run DIR ADDRESS PORT
# so that every throwaway server is made the same way.

lib_pg_bin=/usr/lib/postgresql/15/bin

lib_say() { printf '%s\n' "$*"; }

# install_missing_packages LOG PACKAGE...: installs those of PACKAGE that are
# not installed, with apt-get, logging to LOG (removed on success). Debian
# starts PostgreSQL's and Redis's own services on installation; none of the
# scripts wants them, so, unless the machine has a policy already, service
# starts are refused for the length of the installation.
install_missing_packages() {
  local log=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  lib_say "installing: ${missing[*]}"
  local policy=/usr/sbin/policy-rc.d added_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    added_policy=1
  fi
  local rc=0
  {
    DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  } >"$log" 2>&1 || rc=$?
  [ -n "$added_policy" ] && rm -f "$policy"
  if [ "$rc" -ne 0 ]; then
    tail -n 20 "$log" >&2
    lib_say "package installation failed (log: $log)" >&2
    return 1
  fi
  rm -f "$log"
}

# pg_init DIR: a new PostgreSQL 15 cluster in DIR/data, owned by postgres,
# superuser postgres with trust over the Unix socket and scram-sha-256 over
# TCP. DIR is made if it is missing.
pg_init() {
  local dir=$1
  mkdir -p "$dir"
  chown postgres:postgres "$dir"
  runuser -u postgres -- "$lib_pg_bin/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C \
    --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
}

# The server's settings: ADDRESS:PORT, its Unix socket in DIR, no fsync, and
# each SETTING ("name=value").
lib_pg_options() {
  local dir=$1 address=$2 port=$3 setting
  shift 3
  printf '%s\n' -c "listen_addresses=$address" -c "port=$port" -c "unix_socket_directories=$dir" -c fsync=off
  for setting in "$@"; do printf '%s\n' -c "$setting"; done
}

# pg_start DIR ADDRESS PORT [SETTING...]: pg_init, then the server in the
# background (pg_ctl), logging to DIR/server.log.
pg_start() {
  local dir=$1
  pg_init "$dir" || return 1
  local options
  options=$(lib_pg_options "$@" | tr '\n' ' ')
  runuser -u postgres -- "$lib_pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "$options" start >/dev/null || { cat "$dir/server.log" >&2; return 1; }
}

# pg_run DIR ADDRESS PORT [SETTING...]: the server of a cluster that pg_init
# made, in the foreground, as this process (for harnesses that own the
# server's lifetime): it is killed when the process that started it ends.
pg_run() {
  local dir=$1 options
  mapfile -t options < <(lib_pg_options "$@")
  exec setpriv --reuid=postgres --regid=postgres --init-groups --pdeathsig=KILL \
    "$lib_pg_bin/postgres" -D "$dir/data" "${options[@]}"
}

# pg_stop DIR [MODE]: stops the cluster that pg_start made in DIR (mode fast
# unless MODE says otherwise); nothing when none runs there.
pg_stop() {
  local dir=$1 mode=${2:-fast}
  [ -f "$dir/data/postmaster.pid" ] || return 0
  runuser -u postgres -- "$lib_pg_bin/pg_ctl" -D "$dir/data" -m "$mode" -w stop >/dev/null 2>&1 || true
}

# make_test_server_certificate DIR CA_NAME SERVER_NAME ALT_NAMES: makes in DIR
# a throwaway CA (ca.key, ca.crt) called CA_NAME and, signed by it, a key and
# certificate (server.key, server.crt) for SERVER_NAME with the
# subjectAltName ALT_NAMES (e.g. "IP:127.0.0.1,DNS:localhost"), each valid
# for two days. The files keep the modes that openssl gives them.
make_test_server_certificate() {
  local dir=$1 ca_name=$2 server_name=$3 alt_names=$4
  (
    cd "$dir"
    openssl req -x509 -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
      -keyout ca.key -out ca.crt -days 2 -subj "/CN=$ca_name" 2>/dev/null
    openssl req -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
      -keyout server.key -out server.csr -subj "/CN=$server_name" 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile <(printf 'subjectAltName=%s\n' "$alt_names") -out server.crt 2>/dev/null
  )
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    pg_init | pg_start | pg_run | pg_stop) "$@" ;;
    *) lib_say "usage: lib.sh pg_init DIR | pg_start DIR ADDRESS PORT [SETTING...] | pg_run DIR ADDRESS PORT [SETTING...] | pg_stop DIR [MODE]" >&2; exit 2 ;;
  esac
fi
