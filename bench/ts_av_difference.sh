#!/usr/bin/env bash
# The benefit of the repair in place, on the damaged fixtures of tests/data: for each, the
# difference between audio and video at the end of the file (the audio track's end minus the
# video's, against the same in the undamaged recording, in ms) and the audio frames there out
# of the original's, three ways:
#   in place   zaltrin IN.ts OUT.ts
#   4 steps    each track taken out with ffmpeg, zaltrin --robust on it, muxed back with the video
#   none       the damaged file as it is
# Needs Debian's ffmpeg.   bench/ts_av_difference.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
exe=$build/zaltrin/zaltrin
data=$root/tests/data
work=$(mktemp -d "${TMPDIR:-/tmp}/ts-av.XXXXXX")
trap 'rm -rf "$work"' EXIT

# "end_ms frames" of audio track N (0-based among the audio) and "end_ms" of the video.
ends() {  # ends FILE
  ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 "$1" |
    python3 -c '
import sys, collections
end = collections.defaultdict(float); count = collections.Counter()
for line in sys.stdin:
    f = line.strip().split(",")
    if len(f) < 3 or f[1] == "N/A": continue
    i = int(f[0]); e = float(f[1]) + (float(f[2]) if f[2] != "N/A" else 0)
    end[i] = max(end[i], e); count[i] += 1
print(" ".join(f"{i}:{end[i]*1000:.0f}:{count[i]}" for i in sorted(end)))'
}

# The A/V difference (ms, against the original's) and frames of each audio track: "d/f d/f".
measure() {  # measure FILE ORIGINAL
  python3 - "$(ends "$1")" "$(ends "$2")" <<'PY'
import sys
def parse(s):
    return {int(a): (float(b), int(c)) for a, b, c in (x.split(":") for x in s.split())}
got, orig = parse(sys.argv[1]), parse(sys.argv[2])
video = 0  # ffmpeg maps the video first
cells = []
for i in sorted(orig):
    if i == video: continue
    g = got.get(i, (0.0, 0))
    d = (g[0] - got[video][0]) - (orig[i][0] - orig[video][0])
    cells.append(f"{d:+.0f} ms, {g[1]}/{orig[i][1]}")
print("; ".join(cells))
PY
}

fourSteps() {  # fourSteps IN OUT TRACKS
  local in=$1 out=$2 tracks=$3 maps=(-map 0:v) inputs=() t
  for t in $(seq 0 $((tracks - 1))); do
    ffmpeg -hide_banner -loglevel quiet -y -i "$in" -map "0:a:$t" -c copy -f ac3 "$work/a$t.ac3"
    "$exe" --robust "$work/a$t.ac3" "$work/r$t.ac3" >/dev/null
    inputs+=(-i "$work/r$t.ac3")
    maps+=(-map "$((t + 1)):a")
  done
  ffmpeg -hide_banner -loglevel quiet -y -i "$in" "${inputs[@]}" "${maps[@]}" -c copy -f mpegts "$out"
}

echo "| damage | in place | 4 steps | none |"
echo "|---|---|---|---|"
for f in ts_ac3_atsc_drop1 ts_ac3_atsc_drop5 ts_ac3_atsc_droppesstart ts_ac3_atsc_droppes ts_ac3_atsc_drop20 \
  ts_ac3_atsc_tei ts_ac3_atsc_flip ts_ac3_atsc_dropvideo ts_ac3_two_dvb_null_tei ts_ac3_two_dvb_null_flip \
  ts_ac3_two_dvb_null_droppes ts_ac3_m2ts_tei.m2ts ts_ac3_m2ts_drop1.m2ts; do
  case $f in *.m2ts) in=$data/$f ;; *) in=$data/$f.ts ;; esac
  stem=${f%.m2ts}
  base=${stem%_*}
  [ -f "$data/$base.ts" ] && orig=$data/$base.ts || orig=$data/$base.m2ts
  tracks=1
  case $f in *two*) tracks=2 ;; esac
  "$exe" "$in" "$work/inplace.ts" >/dev/null
  fourSteps "$in" "$work/steps.ts" "$tracks"
  echo "| ${stem#ts_ac3_} | $(measure "$work/inplace.ts" "$orig") | $(measure "$work/steps.ts" "$orig") | $(measure "$in" "$orig") |"
done
