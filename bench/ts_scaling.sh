#!/usr/bin/env bash
# Does the repair of a transport stream stay linear in time and flat in memory whatever the
# damage? One ffmpeg recording (720x576 MPEG-2 video at 2 Mbit/s and one AC-3 track, stereo
# 192k, as a DVB recording of one service carries it: no null packets), looped by remuxing to
# each size, is damaged in seven shapes, and each is repaired by zaltrin in its three output
# modes (default, -q, --json R.json) against `cat IN > OUT` in the same round:
#   all_tei       every audio packet flagged with transport_error_indicator, payload garbled
#   bad_crc_run   one byte of the payload of every audio packet changed from the first MiB on,
#                 no flag: every frame behind the first MiB fails its check words (with no
#                 intact frame at all the track holds no frame to repair from)
#   tei_headers   transport_error_indicator on every audio packet that starts a PES (payload
#                 intact)
#   lost_headers  every audio packet that starts a PES dropped
#   every5        every 5th audio packet damaged: dropped, flagged and garbled, bits flipped, in
#                 turn
#   late_tracks   eight AC-3 tracks (the same audio mapped eight times) whose PAT and PMT
#                 packets are all removed from the first 16 MiB: the tracks are named late
#   clean         no damage, for reference (the output must equal the input)
# The damage is made by a python pass (stdlib, fixed seeds) that streams the file in chunks of
# packets; the audio PIDs are the AC-3 elementary streams of the PMT. Each run is timed with GNU
# time (wall seconds, peak resident memory) and bounded by `timeout`; one input exists at a
# time (with the clean recordings of the size it comes from). The table gives, per shape, size
# and executable, cat's seconds, and per mode zaltrin's seconds, their ratio to cat's (equal
# to the ratio of the seconds per GiB), the seconds per GiB and the peak RSS in MB (10^6 bytes).
# The judgement at the end, per shape and executable, is PASS where at every size and in every
# mode the time stays within 2 x cat's and the peak RSS at most 64 MB; it is printed, never an
# exit status.
#   bench/ts_scaling.sh [MIB...]                    default: 256 1024 2048
# Environment:
#   ZALTRIN=PATH            the executable (default build/zaltrin/zaltrin)
#   ZALTRIN_BASELINE=PATH   an older executable timed in the same rounds
#   ZALTRIN_MORE="NAME=PATH ..."  further executables timed in the same rounds
#   TIMEOUT=SECONDS         the bound of one run (default 600); a run that hits it reads
#                           "timeout", and the same executable and mode skip the larger sizes
#                           of that shape ("skip")
#   SHAPES="all_tei ..."    the shapes to run (default all seven)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024 2048)
limit=${TIMEOUT:-600}
read -r -a shapes <<< "${SHAPES:-all_tei bad_crc_run tei_headers lost_headers every5 late_tracks clean}"

names=(new) exes=("${ZALTRIN:-$root/build/zaltrin/zaltrin}")
[ -n "${ZALTRIN_BASELINE:-}" ] && { names+=(base); exes+=("$ZALTRIN_BASELINE"); }
for more in ${ZALTRIN_MORE:-}; do
  names+=("${more%%=*}"); exes+=("${more#*=}")
