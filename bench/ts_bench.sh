#!/usr/bin/env bash
# Times zaltrin on a clean transport stream against `cat IN > OUT` in the same run and prints
# the ratios of the medians. The recording is made with ffmpeg: 60 s of 720x576 MPEG-2 video at
# 6 Mbit/s with AC-3 (stereo 192k, and 5.1 448k for the two-track input), looped by remuxing to
# MIB MiB with continuous timestamps, as a DVB recording of one service carries it (no null
# packets). Nothing in it needs repair: the figure is the cost of the passes. Then the two-track
# input once more with reception damage spread over it (about one audio packet in 3000 lost,
# flagged with transport_error_indicator and garbled, or with bits flipped; seed fixed), whose
# repair reads the stretches around each damaged frame. Then the same for a recording with one
# MPEG-1 Layer II track (stereo 192k, ffmpeg's mp2 encoder, DVB's stream_type 0x03), clean and
# damaged alike. It also times the plan alone: zaltrin
# with an output in a folder that does not exist reads the whole plan and ends where it would
# open the output. ZALTRIN_BASELINE=/path/to/an/older/zaltrin times that executable too, in the
# same rounds.
#   bench/ts_bench.sh [BUILD_DIR] [MIB] [ROUNDS]      defaults: build 1024 3
#
# With `shapes` first it times instead the shapes of damage whose cost once grew faster than the
# input: one AC-3 track (stereo48_192k.ac3, one frame a PES) with three packets of another PID
# behind each PES, every audio packet with transport_error_indicator set (`flagged`), every
# PES header packet so (`headers`), every fifth frame failing its check words (`crc5`), every
# PES header packet lost (`lost`), every audio packet scrambled (`scrambled`), and eight tracks
# as crc5 that the tables name only behind the first 17 MiB (`late`); at each size,
# zaltrin's wall time against `cat IN > OUT` and its peak memory, plain, with -q and with --json
# (and ZALTRIN_BASELINE's, plain, where it is set).
#   bench/ts_bench.sh shapes [BUILD_DIR] [MIB...]     defaults: build 256 1024 2048
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = shapes ]; then
  build=${2:-$root/build}
  shift $(( $# >= 2 ? 2 : $# ))
  sizes=${*:-256 1024 2048}
  exe=$build/zaltrin/zaltrin
  [ -x "$exe" ] || { echo "build first: $exe not found" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/ts-shapes.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for mib in $sizes; do
    for shape in flagged headers crc5 lost scrambled late; do
      python3 - "$root/tests/data/stereo48_192k.ac3" "$work/in.ts" "$mib" "$shape" <<'PY'
import sys
src, out, mib, shape = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ac3 = open(src, 'rb').read()
frames = [ac3[i:i + 768] for i in range(0, len(ac3) - 767, 768)]
def crc32(d):
    c = 0xFFFFFFFF
    for b in d:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7 if c & 0x80000000 else c << 1) & 0xFFFFFFFF
    return c
def section(pid, s):
    c = crc32(s)
    p = bytes([0x47, 0x40 | pid >> 8, pid & 255, 0x10, 0]) + s + c.to_bytes(4, 'big')
    return p + b'\xff' * (188 - len(p))
pids = [0x101 + k for k in range(8 if shape == 'late' else 1)]
pmt = bytes([2, 0xB0, 13 + 5 * len(pids), 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0])
pmt += b''.join(bytes([0x81, 0xE0 | pid >> 8, pid & 255, 0xF0, 0]) for pid in pids)
filler = [bytes([0x47, 0x02, 0x00, 0x10 | k]) + b'\xa5' * 184 for k in range(16)]
head = section(0, bytes([0, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0x00])) + section(0x100, pmt)
if shape == 'late':  # the tables only behind the file's first 17 MiB
    head = b''.join(filler[k % 16] for k in range((17 << 20) // 188)) + head
def pes_packets(i, cc, pid=0x101):
    pts, payload = 90000 + 2880 * i, frames[i % len(frames)]
    pes = bytes([0, 0, 1, 0xBD, (len(payload) + 8) >> 8, (len(payload) + 8) & 255, 0x80, 0x80, 5,
                 0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 255, ((pts >> 14) & 255) | 1, (pts >> 7) & 255,
                 ((pts << 1) & 255) | 1]) + payload
    packets = []
    for at in range(0, len(pes), 184):
        take = min(184, len(pes) - at)
        h = bytes([0x47, (0x40 if at == 0 else 0) | pid >> 8, pid & 255, (0x30 if take < 184 else 0x10) | cc])
        cc = (cc + 1) & 15
        if take < 184:
            h += bytes([183 - take]) + (bytes([0]) + b'\xff' * (182 - take) if take < 183 else b'')
        packets.append(bytearray(h + pes[at:at + take]))
    return packets, cc
# The packets of one period (frames repeat every len(frames) PES, the counters every 16): made
# once, then written again with the PTS moved on.
with open(out, 'wb') as f:
    f.write(head)
    total, ccs, vcc, i = len(head), [0] * len(pids), 0, 0
    while total < mib << 20:
        packets = []
        for k, pid in enumerate(pids):
            more, ccs[k] = pes_packets(i, ccs[k], pid)
            packets += more
        for j, p in enumerate(packets):
            if shape == 'flagged' or (shape == 'headers' and j % 5 == 0):
                p[1] |= 0x80
            elif shape in ('crc5', 'late') and j % 5 == 2 and i % 5 == 0:
                p[100] ^= 0x5A
            elif shape == 'scrambled':
                p[3] |= 0x80
            if not (shape == 'lost' and j % 5 == 0):
                f.write(p)
                total += 188
        for _ in range(3):
            f.write(filler[vcc])
            vcc = (vcc + 1) & 15
            total += 188
        i += 1
PY
      cat "$work/in.ts" > /dev/null
      t0=$(date +%s.%N); cat "$work/in.ts" > "$work/cat.out"; t1=$(date +%s.%N); rm -f "$work/cat.out"
      c=$(echo "$t1 - $t0" | bc -l)
      runs=("$exe plain" "$exe -q" "$exe --json")
      [ -n "${ZALTRIN_BASELINE:-}" ] && runs+=("$ZALTRIN_BASELINE plain")
      for run in "${runs[@]}"; do
        z=${run% *}
        mode=${run##* }
        args=()
        [ "$mode" = -q ] && args=(-q)
        [ "$mode" = --json ] && args=(--json "$work/report.json")
        /usr/bin/time -f '%e %M' -o "$work/time" "$z" "${args[@]}" "$work/in.ts" "$work/out.ts" > /dev/null
        read -r secs kb < "$work/time"
        printf '%-9s %5d MiB  %-6s  cat %6.2f s  zaltrin %7.2f s  zaltrin/cat %5.2f  peak %5d MB  %s\n' \
          "$shape" "$mib" "$mode" "$c" "$secs" "$(echo "$secs / $c" | bc -l)" $(( kb / 1024 )) "$z"
        rm -f "$work/out.ts" "$work/report.json"
      done
    done
  done
  exit 0
fi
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
ffmpeg -hide_banner -loglevel error -y -i "$work/minute2.ts" -f lavfi -i "aevalsrc=$stereo:s=48000:d=60:c=stereo" \
  -map 0:v -map 1:a -c:v copy -c:a mp2 -b:a 192k -f mpegts "$work/minutemp2.ts"
for tracks in 1 2 mp2; do
  seconds=$(( mib * 1048576 * 60 / $(stat -c %s "$work/minute$tracks.ts") ))
  ffmpeg -hide_banner -loglevel error -y -stream_loop -1 -i "$work/minute$tracks.ts" -t "$seconds" -map 0 -c copy \
    -f mpegts "$work/clean$tracks.ts"
done
rm -f "$work"/minute*.ts
damage() {  # damage IN OUT
python3 - "$1" "$2" <<'PY'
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
                if p[off:off + 3] == b'\x00\x00\x01' and (p[off + 3] == 0xBD or 0xC0 <= p[off + 3] <= 0xDF):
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
}
damage "$work/clean2.ts" "$work/damaged2.ts"
damage "$work/cleanmp2.ts" "$work/damagedmp2.ts"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() {  # wall-clock seconds of a shell command
  local t0 t1
  t0=$(date +%s.%N); sh -c "$1" >/dev/null; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

exes=("$exe")
[ -n "${ZALTRIN_BASELINE:-}" ] && exes+=("$ZALTRIN_BASELINE")
for input in clean1 clean2 damaged2 cleanmp2 damagedmp2; do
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
      if [ "${input#damaged}" = "$input" ] && ! cmp -s "$in" "$work/z.out"; then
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
