#!/usr/bin/env bash
# Measures what reads the copies off the host, against the S3 test server
# (tests/rgw.sh, memstore), next to references taken in the same run:
#   1. managed-backup-restore databases ID --from offsite of a real pg_dump -Fc
#      archive of about 1 GiB into a new database, next to the same steps by
#      the stock tools one after another: curl --aws-sigv4 downloading the
#      object to a file, age -d to a file, pg_restore from that file (with the
#      options the restore gives it); each into a new database, the two taken
#      in turn ROUNDS times (default 2), the fastest of each shown with its
#      steps (for the restore: until its pg_restore starts, and after);
#   2. managed-backup-offsite verify (no --deep) over 1,000 copies of small
#      archives pushed first: the total time (fastest of three) next to one
#      curl process sending 1,000 HEAD requests (the archive objects, over the
#      connection it keeps), one curl process doing the same requests as the
#      verify per copy (GET of the receipt, HEAD of both objects), and a shell
#      loop of 1,000 curl processes, one HEAD each; and the bytes each one
#      receives, counted by a loopback TCP relay between it and the server
#      (every byte the server sends on the connection: status lines, headers,
#      bodies, the listing), in runs of their own, untimed.
# Run as root inside a private network and mount namespace, from the
# source tree, after a Release build:
#   unshare --net --mount --pid --fork --mount-proc bash -c \
#     'ip link set lo up; exec bash bench/offsite_read_bench.sh BUILD_DIR [PARTS]'
# PARTS: the figures to take, e.g. 2 (default 12). ARCHIVE_MIB sets the
# archive's size (default 1024). Large files go under BENCH_DIR (default
# /var/tmp; needs about 8 GB free).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: offsite_read_bench.sh BUILD_DIR [PARTS]}" && pwd)
find_bin() {
  local bin=$build/src/$1/$2
  [ -x "$bin" ] || bin=$(find "$build" -name "$2" -type f -perm -u+x | head -n 1)
  [ -x "$bin" ] || { echo "offsite_read_bench: no $2 under $build" >&2; exit 1; }
  echo "$bin"
}
offsite_bin=$(find_bin offsite managed-backup-offsite)
restore_bin=$(find_bin restore managed-backup-restore)
parts=${2:-12}
want() { [[ "$parts" == *$1* ]]; }
rounds=${ROUNDS:-2}
archive_mib=${ARCHIVE_MIB:-1024}
bench_dir=${BENCH_DIR:-/var/tmp}
work=$(mktemp -d "$bench_dir/offsite-read-bench.XXXXXX")
# PostgreSQL's own user reaches its directory below.
chmod 711 "$work"
pg_dir=$work/pg
pg_port=55432
proxy_pid=
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null
  bash "$root/scripts/lib.sh" pg_stop "$pg_dir" immediate >/dev/null 2>&1 || true
  bash "$root/tests/rgw.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/s3_bench_lib.sh
. "$root/bench/s3_bench_lib.sh"
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

make_keys

# remote_env BUCKET [ENDPOINT]: the settings that reach the bucket, in
# the array remote.
remote_env() {
  remote=(DRUSVIK_OFFSITE_ENDPOINT="${2:-$endpoint}" DRUSVIK_OFFSITE_BUCKET="$1"
    DRUSVIK_OFFSITE_PREFIX=bench DRUSVIK_OFFSITE_ACCESS_KEY="$access_key"
    DRUSVIK_OFFSITE_SECRET_KEY="$secret_key")
}

# push BUCKET BACKUPS STATE: one push of the archives in BACKUPS.
push() {
  remote_env "$1"
  env "${remote[@]}" DRUSVIK_DB_BACKUP_DIR="$2" DRUSVIK_OFFSITE_STATE_DIR="$3" \
    DRUSVIK_OFFSITE_RECIPIENTS="$work/recipients" "$offsite_bin" push >/dev/null
}

at=$(($(date +%s) - 3600))

