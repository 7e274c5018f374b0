#!/usr/bin/env bash
# Times zaltrin against `cat IN > OUT` on the same large input, in one run, and prints the
# ratio. The input is made from the committed fixtures: a 192 kbit/s stereo stream repeated
# (nothing to repair), and a 128/192 kbit/s stream with one frame in a thousand damaged
# (half of the frames grown, some replaced).
#   bench/zaltrin_bench.sh [BUILD_DIR] [MIB]      defaults: build 1024
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-1024}
exe=$build/zaltrin/zaltrin
[ -x "$exe" ] || { echo "build first: $exe not found" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zaltrin-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

repeat() {  # repeat SRC DEST: SRC back to back until DEST holds MIB MiB
  local src=$1 dest=$2 size reps
  size=$(stat -c %s "$src")
  reps=$(( mib * 1048576 / size + 1 ))
  python3 - "$src" "$dest" "$reps" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
with open(sys.argv[2], 'wb') as out:
    for _ in range(int(sys.argv[3])):
        out.write(data)
PY
}
repeat "$root/tests/data/stereo48_192k.ac3" "$work/clean.ac3"
repeat "$root/tests/data/stereo48_128k_192k.ac3" "$work/mixed.ac3"
python3 - "$work/mixed.ac3" <<'PY'
import sys, os
path = sys.argv[1]
size = os.path.getsize(path)
with open(path, 'r+b') as f:
    for off in range(4000, size, 1000 * 640):
        f.seek(off)
        f.write(b'\xff')
PY

seconds() {  # best of three wall-clock times of a shell command
  local best="" t0 t1 t
  for _ in 1 2 3; do
    t0=$(date +%s.%N); sh -c "$1" >/dev/null; t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

for input in clean mixed; do
  in=$work/$input.ac3
  cat "$in" > /dev/null  # into the page cache
  c=$(seconds "cat '$in' > '$work/cat.out'")
  z=$(seconds "'$exe' '$in' '$work/z.out'")
  printf '%-6s %6d MiB   cat %6.3f s   zaltrin %6.3f s   zaltrin/cat %5.2f\n' \
    "$input" "$(( $(stat -c %s "$in") / 1048576 ))" "$c" "$z" "$(echo "$z / $c" | bc -l)"
  rm -f "$work/cat.out" "$work/z.out"
done