done
for z in "${exes[@]}"; do
  [ -x "$z" ] || { echo "no executable: $z" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "GNU time is needed: apt-get install -y time" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ts-scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT
largest=0
for s in "${sizes[@]}"; do [ "$s" -gt "$largest" ] && largest=$s; done
# Space at the largest size: two clean recordings, one damaged input and one output.
need=$(( largest * 4 + 64 ))
avail=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1024 ))
if [ "$avail" -lt "$need" ]; then
  echo "only $avail MiB free under $work, $need MiB wanted at $largest MiB: sizes that fit only" >&2
  kept=()
  for s in "${sizes[@]}"; do [ $(( s * 4 + 64 )) -le "$avail" ] && kept+=("$s"); done
  [ ${#kept[@]} -gt 0 ] || exit 1
  sizes=("${kept[@]}")
fi

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!exes[@]}"; do
  echo "# ${names[$i]}: ${exes[$i]}"
done

# The recordings, one minute each: one AC-3 track, and the same audio as eight tracks.
stereo='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)'
maps8=() codecs8=()
for t in 0 1 2 3 4 5 6 7; do maps8+=(-map 1:a); codecs8+=("-c:a:$t" ac3 "-b:a:$t" 192k); done
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=720x576:rate=25:duration=60" \
  -f lavfi -i "aevalsrc=$stereo:s=48000:d=60:c=stereo" \
  -c:v mpeg2video -b:v 2M -minrate 2M -maxrate 2M -bufsize 1835k -g 12 \
  -map 0:v "${maps8[@]}" "${codecs8[@]}" -f mpegts "$work/minute8.ts"
ffmpeg -hide_banner -loglevel error -y -i "$work/minute8.ts" -map 0:v -map 0:a:0 -c copy \
  -f mpegts "$work/minute1.ts"

cat > "$work/damage.py" <<'PY'
# damage.py SHAPE IN OUT: writes IN damaged in SHAPE to OUT, a chunk of packets at a time.
import random, sys

shape, src, dst = sys.argv[1:4]
CHUNK = 188 * 32768
MARK = 16 * 1048576  # late_tracks: no PAT or PMT before this offset of the input
LEAD = 1048576  # bad_crc_run: the frames before this offset are left intact

def sections(f):
    """The PMT PID and the AC-3 PIDs, from the first PAT and PMT of the stream."""
    pmt_pid, ac3 = None, None
    read = 0
    while ac3 is None and read < 64 * 1048576:
        chunk = f.read(CHUNK)
        if not chunk:
            break
        read += len(chunk)
        for at in range(0, len(chunk) - 187, 188):
            p = chunk[at:at + 188]
            pid = (p[1] & 0x1F) << 8 | p[2]
            if not p[1] & 0x40 or pid not in (0, pmt_pid):
                continue
            off = 4 + (1 + p[4] if p[3] & 0x20 else 0)
            off += 1 + p[off]  # pointer_field
            sec = p[off:]
            length = (sec[1] & 0x0F) << 8 | sec[2]
            body = sec[8:3 + length - 4]
            if pid == 0 and sec[0] == 0x00:
                for i in range(0, len(body), 4):
                    if body[i] << 8 | body[i + 1]:  # not the network PID
                        pmt_pid = (body[i + 2] & 0x1F) << 8 | body[i + 3]
                        break
            elif pid == pmt_pid and sec[0] == 0x02:
                ac3 = []
                i = 4 + ((body[2] & 0x0F) << 8 | body[3])
                while i + 5 <= len(body):
                    stype = body[i]
                    es_pid = (body[i + 1] & 0x1F) << 8 | body[i + 2]
                    es_len = (body[i + 3] & 0x0F) << 8 | body[i + 4]
                    desc = body[i + 5:i + 5 + es_len]
                    tags, j = [], 0
                    while j + 2 <= len(desc):
                        tags.append(desc[j])
                        j += 2 + desc[j + 1]
                    if stype == 0x81 or (stype == 0x06 and 0x6A in tags):
                        ac3.append(es_pid)
                    i += 5 + es_len
                break
    if not ac3:
        sys.exit('no AC-3 track found in the PMT of ' + src)
    return pmt_pid, set(ac3)

def payload(p):
    """Offset of the payload's first byte (188 where there is none), and of the first byte
    behind the PES header where the packet starts a PES."""
    afc = p[3] >> 4 & 3
    off = 4 + (1 + p[4] if afc & 2 else 0)
    if not afc & 1 or off >= 188:
        return 188, 188
    body = off
    if p[1] & 0x40 and off + 9 <= 188:
        body = min(188, off + 9 + p[off + 8])
    return off, body

def garble(p, rng, start, count):
    for _ in range(count):
        p[rng.randrange(start, 188)] = rng.randrange(256)

with open(src, 'rb') as f:
    pmt_pid, audio = sections(f)
    f.seek(0)
    rng = random.Random(188)
    seen = dict.fromkeys(audio, 0)
    at_input = 0
    with open(dst, 'wb') as out:
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            if shape == 'late_tracks' and at_input >= MARK:
                out.write(chunk)
                at_input += len(chunk)
                continue
            buf = bytearray(chunk)
            keep = []  # packets dropped break the chunk into kept spans
            span = 0
            for at in range(0, len(buf) - 187, 188):
                if buf[at] != 0x47:
                    sys.exit('lost packet alignment at %d' % (at_input + at))
                pid = (buf[at + 1] & 0x1F) << 8 | buf[at + 2]
                drop = False
                if shape == 'late_tracks':
                    drop = pid in (0, pmt_pid) and at_input + at < MARK
                elif pid in audio:
                    start = buf[at + 1] & 0x40
                    n = seen[pid]
                    seen[pid] = n + 1
                    if shape == 'all_tei':
                        p = buf[at:at + 188]
                        p[1] |= 0x80
                        off, _ = payload(p)
                        if off < 188:
                            garble(p, rng, off, 5)
                        buf[at:at + 188] = p
                    elif shape == 'bad_crc_run' and at_input + at >= LEAD:
                        _, body = payload(buf[at:at + 188])
                        if body < 188:
                            buf[at + rng.randrange(body, 188)] ^= 1 << rng.randrange(8)
                    elif shape == 'tei_headers':
                        if start:
                            buf[at + 1] |= 0x80
                    elif shape == 'lost_headers':
                        drop = bool(start)
                    elif shape == 'every5' and n % 5 == 4:
                        kind = n // 5 % 3
                        if kind == 0:
                            drop = True
                        else:
                            p = buf[at:at + 188]
                            off, body = payload(p)
                            if kind == 1:  # transport_error_indicator, payload garbled
                                p[1] |= 0x80
                                if off < 188:
                                    garble(p, rng, off, 5)
                            elif body < 188:  # bits flipped
                                for _ in range(3):
                                    p[rng.randrange(body, 188)] ^= 1 << rng.randrange(8)
                            buf[at:at + 188] = p
                if drop:
                    keep.append((span, at))
                    span = at + 188
            keep.append((span, len(buf)))
            view = memoryview(buf)
            for a, b in keep:
                if b > a:
                    out.write(view[a:b])
            at_input += len(chunk)
PY

# One run: label, command...; appends "label seconds kib status" to the results of this round.
run() {
  local label=$1 t0 t1 rc=0
  shift
  rm -f "$work/out.ts" "$work/R.json"
  cat "$in" > /dev/null  # the input into the page cache
  t0=$(date +%s.%N)
  /usr/bin/time -f '%e %M' -o "$work/time.txt" timeout -k 10 "$limit" "$@" >/dev/null 2>&1 || rc=$?
  t1=$(date +%s.%N)
  local status=ok
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then status=timeout
  elif [ "$rc" != 0 ]; then status=exit$rc
  fi
  printf '%s %s %s %s\n' "$label" "$(echo "$t1 - $t0" | bc -l)" \
    "$(tail -n 1 "$work/time.txt" | awk '{ print $2 }')" "$status"
}

modes=(default quiet json)
declare -A skipped=()
results=$work/results.txt
: > "$results"
for mib in "${sizes[@]}"; do
  for tracks in 1 8; do
    seconds=$(( mib * 1048576 * 60 / $(stat -c %s "$work/minute$tracks.ts") ))
    ffmpeg -hide_banner -loglevel error -y -stream_loop -1 -i "$work/minute$tracks.ts" -t "$seconds" \
      -map 0 -c copy -f mpegts "$work/clean$tracks.ts"
  done
  for shape in "${shapes[@]}"; do
    in=$work/in.ts
    case $shape in
      clean) ln -f "$work/clean1.ts" "$in" ;;
      late_tracks) python3 "$work/damage.py" "$shape" "$work/clean8.ts" "$in" ;;
      *) python3 "$work/damage.py" "$shape" "$work/clean1.ts" "$in" ;;
    esac
    size=$(stat -c %s "$in")
    {
      printf 'shape %s %s %s\n' "$shape" "$mib" "$size"
      # shellcheck disable=SC2016  # the arguments are sh's own
      run cat sh -c 'cat "$1" > "$2"' _ "$in" "$work/out.ts"
      for i in "${!exes[@]}"; do
        z=${exes[$i]}
        for mode in "${modes[@]}"; do
          key="$shape ${names[$i]} $mode"
          if [ -n "${skipped[$key]:-}" ]; then
            printf '%s 0 0 skip\n' "${names[$i]}:$mode"
            continue
          fi
          case $mode in
            default) line=$(run "${names[$i]}:$mode" "$z" "$in" "$work/out.ts") ;;
            quiet) line=$(run "${names[$i]}:$mode" "$z" -q "$in" "$work/out.ts") ;;
            json) line=$(run "${names[$i]}:$mode" "$z" --json "$work/R.json" "$in" "$work/out.ts") ;;
          esac
          case $line in *" timeout") skipped[$key]=1 ;; esac
          if [ "$mode" = default ] && { [ "$shape" = clean ] || [ "$shape" = late_tracks ]; } &&
             [ "${line##* }" = ok ] && ! cmp -s "$in" "$work/out.ts"; then
            line="${line% ok} differs"
          fi
          echo "$line"
        done
      done
    } >> "$results"
    rm -f "$in" "$work/out.ts" "$work/R.json"
  done
  rm -f "$work/clean1.ts" "$work/clean8.ts"
