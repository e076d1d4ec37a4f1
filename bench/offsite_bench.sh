#!/usr/bin/env bash
# Measures managed-backup-offsite push against the S3 test server
# (tests/rgw.sh, memstore) next to references taken in the same run:
#   1. one 1 GiB archive pushed, next to curl --aws-sigv4 putting the same
#      ciphertext (the object the push wrote) to the same server in one PUT,
#      its SHA-256 and MD5 computed before the clock starts;
#   2. encryption alone, next to openssl speed -evp chacha20-poly1305 at
#      16 KiB blocks, one thread (age_bench);
#   3. the push's own peak memory (the "Anonymous:" of smaps_rollup, sampled,
#      and the peak resident set) for a 4 GiB archive, next to the bound
#      part size x parts in flight + 16 MiB;
#   4. 1,000 small archives in one push, per archive, next to a shell loop
#      doing the same steps with age and curl (encrypt, PUT the object, PUT
#      its metadata, HEAD both).
# Run as root inside a private network and mount namespace, from the
# source tree, after a Release build with benchmarks:
#   unshare --net --mount --pid --fork --mount-proc bash -c \
#     'ip link set lo up; exec bash bench/offsite_bench.sh BUILD_DIR [PARTS]'
# PARTS: the figures to take, e.g. 14 (default 1234).
# Large files go under BENCH_DIR (default /var/tmp; needs about 6 GB free).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: offsite_bench.sh BUILD_DIR}" && pwd)
push_bin=$build/src/offsite/managed-backup-offsite
[ -x "$push_bin" ] || push_bin=$(find "$build" -name managed-backup-offsite -type f -perm -u+x | head -n 1)
[ -x "$push_bin" ] || { echo "offsite_bench: no managed-backup-offsite under $build" >&2; exit 1; }
parts=${2:-1234}
want() { [[ "$parts" == *$1* ]]; }
bench_dir=${BENCH_DIR:-/var/tmp}
work=$(mktemp -d "$bench_dir/offsite-bench.XXXXXX")
trap 'rm -rf "$work"; bash "$root/tests/rgw.sh" stop >/dev/null 2>&1 || true' EXIT

# shellcheck source=bench/s3_bench_lib.sh
. "$root/bench/s3_bench_lib.sh"

# s3 METHOD PATH [FILE]: one signed request with curl's own SigV4 (PUT of
# FILE, or HEAD).
s3() {
  local method=$1 path=$2 file=${3:-} sha=$empty_sha
  local args=(-sf -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access_key:$secret_key")
  if [ -n "$file" ]; then
    sha=$(sha256sum "$file" | cut -d' ' -f1)
    # With its Content-MD5, as the push sends it. (An "Expect:" header to
    # drop curl's own breaks curl's signature.)
    args+=(-H "Content-MD5: $(openssl md5 -binary "$file" | base64)" -T "$file")
  elif [ "$method" = HEAD ]; then
    args+=(-I)
  fi
  curl "${args[@]}" -H "x-amz-content-sha256: $sha" "$endpoint/$path"
}

make_keys
recipient=$(cat "$work/recipients")

# push BUCKET BACKUPS [TEXT...]: one push of BACKUPS to BUCKET.
push_env() {
  echo DRUSVIK_DB_BACKUP_DIR="$2" DRUSVIK_OFFSITE_ENDPOINT=$endpoint \
    DRUSVIK_OFFSITE_BUCKET="$1" DRUSVIK_OFFSITE_PREFIX=bench \
    DRUSVIK_OFFSITE_ACCESS_KEY=$access_key DRUSVIK_OFFSITE_SECRET_KEY=$secret_key \
    DRUSVIK_OFFSITE_RECIPIENTS="$work/recipients" DRUSVIK_OFFSITE_STATE_DIR="$3"
}

id=5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d
at=$(($(date +%s) - 3600))
mb() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1e6 / s }'; }

# -- 1: one 1 GiB archive --------------------------------------------------
if want 1; then
start_server $((8 << 30))
mkdir -p "$work/one" "$work/state1"
head -c $((1 << 30)) /dev/urandom >"$work/big"
name=$(seal "$work/one" "$id" "$at" "$work/big")
make_bucket bench-one
start=$(now)
env $(push_env bench-one "$work/one" "$work/state1") "$push_bin" push >/dev/null
push_s=$(since "$start")
# The same ciphertext, fetched back, put again by curl in one PUT.
curl -sf --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access_key:$secret_key" \
  -H "x-amz-content-sha256: $empty_sha" -o "$work/big.age" "$endpoint/bench-one/bench/databases/$name.age"
