#!/usr/bin/env bash
# Times both tools against `cat IN > OUT` on the same large inputs, in one run, and prints
# medians, spread, ratios to cat and peak resident memory. The inputs are built
# deterministically from the committed fixtures:
#   clean    AC-3, the 192 kbit/s stereo stream repeated: nothing to repair
#   mixed    AC-3, 128 and 192 kbit/s frames in turn (half the frames grown), one byte hit in
#            about one frame in a thousand (replaced by silence)
#   zeros    SCAN MiB of zero bytes, and
#   random   SCAN MiB of pseudo-random bytes: no frame, the rate of the sync search
#   ts188    MPEG-2 TS, 188-byte packets, nothing to repair             (quorvane ... 188)
#   tsdamaged 1 to 300 stray bytes without 0x47 before one packet in 50 (quorvane ... 188)
#   ts204    204-byte packets: 16 bytes after every packet              (quorvane ... 204)
# Every command of one input runs once per round, cat and the tools taking turns, for ROUNDS
# rounds, in two output modes: fresh (the output removed before the run) and overwrite (the
# output left from the previous run, truncated when it is opened); one input and mode after
# the other. `zaltrin --robust` and `quorvane --robust` are timed too where the executables
# have that option.
#
#   bench/run.sh [BUILD_DIR] [MIB] [ROUNDS] [SCAN_MIB]   defaults: build 1024 5 5120
#   bench/run.sh build 64 3 256                            a quick run
# ZALTRIN_BASELINE=/path/to/an/older/zaltrin adds that executable to the clean and mixed rows,
# so that a change is measured against the code before it in the same run;
# QUORVANE_BASELINE=/path/to/an/older/quorvane does the same for the transport stream rows. ONLY=clean,mixed
# (names of inputs, without their suffix) times only those inputs.
#
# Each output stays until the next run of its command removes it (fresh) or writes over it:
# the pages a removed file frees are reused by the next file written, while pages handed back
# to the host in the meantime have to be faulted in again, which on these virtual machines can
# cost several seconds per GiB and would fall on whichever command runs first.
#
# The CRC kernels have their own micro-benchmark (REPAIR_BENCH=ON): build/bench/crc_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-1024}
rounds=${3:-5}
scan=${4:-5120}
zaltrin=$build/zaltrin/zaltrin
quorvane=$build/quorvane/quorvane
[ -x /usr/bin/time ] || { echo "needs GNU time for the peak memory: apt-get install time" >&2; exit 1; }
for exe in "$zaltrin" "$quorvane"; do
  [ -x "$exe" ] || { echo "build first: $exe not found" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/repair-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$root" "$work" "$zaltrin" "$quorvane" "$mib" "$rounds" "$scan" "${ZALTRIN_BASELINE:-}" "${ONLY:-}" \
  "${QUORVANE_BASELINE:-}" <<'PY'
import os, random, statistics, subprocess, sys, time

root, work, zaltrin, quorvane = sys.argv[1:5]
mib, rounds, scan = (int(a) for a in sys.argv[5:8])
baseline = sys.argv[8]
only = set(n for n in sys.argv[9].split(',') if n)
qbaseline = sys.argv[10]
data = os.path.join(root, 'tests', 'data')

def repeat(block, path, size):
    """block back to back until the file holds at least size bytes."""
    with open(path, 'wb') as f:
        for _ in range(size // len(block) + 1):
            f.write(block)

def build_inputs():
    inputs = {}
    clean = open(os.path.join(data, 'stereo48_192k.ac3'), 'rb').read()
    repeat(clean * ((4 << 20) // len(clean) + 1), f'{work}/clean.ac3', mib << 20)
    mixed = open(os.path.join(data, 'stereo48_128k_192k.ac3'), 'rb').read()
    repeat(mixed * ((4 << 20) // len(mixed) + 1), f'{work}/mixed.ac3', mib << 20)
    # One byte in the body of every thousandth frame (frames average 640 bytes).
    size = os.path.getsize(f'{work}/mixed.ac3')
    with open(f'{work}/mixed.ac3', 'r+b') as f:
        for off in range(4000, size, 1000 * 640):
            f.seek(off)
            f.write(b'\xff')
    with open(f'{work}/zeros.bin', 'wb') as f:
        block = bytes(1 << 20)
        for _ in range(scan):
            f.write(block)
    rng = random.Random(12)
    with open(f'{work}/random.bin', 'wb') as f:
        block = rng.randbytes(64 << 20)  # a 64 MiB pattern repeated: no frame in it either way
        for i in range(0, scan, 64):
            f.write(block[:min(64, scan - i) << 20])
    sample = open(os.path.join(data, 'sample.ts'), 'rb').read()
    packets = [sample[i:i + 188] for i in range(0, len(sample), 188)]
    stray = bytes(b for b in range(256) if b != 0x47)
    for kind in ('ts188', 'tsdamaged', 'ts204'):
        out = bytearray()
        while len(out) < 4 << 20:
            for p in packets:
                if kind == 'tsdamaged' and rng.randrange(50) == 0:
                    out += bytes(rng.choice(stray) for _ in range(rng.randint(1, 300)))
                out += p
                if kind == 'ts204':
                    out += rng.randbytes(16)
        repeat(bytes(out), f'{work}/{kind}.ts', mib << 20)

def has_option(exe, option):
    try:
        text = subprocess.run([exe, '--help'], capture_output=True, text=True, timeout=10).stdout
    except Exception:
        return False
    return option in text

rss_file = f'{work}/rss'
def timed(argv, stdout_path=None, ok=(0,)):
    """Wall-clock seconds and peak resident KiB of one run. The peak comes from GNU time,
    which starts the command from its own small process (a child forked from this
    interpreter would report the interpreter's size). With stdout_path the command's
    standard output goes there through the shell's `>` inside the timed run, so that cat
    pays for creating or truncating its output as the tools do."""
    if stdout_path:
        argv = ['sh', '-c', 'exec "$@" > "$0"', stdout_path] + argv
    t0 = time.perf_counter()
    status = subprocess.call(['/usr/bin/time', '-f', '%M', '-o', rss_file] + argv,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if status not in ok:
        sys.exit(f'failed: {" ".join(argv)}')
    return t, int(open(rss_file).read().split()[-1])

build_inputs()
zr = has_option(zaltrin, '--robust')
qr = has_option(quorvane, '--robust')
rows = []  # (input, mode, name, argv builder, output file or None for the cat redirection)
def add(inp, modes, commands):
    for mode in modes:
        rows.append((inp, mode, commands))
for inp in ('clean', 'mixed'):
    cmds = [('cat', lambda i, o: (['cat', i], o)), ('zaltrin', lambda i, o: ([zaltrin, i, o], None))]
    if baseline:
        cmds.append(('zaltrin baseline', lambda i, o: ([baseline, i, o], None)))
    if zr:
        cmds.append(('zaltrin --robust', lambda i, o: ([zaltrin, '--robust', i, o], None)))
    add(f'{inp}.ac3', ('fresh', 'overwrite'), cmds)
# zaltrin finds no frame in these and refuses them (status 1) once it has searched them whole.
for inp in ('zeros.bin', 'random.bin'):
    add(inp, ('fresh',), [('cat', lambda i, o: (['cat', i], o)), ('zaltrin', lambda i, o: ([zaltrin, i, o], None, (0, 1)))])
for inp, length in (('ts188.ts', '188'), ('tsdamaged.ts', '188'), ('ts204.ts', '204')):
    cmds = [('cat', lambda i, o: (['cat', i], o)),
            ('quorvane', lambda i, o, n=length: ([quorvane, i, o, n], None))]
    if qbaseline:
        cmds.append(('quorvane baseline', lambda i, o, n=length: ([qbaseline, i, o, n], None)))
    if qr:
        cmds.append(('quorvane --robust', lambda i, o, n=length: ([quorvane, '--robust', i, o, n], None)))
    add(inp, ('fresh', 'overwrite'), cmds)

if only:
    rows = [row for row in rows if row[0].split('.')[0] in only]
times = {}
# One input and output mode at a time, all its rounds together, its outputs removed before the
# next: the files of a run (an input and one output per command) then fit in what these
# virtual machines keep cached, while with every input's outputs around the kernel reclaims
# pages in the middle of whichever run needs them.
for inp, mode, cmds in rows:
    src = f'{work}/{inp}'
    for r in range(rounds):
        # Turns rotate each round, so that no command always runs first.
        order = cmds[r % len(cmds):] + cmds[:r % len(cmds)]
        for name, make in order:
            out = f'{work}/out.{name.replace(" ", "")}'
            argv, redirect, *ok = make(src, out)
            if mode == 'fresh' and os.path.exists(out):
                os.remove(out)
            if mode == 'overwrite' and not os.path.exists(out):
                timed(argv, redirect, *ok)  # the output to write over
            os.sync()
            # Into the page cache right before each run: these virtual machines drop cached
            # pages within seconds when the host wants its memory back, even with most of
            # the guest's memory free, and a run that reads from the disk measures the disk.
            subprocess.run(['cat', src], stdout=subprocess.DEVNULL, check=True)
            times.setdefault((inp, mode, name), []).append(timed(argv, redirect, *ok))
    for name, _ in cmds:
        out = f'{work}/out.{name.replace(" ", "")}'
        if os.path.exists(out):
            os.remove(out)
    print(f'{inp} {mode}: {rounds} rounds done', file=sys.stderr)

print(f'{os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), {rounds} rounds, '
      f'AC-3 and TS inputs {mib} MiB, scan inputs {scan} MiB; times in seconds')
print(f'{"input":<14}{"mode":<10}{"command":<19}{"median":>8}{"min":>8}{"max":>8}{"ratio":>7}{"MB/s":>8}{"peak RSS":>10}')
for inp, mode, cmds in rows:
    cat = statistics.median(t for t, _ in times[(inp, mode, 'cat')])
    size = os.path.getsize(f'{work}/{inp}')
    for name, _ in cmds:
        ts = [t for t, _ in times[(inp, mode, name)]]
        rss = max(m for _, m in times[(inp, mode, name)])
        med = statistics.median(ts)
        print(f'{inp:<14}{mode:<10}{name:<19}{med:8.3f}{min(ts):8.3f}{max(ts):8.3f}'
              f'{med / cat:7.2f}{size / med / 1e6:8.0f}{rss / 1024:8.1f} MB')
PY
