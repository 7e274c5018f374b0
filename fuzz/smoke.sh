#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 60) over a copy of its committed seeds, all
# at once, one process each. Any crash, sanitizer report, leak, timeout or property
# failure fails the run; the failing input is kept in OUT_DIR (default build-dir/fuzz-smoke).
# Usage: fuzz/smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
out=${OUT_DIR:-$build/fuzz-smoke}
rm -rf "$out"
mkdir -p "$out"

# target corpus dictionary max_len
targets=(
  "zaltrin_fuzz zaltrin zaltrin.dict 8192"
  "zaltrin_robust_fuzz zaltrin zaltrin.dict 8192"
  "zaltrin_every_shape_fuzz zaltrin_every_shape zaltrin.dict 8192"
  "zaltrin_ts_fuzz zaltrin_ts zaltrin_ts.dict 32768"
  "zaltrin_mp2_fuzz zaltrin_mp2 zaltrin_mp2.dict 16384"
  "quorvane_fuzz quorvane quorvane.dict 4096"
  "quorvane_robust_fuzz quorvane quorvane.dict 4096"
  "quorvane_large_fuzz quorvane_large quorvane.dict 4096"
  "quorvane_length_fuzz quorvane_length quorvane.dict 8192"
)
pids=()
for t in "${targets[@]}"; do
  read -r name corpus dict maxlen <<<"$t"
  mkdir -p "$out/$name/corpus"
  cp "$fuzz_dir/corpus/$corpus"/* "$out/$name/corpus/"
  (cd "$out/$name" && exec "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$maxlen" \
    -dict="$fuzz_dir/$dict" -timeout=10 -print_final_stats=1 corpus >log 2>&1) &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  read -r name _ <<<"${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "$name: $(grep -E '^#[0-9]+.*DONE' "$out/$name/log" | tail -1)"
  else
    status=1
    echo "$name FAILED:"
    tail -40 "$out/$name/log"
    ls "$out/$name"/crash-* "$out/$name"/leak-* "$out/$name"/timeout-* 2>/dev/null || true
  fi
done
exit $status