done

python3 - "$results" "${names[@]}" <<'PY'
import sys
rows, names = [], sys.argv[2:]
with open(sys.argv[1]) as f:
    for line in f:
        w = line.split()
        if w[0] == 'shape':
            cur = {'shape': w[1], 'mib': int(w[2]), 'bytes': int(w[3]), 'runs': {}}
            rows.append(cur)
        else:
            cur['runs'][w[0]] = (float(w[1]), int(w[2] or 0), w[3])
modes = [('default', 'default'), ('quiet', '-q'), ('json', '--json')]
print('| shape | MiB | exe | cat s | cat s/GiB | '
      + ' | '.join('%s s | x cat | s/GiB | MB' % m for _, m in modes) + ' |')
print('|' + '---|' * (5 + 4 * len(modes)))
verdict = {}
for r in rows:
    gib = r['bytes'] / 2**30
    cs, _, cst = r['runs']['cat']
    for name in names:
        cells = [r['shape'], str(r['mib']), name, '%.3f' % cs, '%.3f' % (cs / gib)]
        for mode, _ in modes:
            s, kib, st = r['runs']['%s:%s' % (name, mode)]
            v = verdict.setdefault((r['shape'], name, mode), [])
            if st in ('timeout', 'skip') or st.startswith('exit'):
                cells += [st if not st.startswith('exit') else 'exit ' + st[4:], '', '', '']
                v.append((r['mib'], None, None, st))
                continue
            mb = kib * 1024 / 1e6
            cells += ['%.3f' % s + (' (differs)' if st == 'differs' else ''),
                      '%.2f' % (s / cs), '%.3f' % (s / gib), '%.1f' % mb]
            v.append((r['mib'], s / cs, mb, st))
        print('| ' + ' | '.join(cells) + ' |')