# -- 1: restore of a 1 GiB database archive --------------------------------
if want 1; then
  pg_bin=/usr/lib/postgresql/15/bin
  id=5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d
  bash "$root/scripts/lib.sh" pg_start "$pg_dir" 127.0.0.1 "$pg_port" >/dev/null
  conn="host=$pg_dir port=$pg_port user=postgres"
  psql_super() { "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -p "$pg_port" -U postgres "$@"; }
  # Random bytes in base64: text that pg_dump's compression shrinks by about
  # a quarter, so that the archive is about as large as the rows it holds.
  # One table without indexes: the figure is the transfer, the decryption
  # and the load, not an index build both sides would pay alike.
  rows=$((archive_mib * 1048576 / 53))
  psql_super -d postgres -c "CREATE DATABASE big" >/dev/null
  psql_super -d big -c "CREATE EXTENSION pgcrypto" >/dev/null
  psql_super -d big -c "CREATE TABLE filler AS SELECT g AS id,
                        encode(gen_random_bytes(48), 'base64') AS body
                        FROM generate_series(1, $rows) g" >/dev/null
  database_bytes=$(psql_super -d big -At -c "SELECT pg_database_size('big')")
  mkdir -p "$work/one" "$work/state1"
  "$pg_bin/pg_dump" -h "$pg_dir" -p "$pg_port" -U postgres -d big -Fc -f "$work/dump"
  psql_super -d postgres -c "DROP DATABASE big" >/dev/null
  archive_bytes=$(stat -c %s "$work/dump")
  name=$(seal "$work/one" "$id" "$at" "$work/dump")
  start_server $((archive_mib * 3 << 20))
  make_bucket bench-restore
  push bench-restore "$work/one" "$work/state1"
  rm -f "$work/one/$name"
  key=bench/databases/$name.age

  ours='' theirs=''
  for round in $(seq "$rounds"); do
    psql_super -d postgres -c "CREATE DATABASE theirs_$round" >/dev/null
    start=$(now)
    curl -sf "${sigv4[@]}" -o "$work/copy.age" "$endpoint/bench-restore/$key"
    fetched=$(since "$start")
    age -d -i "$work/identity" -o "$work/copy.dump" "$work/copy.age"
    staged=$(since "$start")
    "$pg_bin/pg_restore" --no-owner --no-privileges --exit-on-error --no-password --jobs 1 \
      --dbname "$conn dbname=theirs_$round" "$work/copy.dump"
    took=$(since "$start")
    if [ "$(least "$took" "$theirs")" = "$took" ]; then
      theirs=$took theirs_fetch=$fetched theirs_stage=$staged
    fi
    rm -f "$work/copy.age" "$work/copy.dump"
    psql_super -d postgres -c "DROP DATABASE theirs_$round" >/dev/null

    psql_super -d postgres -c "CREATE DATABASE ours_$round" >/dev/null
    start=$(now)
    remote_env bench-restore
    env "${remote[@]}" TMPDIR="$work" "$restore_bin" databases "$id" \
      --from offsite --identity "$work/identity" --to "$conn dbname=ours_$round" >/dev/null &
    restorer=$!
    # The moment pg_restore starts: the copy is downloaded, decrypted and
    # checked by then (sampled every 20 ms).
    staged=''
    while kill -0 "$restorer" 2>/dev/null; do
      if [ -z "$staged" ] && pgrep -P "$restorer" -x pg_restore >/dev/null; then staged=$(since "$start"); fi
      sleep 0.02
    done
    wait "$restorer"
    took=$(since "$start")
    if [ "$(least "$took" "$ours")" = "$took" ]; then ours=$took ours_stage=$staged; fi
    psql_super -d postgres -c "DROP DATABASE ours_$round" >/dev/null
  done
  printf 'restore from off the host: archive %.0f MiB, database %.0f MiB (s, fastest of %d)\n' \
    "$(awk -v b="$archive_bytes" 'BEGIN { print b / 1048576 }')" \
    "$(awk -v b="$database_bytes" 'BEGIN { print b / 1048576 }')" "$rounds"
  printf '  %-56s %8s\n' "managed-backup-restore databases --from offsite" "$ours"
  printf '  %-56s %8s\n' "curl --aws-sigv4 to a file, age -d to a file, pg_restore" "$theirs"
  printf '  %-56s %8s  (target <= 1.10)\n' "ratio ours / theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
  printf '  of which, in those runs:\n'
  printf '  %-56s %8s\n' "ours: download, decrypt, checks (until pg_restore starts)" "$ours_stage"
  printf '  %-56s %8s\n' "ours: pg_restore from the staged copy" \
    "$(awk -v a="$ours" -v b="$ours_stage" 'BEGIN { printf "%.3f", a - b }')"
  printf '  %-56s %8s\n' "theirs: curl download to a file" "$theirs_fetch"
  printf '  %-56s %8s\n' "theirs: age -d to a file" \
    "$(awk -v a="$theirs_stage" -v b="$theirs_fetch" 'BEGIN { printf "%.3f", a - b }')"
  printf '  %-56s %8s\n' "theirs: pg_restore from the file" \
    "$(awk -v a="$theirs" -v b="$theirs_stage" 'BEGIN { printf "%.3f", a - b }')"
  bash "$root/scripts/lib.sh" pg_stop "$pg_dir" >/dev/null
  rm -rf "$pg_dir"
  bash "$root/tests/rgw.sh" stop >/dev/null
fi

# -- 2: verify over 1,000 copies -------------------------------------------
if want 2; then
  start_server $((2 << 30))
  mkdir -p "$work/small" "$work/state2"
  names=()
  for i in $(seq 1000); do
    head -c 4096 /dev/urandom >"$work/piece"
    names+=("$(seal "$work/small" "$(printf '%08d-4e5f-4a6b-8c7d-9e0f1a2b3c4d' "$i")" "$at" "$work/piece")")
  done
  make_bucket bench-verify
  push bench-verify "$work/small" "$work/state2"

  # The references' requests, in curl configuration files: 1,000 HEADs of
  # the archive objects; and per copy what the verify sends (a GET of the
  # receipt, a HEAD of each object), each transfer with its own signature.
  # $BASE stands for the endpoint, so that the relay can be put between.
  heads=$work/heads.curl
  same=$work/same.curl
  : >"$heads"
  : >"$same"
  for name in "${names[@]}"; do
    printf 'url = "BASE/bench-verify/bench/databases/%s.age"\n' "$name" >>"$heads"
    for request in "GET .age.json" "HEAD .age" "HEAD .age.json"; do
      [ -s "$same" ] && printf 'next\n' >>"$same"
      printf 'aws-sigv4 = "aws:amz:us-east-1:s3"\nuser = "%s:%s"\nheader = "x-amz-content-sha256: %s"\n' \
        "$access_key" "$secret_key" "$empty_sha" >>"$same"
      [ "${request% *}" = HEAD ] && printf 'head\n' >>"$same"
      printf 'output = "/dev/null"\nurl = "BASE/bench-verify/bench/databases/%s%s"\n' \
        "$name" "${request#* }" >>"$same"
    done
  done
  chmod 600 "$heads" "$same"
  # run WHAT BASE: one run of WHAT against BASE.
  run() {
    local what=$1 base=$2
    case "$what" in
      verify)
        remote_env bench-verify "$base"
        env "${remote[@]}" "$offsite_bin" verify >/dev/null
        ;;
      heads)
        sed "s|BASE|$base|" "$heads" | curl -sf -I "${sigv4[@]}" -K - >/dev/null
        ;;
      same)
        sed "s|BASE|$base|" "$same" | curl -sf -K - >/dev/null
        ;;
      loop)
        local name
        for name in "${names[@]}"; do
          curl -sf -I "${sigv4[@]}" "$base/bench-verify/bench/databases/$name.age" >/dev/null
        done
        ;;
    esac
  }
  declare -A seconds bytes
  for what in verify heads same loop; do
    for _ in 1 2 3; do
      start=$(now)
      run "$what" "$endpoint"
      seconds[$what]=$(least "$(since "$start")" "${seconds[$what]:-}")
    done
  done

  # A TCP relay on 127.0.0.1:57490 to the server that counts the bytes
  # each way and writes them ("from_server to_server connections") when
  # it is told to stop.
  cat >"$work/relay.py" <<'EOF'
