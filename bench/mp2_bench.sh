#!/usr/bin/env bash
# Times zaltrin on an MP2 file against `cat IN > OUT` in one run, and prints the medians, the
# ratios and the peak resident memory. The inputs are made from the committed fixtures: the
# 192 kbit/s joint stereo stream with crc_check repeated (nothing to repair, every crc_check
# computed), and the same with one frame in a thousand hit in its allocation (replaced by
# silence; with --robust by the frame before).
#   bench/mp2_bench.sh [BUILD_DIR] [MIB] [ROUNDS]      defaults: build 256 5
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-256}
rounds=${3:-5}
exe=$build/zaltrin/zaltrin
[ -x "$exe" ] || { echo "build first: $exe not found" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time for the peak memory: apt-get install time" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/mp2-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$root/tests/data/mp2_joint48_192k_crc.mp2" "$work" "$mib" <<'PY'
import sys
src, work, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()
reps = mib * 1048576 // len(data) + 1
with open(work + '/clean.mp2', 'wb') as out:
    for _ in range(reps):
        out.write(data)
frame = 576  # 192 kbit/s at 48 kHz
damaged = bytearray(open(work + '/clean.mp2', 'rb').read())
for at in range(5 * frame + 7, len(damaged), 1000 * frame):
    damaged[at] ^= 0x10  # an allocation bit the crc_check covers
open(work + '/damaged.mp2', 'wb').write(damaged)
PY

run() {  # run CMD: wall-clock seconds and peak KiB of one run, the output removed first
  rm -f "$work/out"
  /usr/bin/time -f '%e %M' -o "$work/time" sh -c "$1" >/dev/null
  cat "$work/time"
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for input in clean damaged; do
  in=$work/$input.mp2
  cat "$in" > /dev/null  # into the page cache
  : > "$work/cat.t"; : > "$work/z.t"; : > "$work/r.t"; : > "$work/mem"
  for _ in $(seq "$rounds"); do
    run "cat '$in' > '$work/out'" | awk '{print $1}' >> "$work/cat.t"
    run "'$exe' -q '$in' '$work/out'" | tee -a "$work/mem" | awk '{print $1}' >> "$work/z.t"
    run "'$exe' -q --robust '$in' '$work/out'" | awk '{print $1}' >> "$work/r.t"
  done
  c=$(median < "$work/cat.t"); z=$(median < "$work/z.t"); r=$(median < "$work/r.t")
  kib=$(awk '{print $2}' "$work/mem" | sort -n | tail -1)
  printf '%-8s %5d MiB  cat %6.3f s  zaltrin %6.3f s (%5.2f x)  --robust %6.3f s (%5.2f x)  peak %6d KiB\n' \
    "$input" "$(( $(stat -c %s "$in") / 1048576 ))" "$c" "$z" "$(echo "$z / $c" | bc -l)" "$r" \
    "$(echo "$r / $c" | bc -l)" "$kib"
done