print()
print('judgement (per mode, size after size: the ratio to cat, the peak RSS):')
shapes = []
for r in rows:
    if r['shape'] not in shapes:
        shapes.append(r['shape'])
for shape in shapes:
    for name in names:
        why, detail = [], []
        for mode, flag in modes:
            v = verdict[(shape, name, mode)]
            bad = [m for m, ratio, mb, st in v if ratio is None or ratio > 2]
            fat = [m for m, ratio, mb, st in v if mb is not None and mb > 64]
            if bad:
                why.append('%s over 2 x cat at %s MiB' % (flag, ', '.join(map(str, bad))))
            if fat:
                why.append('%s over 64 MB at %s MiB' % (flag, ', '.join(map(str, fat))))
            if any(st == 'differs' for *_, st in v):
                why.append('%s output differs from the input' % flag)
            ratios = ['%.2f' % ratio if ratio is not None else st for m, ratio, mb, st in v]
            mbs = ['%.0f' % mb if mb is not None else '-' for m, ratio, mb, st in v]
            detail.append('%s %s x cat, %s MB' % (flag, '/'.join(ratios), '/'.join(mbs)))
        print('%-12s %-8s %s  %s%s' % (shape, name, 'FAIL' if why else 'PASS', '; '.join(detail),
                                       ' -- ' + '; '.join(why) if why else ''))
PY
