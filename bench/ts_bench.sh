#!/usr/bin/env bash
# Times zaltrin on a clean transport stream against `cat IN > OUT` in the same run and prints
# the ratios of the medians. The recording is made with ffmpeg: 60 s of 720x576 MPEG-2 video at
# 6 Mbit/s with AC-3 (stereo 192k, and 5.1 448k for the two-track input), looped by remuxing to
# MIB MiB with continuous timestamps, as a DVB recording of one service carries it (no null
# packets). Nothing in it needs repair: the figure is the cost of the passes. Then the two-track
# input once more with reception damage spread over it (about one audio packet in 3000 lost,
# flagged with transport_error_indicator and garbled, or with bits flipped; seed fixed), whose
# repair reads the stretches around each damaged frame. It also times the plan alone: zaltrin
# with an output in a folder that does not exist reads the whole plan and ends where it would
# open the output. ZALTRIN_BASELINE=/path/to/an/older/zaltrin times that executable too, in the
# same rounds.
#   bench/ts_bench.sh [BUILD_DIR] [MIB] [ROUNDS]      defaults: build 1024 3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-1024}
rounds=${3:-3}
exe=$build/zaltrin/zaltrin
[ -x "$exe" ] || { echo "build first: $exe not found" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ts-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

stereo='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)'
surround='0.4*sin(440*2*PI*t)|0.3*sin(550*2*PI*t)|0.3*sin(330*2*PI*t)|0.2*sin(60*2*PI*t)|0.2*sin(880*2*PI*t)|0.2*sin(990*2*PI*t)'
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=720x576:rate=25:duration=60" \
  -f lavfi -i "aevalsrc=$stereo:s=48000:d=60:c=stereo" \
  -f lavfi -i "aevalsrc=$surround:s=48000:d=60:c=5.1" \
  -c:v mpeg2video -b:v 6M -minrate 6M -maxrate 6M -bufsize 1835k -g 12 \
  -map 0:v -map 1:a -map 2:a -c:a:0 ac3 -b:a:0 192k -c:a:1 ac3 -b:a:1 448k -f mpegts "$work/minute2.ts"
ffmpeg -hide_banner -loglevel error -y -i "$work/minute2.ts" -map 0:v -map 0:a:0 -c copy -f mpegts "$work/minute1.ts"
for tracks in 1 2; do
  seconds=$(( mib * 1048576 * 60 / $(stat -c %s "$work/minute$tracks.ts") ))
  ffmpeg -hide_banner -loglevel error -y -stream_loop -1 -i "$work/minute$tracks.ts" -t "$seconds" -map 0 -c copy \
    -f mpegts "$work/clean$tracks.ts"
done
rm -f "$work"/minute*.ts
python3 - "$work/clean2.ts" "$work/damaged2.ts" <<'PY'
import random, sys
rng = random.Random(3000)
with open(sys.argv[1], 'rb') as f, open(sys.argv[2], 'wb') as out:
    audio = set()
    while True:
        chunk = f.read(188 * 65536)
        if not chunk:
            break
        kept = []
        for at in range(0, len(chunk) - 187, 188):
            p = chunk[at:at + 188]
            pid = (p[1] & 0x1F) << 8 | p[2]
            if p[1] & 0x40 and pid not in audio:
                off = 4 + (1 + p[4] if p[3] & 0x20 else 0)
                if p[off:off + 4] == b'\x00\x00\x01\xbd':
                    audio.add(pid)
            if pid in audio and rng.random() < 1 / 3000:
                kind = rng.randrange(3)
                if kind == 0:
                    continue  # lost
                p = bytearray(p)
                if kind == 1:  # transport_error_indicator, payload garbled
                    p[1] |= 0x80
                    for _ in range(5):
                        p[rng.randrange(8, 188)] = rng.randrange(256)
                else:  # bits flipped
                    for _ in range(3):
                        p[rng.randrange(24, 188)] ^= 1 << rng.randrange(8)
                p = bytes(p)
            kept.append(p)
        out.write(b''.join(kept))
PY

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() {  # wall-clock seconds of a shell command
  local t0 t1
  t0=$(date +%s.%N); sh -c "$1" >/dev/null; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

exes=("$exe")
[ -n "${ZALTRIN_BASELINE:-}" ] && exes+=("$ZALTRIN_BASELINE")
for input in clean1 clean2 damaged2; do
  in=$work/$input.ts
  cat "$in" > /dev/null  # into the page cache
  cats=()
  declare -A plans=() runs=()
  for _ in $(seq "$rounds"); do
    cats+=("$(timed "cat '$in' > '$work/cat.out'")")
    rm -f "$work/cat.out"
    for z in "${exes[@]}"; do
      plans[$z]+="$(timed "'$z' '$in' '$work/missing/z.out' 2>/dev/null || true") "
      runs[$z]+="$(timed "'$z' '$in' '$work/z.out'") "
      if [ "$input" != damaged2 ] && ! cmp -s "$in" "$work/z.out"; then
        echo "the output of $z differs from the clean input" >&2
        exit 1
      fi
      rm -f "$work/z.out"
    done
  done
  c=$(printf '%s\n' "${cats[@]}" | median)
  for z in "${exes[@]}"; do
    p=$(printf '%s\n' ${plans[$z]} | median)
    r=$(printf '%s\n' ${runs[$z]} | median)
    printf '%-8s  %6d MiB   cat %6.3f s   zaltrin %6.3f s   zaltrin/cat %5.2f   plan alone %6.3f s   %s\n' \
      "$input" "$(( $(stat -c %s "$in") / 1048576 ))" "$c" "$r" "$(echo "$r / $c" | bc -l)" "$p" "$z"
  done
done
