#!/usr/bin/env bash
# Times quorvane, in its default mode and with --robust, against `cat IN > OUT` on the
# same large input, in one run, and prints the ratios. The inputs are made from the committed transport stream fixture, repeated:
#   clean    188-byte packets, nothing to repair                      (run with 188)
#   damaged  1 to 300 stray bytes without 0x47 before one packet in 50 (run with 188)
#   wide     204-byte packets: 16 bytes after every packet             (run with 204)
#   bench/quorvane_bench.sh [BUILD_DIR] [MIB]      defaults: build 1024
#   REPEAT=N (default 5): best of N, for a busy machine
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-1024}
exe=$build/quorvane/quorvane
[ -x "$exe" ] || { echo "build first: $exe not found" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$root/tests/data/sample.ts" "$work" "$mib" <<'PY'
import random, sys
sample, work, mib = open(sys.argv[1], 'rb').read(), sys.argv[2], int(sys.argv[3])
packets = [sample[i:i + 188] for i in range(0, len(sample), 188)]
rng = random.Random(1)
stray = bytes(b for b in range(256) if b != 0x47)
def chunk(kind):
    out = bytearray()
    while len(out) < 4 << 20:
        for n, p in enumerate(packets):
            if kind == 'damaged' and rng.randrange(50) == 0:
                out += bytes(rng.choice(stray) for _ in range(rng.randint(1, 300)))
            out += p
            if kind == 'wide':
                out += bytes(rng.randrange(256) for _ in range(16))
    return bytes(out)
for kind in ('clean', 'damaged', 'wide'):
    block = chunk(kind)
    with open(f'{work}/{kind}.ts', 'wb') as f:
        for _ in range(mib * 1048576 // len(block) + 1):
            f.write(block)
PY

seconds() {  # wall-clock seconds of a shell command, its output file removed and synced first,
  # its input read into the page cache right before (these machines drop cached pages within
  # seconds when the host wants its memory back)
  rm -f "$2"; sync; cat "$3" > /dev/null
  local t0 t1
  t0=$(date +%s.%N); sh -c "$1" >/dev/null; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

# Each timing is the best of $REPEAT, cat and quorvane (default, then --robust) taking turns,
# so that a slow moment of the machine (page cache writeback, a neighbour's job) does not
# fall on one side only.
for input in clean:188 damaged:188 wide:204; do
  name=${input%:*} length=${input#*:}
  in=$work/$name.ts
  c="" q="" r=""
  for _ in $(seq "${REPEAT:-5}"); do
    c=$(min "$c" "$(seconds "cat '$in' > '$work/cat.out'" "$work/cat.out" "$in")")
    q=$(min "$q" "$(seconds "'$exe' '$in' '$work/q.out' $length" "$work/q.out" "$in")")
    r=$(min "$r" "$(seconds "'$exe' --robust '$in' '$work/q.out' $length" "$work/q.out" "$in")")
  done
  printf '%-8s %6d MiB   cat %6.3f s   quorvane %6.3f s   --robust %6.3f s   quorvane/cat %5.2f   robust/cat %5.2f   robust/quorvane %5.2f\n' \
    "$name" "$(( $(stat -c %s "$in") / 1048576 ))" "$c" "$q" "$r" "$(echo "$q / $c" | bc -l)" \
    "$(echo "$r / $c" | bc -l)" "$(echo "$r / $q" | bc -l)"
  rm -f "$work/cat.out" "$work/q.out"
done
