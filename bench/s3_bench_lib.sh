# shellcheck shell=bash
# Sourced by the benchmarks of the copies off the host: the S3 test server
# (tests/rgw.sh, memstore) and its one user, the clock, a bucket with Object
# Lock, and archives sealed as the job seals them. Expects $root (the source
# tree) and $work (a scratch directory) to be set.

endpoint=http://127.0.0.1:57480
access_key=MBTESTS3ACCESSKEY001
secret_key=mb-test-s3-secret-key-do-not-print-0001
empty_sha=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
# curl's own SigV4 for a request without a body.
sigv4=(--aws-sigv4 "aws:amz:us-east-1:s3" --user "$access_key:$secret_key"
  -H "x-amz-content-sha256: $empty_sha")

now() { date +%s.%N; }
since() { awk -v s="$1" -v n="$(now)" 'BEGIN { printf "%.3f", n - s }'; }

# make_bucket BUCKET: a bucket with Object Lock.
make_bucket() {
  curl -sf -o /dev/null "${sigv4[@]}" -H "x-amz-bucket-object-lock-enabled: true" \
    -X PUT "$endpoint/$1"
}

# start_server BYTES: the S3 test server with a memstore of BYTES.
start_server() {
  RGW_MEMSTORE_BYTES=$1 bash "$root/tests/rgw.sh" start >/dev/null
}

# make_keys: an age identity ($work/identity, 0600) and its recipients file
# ($work/recipients).
make_keys() {
  age-keygen -o "$work/identity" 2>/dev/null
  chmod 600 "$work/identity"
  age-keygen -y "$work/identity" >"$work/recipients"
}

# seal DIR ID SECONDS FILE: moves FILE into DIR as the archive of ID made
# at SECONDS, with its sidecar.
seal() {
  local dir=$1 id=$2 at=$3 file=$4
  local stamp created name bytes sha
  stamp=$(date -u -d "@$at" +%Y%m%d-%H%M%S).000000000
  created=$(date -u -d "@$at" +%Y-%m-%dT%H:%M:%SZ)
  name=$id-$stamp.dump
  bytes=$(stat -c %s "$file")
  sha=$(sha256sum "$file" | cut -d' ' -f1)
  mv "$file" "$dir/$name"
  printf '{"archive":"%s","bytes":%s,"created_at":"%s","resource_id":"%s","sha256":"%s"}' \
    "$name" "$bytes" "$created" "$id" "$sha" >"$dir/$name.json"
  chmod 600 "$dir/$name" "$dir/$name.json"
  echo "$name"
}