cipher_bytes=$(stat -c %s "$work/big.age")
sha=$(sha256sum "$work/big.age" | cut -d' ' -f1)
md5=$(openssl md5 -binary "$work/big.age" | base64)
start=$(now)
curl -sf -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access_key:$secret_key" \
  -H "x-amz-content-sha256: $sha" -H "Content-MD5: $md5" -T "$work/big.age" \
  "$endpoint/bench-one/curl/big.age"
curl_s=$(since "$start")
rm -f "$work/big.age" "$work/one/$name"
printf 'push of one 1 GiB archive (MB/s of ciphertext)\n'
printf '  %-50s %8s\n' "managed-backup-offsite push" "$(mb "$cipher_bytes" "$push_s")"
printf '  %-50s %8s\n' "curl --aws-sigv4, one PUT (digests outside the time)" "$(mb "$cipher_bytes" "$curl_s")"
printf '  %-50s %8s\n' "ratio" "$(awk -v a="$curl_s" -v b="$push_s" 'BEGIN { printf "%.2f", a / b }')"

bash "$root/tests/rgw.sh" stop >/dev/null
fi

# -- 2: encryption alone ---------------------------------------------------
if want 2 && [ -x "$build/bench/age_bench" ]; then "$build/bench/age_bench" 1; fi

# -- 3: memory during a 4 GiB push -----------------------------------------
if want 3; then
start_server $((10 << 30))
mkdir -p "$work/four" "$work/state3"
head -c $((4 << 30)) /dev/urandom >"$work/huge"
name=$(seal "$work/four" "$id" "$at" "$work/huge")
make_bucket bench-four
peak_anon=0
env $(push_env bench-four "$work/four" "$work/state3") /usr/bin/time -f %M -o "$work/rss" \
  "$push_bin" push >/dev/null &
runner=$!
start=$(now)
while kill -0 "$runner" 2>/dev/null; do
  pid=$(pgrep -P "$runner" || true)
  if [ -n "$pid" ]; then
    anon=$(awk '/^Anonymous:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    [ "${anon:-0}" -gt "$peak_anon" ] && peak_anon=$anon
  fi
  sleep 0.05
done
wait "$runner"
four_s=$(since "$start")
printf 'memory during a 4 GiB push (16 MiB parts, 3 in flight), %.0f MB/s\n' \
  "$(mb $((4 << 30)) "$four_s")"
printf '  %-50s %8s\n' "own memory, Anonymous: peak (MiB)" "$((peak_anon / 1024))"
printf '  %-50s %8s\n' "peak resident set (MiB)" "$(($(cat "$work/rss") / 1024))"
printf '  %-50s %8s\n' "bound: 16 MiB x 3 + 16 MiB (MiB)" 64
rm -f "$work/four/$name"
bash "$root/tests/rgw.sh" stop >/dev/null
fi

# -- 4: 1,000 small archives -----------------------------------------------
if want 4; then
start_server $((2 << 30))
mkdir -p "$work/small" "$work/state4" "$work/loop"
for i in $(seq 1000); do
  head -c 4096 /dev/urandom >"$work/piece"
  seal "$work/small" "$(printf '%08d-4e5f-4a6b-8c7d-9e0f1a2b3c4d' "$i")" "$at" "$work/piece" >/dev/null
done
make_bucket bench-small
start=$(now)
env $(push_env bench-small "$work/small" "$work/state4") "$push_bin" push >/dev/null
small_s=$(since "$start")
start=$(now)
for f in "$work"/small/*.dump; do
  base=$(basename "$f")
  age -r "$recipient" -o "$work/loop/$base.age" "$f"
  s3 PUT "bench-small/loop/$base.age" "$work/loop/$base.age"
  s3 HEAD "bench-small/loop/$base.age"
  s3 PUT "bench-small/loop/$base.age.json" "$f.json"
  s3 HEAD "bench-small/loop/$base.age.json"
done
loop_s=$(since "$start")
printf '1,000 small archives of 4 KiB (ms per archive)\n'
printf '  %-50s %8s\n' "managed-backup-offsite push" "$(awk -v s="$small_s" 'BEGIN { printf "%.2f", s }')"
printf '  %-50s %8s\n' "shell loop: age, curl PUT, HEAD, PUT, HEAD" "$(awk -v s="$loop_s" 'BEGIN { printf "%.2f", s }')"
printf '  %-50s %8s\n' "ratio" "$(awk -v a="$small_s" -v b="$loop_s" 'BEGIN { printf "%.2f", a / b }')"
fi
