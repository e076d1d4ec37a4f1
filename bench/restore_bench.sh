#!/usr/bin/env bash
# The restore figures, run by scripts/bench inside job_bench's private world
# (job_bench exec): makes a database of about RESTORE_MIB MiB (default 1100)
# on the world's PostgreSQL, archives it with the real pg_dump under the
# name and with the sidecar the job gives an archive, and times
# managed-backup-restore ($RESTORE) into a fresh database with pg_restore's
# one and two jobs. Prints one "name value" line per figure.
set -euo pipefail
pg_bin=/usr/lib/postgresql/15/bin
psql_super() { "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h /tmp -p 5432 -U postgres "$@"; }
mib=${RESTORE_MIB:-1100}
id=9d3f5b2a-6c4e-4f81-a7b9-0c1d2e3f4a5b
dir=$DRUSVIK_DB_BACKUP_DIR

# Two tables of rows of about 120 bytes on disk with their primary keys, so
# that two jobs have two tables and two indexes to share.
rows=$((mib * 1048576 / 2 / 120))
psql_super -d postgres -c "CREATE DATABASE big" >/dev/null
for table in left_half right_half; do
  psql_super -d big -c "CREATE TABLE $table AS SELECT g AS id, md5(g::text) || md5((-g)::text) AS body
                        FROM generate_series(1, $rows) g" >/dev/null
  psql_super -d big -c "ALTER TABLE $table ADD PRIMARY KEY (id)" >/dev/null
done
printf 'restore_database_bytes %s\n' "$(psql_super -d big -At -c "SELECT pg_database_size('big')")"

name=$id-$(date -u +%Y%m%d-%H%M%S.%N).dump
"$pg_bin/pg_dump" -h /tmp -p 5432 -U postgres -d big -Fc -f "$dir/$name"
bytes=$(stat -c %s "$dir/$name")
printf '{"archive":"%s","bytes":%s,"created_at":"%s","resource_id":"%s","sha256":"%s"}' \
  "$name" "$bytes" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$id" \
  "$(sha256sum "$dir/$name" | cut -d' ' -f1)" >"$dir/$name.json"
chmod 600 "$dir/$name" "$dir/$name.json"
printf 'restore_archive_bytes %s\n' "$bytes"

for jobs in 1 2; do
  psql_super -d postgres -c "CREATE DATABASE restored_$jobs" >/dev/null
  start=$(date +%s.%N)
  "$RESTORE" databases "$id" --to "host=/tmp port=5432 user=postgres dbname=restored_$jobs" \
    --jobs "$jobs" >/dev/null
  end=$(date +%s.%N)
  printf 'restore_jobs%s_seconds %s\n' "$jobs" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  psql_super -d postgres -c "DROP DATABASE restored_$jobs" >/dev/null
done
