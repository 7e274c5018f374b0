#!/usr/bin/env bash
# The cost of a --json report of 100,000 events, against the same run without it and against
# `cat IN > OUT`, measured in one run. zaltrin: 100,000 frames of 96 kbit/s that all lie below
# the peak (one 192 kbit/s frame in front: each is grown, one event each), and 400,000 frames
# of which every fourth is such a frame. quorvane: 100,000 packets each followed by a stray
# byte (one sync error each), and 1,000,000 packets with a stray byte behind every tenth.
# Times are processor times (user and system), every command on one processor; the report
# goes to a file beside the output.
#   bench/json_report_bench.sh [BUILD_DIR]      default: build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
zaltrin=$build/zaltrin/zaltrin
quorvane=$build/quorvane/quorvane
for exe in "$zaltrin" "$quorvane"; do [ -x "$exe" ] || { echo "build first: $exe not found" >&2; exit 1; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/json-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$root/tests/data" "$work" <<'PY'
import sys
data, work = sys.argv[1], sys.argv[2]

def frames(path):
    s, out, at = open(path, 'rb').read(), [], 0
    words = {0x0C: 192, 0x14: 384}  # 96 and 192 kbit/s at 48 kHz
    while at + 5 <= len(s) and s[at:at + 2] == b'\x0b\x77':
        n = 2 * words[s[at + 4] & 0x3E]
        out.append(s[at:at + n])
        at += n
    return out

low, peak = frames(data + '/stereo48_96k.ac3'), frames(data + '/stereo48_192k.ac3')
with open(work + '/events.ac3', 'wb') as f:
    f.write(peak[0])
    for i in range(100000):
        f.write(low[i % len(low)])
with open(work + '/quarter.ac3', 'wb') as f:  # 100,000 frames grown among 400,000
    for i in range(100000):
        for k in range(3):
            f.write(peak[(3 * i + k) % len(peak)])
        f.write(low[i % len(low)])
packet = bytes([0x47]) + bytes((i * 7 + 1) % 0x47 for i in range(187))
with open(work + '/events.ts', 'wb') as f:
    for i in range(100000):
        f.write(packet + b'\x00')
with open(work + '/tenth.ts', 'wb') as f:
    ten = packet * 9 + packet + b'\x00'
    for i in range(100000):
        f.write(ten)
PY

# Processor time (user and system, all threads) of three shell commands, run in turn 21 times
# over: the least of each, and the median over the rounds of the third's cost over the
# second's, as the two of a round run back to back under the same load of the machine (the
# wall clock says more of other sessions' work than of the command).
best_of() {
  python3 - "$@" <<'PY'
import os, statistics, subprocess, sys
rounds = []
for _ in range(21):
    used = []
    for command in sys.argv[1:]:
        child = subprocess.Popen(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)  # the shell's and the command's own
        child.returncode = 0
        used.append(usage.ru_utime + usage.ru_stime)
    rounds.append(used)
best = [min(r[i] for r in rounds) for i in range(3)]
cost = statistics.median(100 * (r[2] - r[1]) / r[1] for r in rounds)
print(' '.join('%.6f' % b for b in best), '%.2f' % cost)
PY
}

measure() {  # measure NAME IN COMMAND-WITHOUT-REPORT (OUT is $work/out, the report $work/report.json)
  local name=$1 in=$2 command=$3 c plain json events report="--json '$work/report.json' --"
  cat "$in" > /dev/null  # into the page cache
  read -r c plain json cost < <(best_of "$pin cat '$in' > '$work/out'" "$command" "${command/ -- / $report }")
  events=$(python3 -c "import json, sys; print(len(json.load(open(sys.argv[1]))['events']))" "$work/report.json")
  printf '%-28s %7d events   run/cat %5.2f   run --json/cat %5.2f   report cost %+5.1f %% of the run (median of rounds %+5.1f %%)\n' \
    "$name" "$events" "$(echo "$plain / $c" | bc -l)" "$(echo "$json / $c" | bc -l)" \
    "$(echo "100 * ($json - $plain) / $plain" | bc -l)" "$cost"
  rm -f "$work/out" "$work/report.json"
}

# Every command on one processor: zaltrin then reads and writes in its own thread, as it does
# on a machine of one processor, and no waiting thread spins processor time away.
cpu=$(( $(nproc) - 1 ))
pin="taskset -c $cpu"
command -v taskset > /dev/null || pin=""

measure zaltrin "$work/events.ac3" "$pin '$zaltrin' -- '$work/events.ac3' '$work/out'"
measure "zaltrin, one frame in four" "$work/quarter.ac3" "$pin '$zaltrin' -- '$work/quarter.ac3' '$work/out'"
measure quorvane "$work/events.ts" "$pin '$quorvane' -- '$work/events.ts' '$work/out' 188"
measure "quorvane, one packet in ten" "$work/tenth.ts" "$pin '$quorvane' -- '$work/tenth.ts' '$work/out' 188"