import asyncio, signal, sys
counts = [0, 0, 0]
async def pipe(reader, writer, slot):
    try:
        while data := await reader.read(65536):
            counts[slot] += len(data)
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()
async def serve(client_reader, client_writer):
    counts[2] += 1
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", 57480)
    await asyncio.gather(pipe(server_reader, client_writer, 0), pipe(client_reader, server_writer, 1))
async def main():
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    server = await asyncio.start_server(serve, "127.0.0.1", 57490)
    open(sys.argv[1] + ".ready", "w").close()
    await stop.wait()
    with open(sys.argv[1], "w") as out:
        out.write("%d %d %d\n" % tuple(counts))
asyncio.run(main())
EOF
  for what in verify heads same loop; do
    rm -f "$work/counts" "$work/counts.ready"
    python3 "$work/relay.py" "$work/counts" &
    proxy_pid=$!
    for _ in $(seq 100); do [ -e "$work/counts.ready" ] && break; sleep 0.05; done
    run "$what" http://127.0.0.1:57490
    kill -TERM "$proxy_pid"
    wait "$proxy_pid"
    proxy_pid=
    read -r from_server to_server connections <"$work/counts"
    bytes[$what]="$from_server $to_server $connections"
  done

  row() {  # LABEL WHAT UNITS: a row of seconds and bytes per unit
    local from to conns
    read -r from to conns <<<"${bytes[$2]}"
    printf '  %-48s %8.2f %8.3f %9.0f %9.0f %6d\n' "$1" "${seconds[$2]}" \
      "$(awk -v s="${seconds[$2]}" -v n="$3" 'BEGIN { print s * 1000 / n }')" \
      "$(awk -v b="$from" -v n="$3" 'BEGIN { print b / n }')" "$(awk -v b="$to" -v n="$3" 'BEGIN { print b / n }')" \
      "$conns"
  }
  printf 'verify without --deep over 1,000 copies of 4 KiB archives (bytes per copy or per request,\n'
  printf 'counted by a TCP relay in runs of their own; time: fastest of three runs without the relay)\n'
  printf '  %-48s %8s %8s %9s %9s %6s\n' "" "total s" "ms each" "B in" "B out" "conns"
  row "managed-backup-offsite verify, per copy" verify 1000
  row "one curl, 1,000 HEADs of the archives, per HEAD" heads 1000
  row "one curl, the verify's 3,000 requests, per copy" same 1000
  row "1,000 curl processes, one HEAD each, per HEAD" loop 1000
  printf '  %-48s %8.2f\n' "ratio verify / one curl's 1,000 HEADs (time)" \
    "$(awk -v a="${seconds[verify]}" -v b="${seconds[heads]}" 'BEGIN { print a / b }')"
  bash "$root/tests/rgw.sh" stop >/dev/null
fi
