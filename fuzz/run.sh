#!/usr/bin/env bash
# Builds the fuzz targets with clang into BUILD_DIR (default build-fuzz) and
# runs each for SECONDS (default 60) from a seed corpus: the inventory test
# vectors in tests/data for the reader, a few IDs of every form for the ID
# check and the path-segment encoding. Any finding (a crash, a broken
# property, a sanitizer report, a leak) stops the target, leaves the input
# under BUILD_DIR/findings/ and makes the script fail.
#   fuzz/run.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)"

seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/inventory_reader_fuzzer "$seeds"/ids "$build"/findings
"$build"/make_seed_corpus "$seeds"/inventory_reader_fuzzer 16384
i=0
for id in 3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d '{A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D}' \
          urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2 URN:UUID:7D444840-9DC0-11D1-B245-5FFDCE74FAD2 \
          1f2b8c1e0d4a4e5b9c6d7e8f9a0b1c2d ../../etc/passwd 'pool/two' 'a?b#c' . .. \
          $'x\r\nX-Injected: 1' '%2F%zz'; do
  printf '%s' "$id" > "$seeds/ids/$i"
  i=$((i + 1))
done

failed=0
for target in inventory_reader_fuzzer resource_id_fuzzer path_segment_fuzzer; do
  seed_dir=$seeds/ids
  [ "$target" = inventory_reader_fuzzer ] && seed_dir=$seeds/inventory_reader_fuzzer
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  log=$build/$target.log
  echo "== $target: ${seconds}s"
  if ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$build/$target" -max_total_time="$seconds" -max_len=16384 -timeout=20 \
       -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/findings/$target-" "$corpus" "$seed_dir" >"$log" 2>&1; then
    # The last status line: executions, coverage, features, corpus size.
    grep -E '^#[0-9]+' "$log" | tail -1
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    failed=1
    echo "$target found a fault; see $log and $build/findings/"
    tail -40 "$log"
  fi
done
exit "$failed"
