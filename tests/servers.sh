#!/usr/bin/env bash
# Starts or stops the real servers that the tests talk to: PostgreSQL 15 on
# 127.0.0.1:55432 (socket directory $state/pg) and Redis on 127.0.0.1:56379,
# and a second PostgreSQL 15 on 127.0.0.2:55432 (socket directory $state/pg2).
# The addresses and logins are the ones in tests/test_servers.h.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

state=/tmp/managed-backup-test-servers
pg_bin=/usr/lib/postgresql/15/bin
pg_port=55432
redis_port=56379
redis_password=cache-secret-pw

as_postgres() { runuser -u postgres -- "$@"; }

stop() {
  pg_stop "$state/pg" immediate
  if [ -f "$state/redis/redis.pid" ]; then
    local pid
    pid=$(cat "$state/redis/redis.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  pg_stop "$state/pg2" immediate
  rm -rf "$state"
}

psql_super() { as_postgres "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$state/pg" -p "$pg_port" -U postgres "$@"; }

start() {
  stop
  mkdir -p "$state/redis"
  chmod 755 "$state"
  pg_start "$state/pg" 127.0.0.1 "$pg_port" max_connections=100

  psql_super -d postgres <<'SQL'
CREATE ROLE app LOGIN PASSWORD 'app-secret-pw' CREATEDB;
CREATE ROLE locker LOGIN PASSWORD 'locker-secret-pw';
GRANT pg_signal_backend TO locker;
CREATE DATABASE sample OWNER app;
CREATE DATABASE nolock;
CREATE DATABASE slowlock;
CREATE DATABASE textlock;
CREATE DATABASE emptylock;
SQL
  # Databases whose try-lock statement misbehaves: it is refused, it hangs, it
  # yields no boolean, it yields no row. The last three put a function of the
  # same name ahead of the built-in one on the search path.
  psql_super -d nolock -c 'REVOKE EXECUTE ON FUNCTION pg_try_advisory_lock(bigint) FROM PUBLIC'
  psql_super -d slowlock <<'SQL'
CREATE FUNCTION public.pg_try_advisory_lock(bigint) RETURNS boolean
  LANGUAGE sql AS 'SELECT pg_sleep(60); SELECT true';
ALTER DATABASE slowlock SET search_path = public, pg_catalog;
SQL
  psql_super -d textlock <<'SQL'
CREATE FUNCTION public.pg_try_advisory_lock(bigint) RETURNS text
  LANGUAGE sql AS 'SELECT ''yes''::text';
ALTER DATABASE textlock SET search_path = public, pg_catalog;
SQL
  psql_super -d emptylock <<'SQL'
CREATE FUNCTION public.pg_try_advisory_lock(bigint) RETURNS SETOF boolean
  LANGUAGE sql AS 'SELECT true WHERE false';
ALTER DATABASE emptylock SET search_path = public, pg_catalog;
SQL
  PGPASSWORD=app-secret-pw as_postgres "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U app -d sample <<'SQL'
CREATE TABLE customers (id integer PRIMARY KEY, name text NOT NULL);
CREATE TABLE orders (id integer PRIMARY KEY, customer_id integer REFERENCES customers, total numeric(10,2));
INSERT INTO customers SELECT g, 'customer ' || g FROM generate_series(1, 200) g;
INSERT INTO orders SELECT g, 1 + g % 200, g * 1.25 FROM generate_series(1, 1000) g;
SQL

  redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass "$redis_password" \
    --dir "$state/redis" --pidfile "$state/redis/redis.pid" --logfile "$state/redis/server.log" \
    --save "" --appendonly no --daemonize yes --repl-diskless-sync-delay 0
  for _ in $(seq 100); do
    if REDISCLI_AUTH=$redis_password redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null | grep -q PONG; then
      break
    fi
    sleep 0.1
  done
  REDISCLI_AUTH=$redis_password redis-cli -h 127.0.0.1 -p "$redis_port" mset greeting hello answer 42 >/dev/null
  REDISCLI_AUTH=$redis_password redis-cli -h 127.0.0.1 -p "$redis_port" rpush queue a b c >/dev/null
  start_second_pg
  echo "test servers started under $state"
}

# The second PostgreSQL server, for tests that must tell two servers apart:
# the same login "app" with the same password as on the first, and a
# database "sample" whose only table names this server.
pg2_address=127.0.0.2

start_second_pg() {
  pg_start "$state/pg2" "$pg2_address" "$pg_port"
  as_postgres "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$state/pg2" -p "$pg_port" -U postgres -d postgres <<'SQL'
CREATE ROLE app LOGIN PASSWORD 'app-secret-pw';
CREATE DATABASE sample OWNER app;
SQL
  PGPASSWORD=app-secret-pw as_postgres "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg2_address" -p "$pg_port" -U app -d sample <<'SQL'
CREATE TABLE origin (server text NOT NULL);
INSERT INTO origin VALUES ('second test server');
SQL
}

case "${1:-}" in
  start) start ;;
  stop) stop; echo "test servers stopped" ;;
  *) echo "usage: servers.sh start|stop" >&2; exit 2 ;;
esac
