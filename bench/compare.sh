#!/usr/bin/env bash
# Runs the zaltrin and quorvane of two builds on the same inputs in the same ways and reports
# every run whose output files, standard output, standard error or exit status differ, so that
# a restructuring can be shown to change nothing a user sees.
#
#   bench/compare.sh OLD_BUILD NEW_BUILD [N_MUTANTS]     N_MUTANTS defaults to 300
#   bench/compare.sh build build                          two runs of one build: nondeterminism
#
# Inputs: every file under tests/data and fuzz/corpus/*/, small versions (8 MiB) of the inputs
# of bench/run.sh and a few more of that size (byte-swapped, E-AC-3 at the end, lost TS
# packets, M2TS), a few files of 0 to 7 bytes, and N_MUTANTS damaged copies of the fixtures
# made from fixed seeds (bit flips, dropped and inserted bytes, truncation, duplicated ranges,
# byte swapping, E-AC-3 spliced in, files of 2 MiB and more damaged near the 64 KiB, 256 KiB
# and 1 MiB block edges).
# Every input goes through both tools in every mode of the STREAM table; the fixtures and the
# large inputs also through the EXTRA table (error paths, closed descriptors, links, limits);
# the ARGS table runs once. Each run gets a directory of its own holding the input as `in`, is
# run from there with the tool found as a bare name on PATH (so that the paths and the program
# name in the messages are the same for both builds), and every file left in the directory
# (output, stdout, stderr, the exit status) is compared between OLD and NEW, with its mode.
#
# Not covered: the progress line, which is drawn only when standard error is a terminal and
# holds speeds and times.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_BUILD NEW_BUILD [N_MUTANTS]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
mutants=${3:-300}
for b in "$old" "$new"; do
  for exe in zaltrin/zaltrin quorvane/quorvane; do
    [ -x "$b/$exe" ] || { echo "build first: $b/$exe not found" >&2; exit 2; }
  done
done
command -v taskset > /dev/null || { echo "needs taskset (util-linux)" >&2; exit 2; }
# The runs' files (some 300 MiB at a time) go to memory where it can: a disk that another job
# fills meanwhile would show up as differences (No space left on device).
tmp=${TMPDIR:-/dev/shm}
[ -d "$tmp" ] && [ -w "$tmp" ] || tmp=/tmp
work=$(mktemp -d "$tmp/repair-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$root" "$work" "$old" "$new" "$mutants" <<'PY'
import concurrent.futures, hashlib, os, random, shutil, stat, subprocess, sys

root, work, old, new = sys.argv[1:5]
n_mutants = int(sys.argv[5])
data = os.path.join(root, 'tests', 'data')
inputs_dir = f'{work}/inputs'
os.makedirs(inputs_dir)
cpus = sorted(os.sched_getaffinity(0))

# Each side's tools as bare names on PATH; `closedpipe` (both sides) runs a command with its
# standard output on a pipe whose reading end is already closed, so that every write to it
# fails the same way in every run.
for side, build in (('old', old), ('new', new)):
    os.makedirs(f'{work}/bin-{side}')
    os.symlink(f'{build}/zaltrin/zaltrin', f'{work}/bin-{side}/zaltrin')
    os.symlink(f'{build}/quorvane/quorvane', f'{work}/bin-{side}/quorvane')
os.makedirs(f'{work}/bin')
with open(f'{work}/bin/closedpipe', 'w') as f:
    f.write('#!/usr/bin/env python3\nimport os, signal, sys\nr, w = os.pipe()\nos.close(r)\n'
            'os.dup2(w, 1)\nsignal.signal(signal.SIGPIPE, signal.SIG_DFL)\nos.execvp(sys.argv[1], sys.argv[1:])\n')
os.chmod(f'{work}/bin/closedpipe', 0o755)

# ---------------------------------------------------------------- inputs
fixed = {}    # name -> path: fixtures and large inputs, which get the EXTRA table too
mutant = {}   # name -> path

def put(table, name, content):
    path = f'{inputs_dir}/{len(fixed) + len(mutant):04d}'
    with open(path, 'wb') as f:
        f.write(content)
    table[name] = path

def read(path):
    with open(path, 'rb') as f:
        return f.read()

for top in (data, *sorted(os.path.join(root, 'fuzz', 'corpus', d) for d in os.listdir(os.path.join(root, 'fuzz', 'corpus')))):
    for dirpath, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            put(fixed, os.path.relpath(path, root), read(path))

for name, content in (('empty', b''), ('byte0b', b'\x0b'), ('byte47', b'\x47'), ('sync', b'\x0b\x77'),
                      ('syncswapped', b'\x77\x0b'), ('sync3', b'\x0b\x77\x00'),
                      ('header5', read(f'{data}/stereo48_192k.ac3')[:5]),
                      ('header7', read(f'{data}/stereo48_192k.ac3')[:7]), ('ts4', b'\x47\x40\x00\x10')):
    put(fixed, f'tiny/{name}', content)

def swab(b):
    """Every pair of bytes exchanged; an odd last byte stays last."""
    s = bytearray(b)
    s[0:len(s) & ~1:2], s[1:len(s) & ~1:2] = b[1:len(b) & ~1:2], b[0:len(b) & ~1:2]
    return bytes(s)

def grow(block, size):
    return (block * (size // len(block) + 1))[:size]

def frame_starts(b):
    starts, i = [], b.find(b'\x0b\x77')
    while i >= 0:
        starts.append(i)
        i = b.find(b'\x0b\x77', i + 1)
    return starts or [0]

# The inputs of bench/run.sh at 8 MiB, and a few more of that kind.
MIB = 1 << 20
size = 8 * MIB
rng = random.Random(12)
clean = read(f'{data}/stereo48_192k.ac3')
mixed = bytearray(grow(read(f'{data}/stereo48_128k_192k.ac3'), size))
for off in range(4000, size, 1000 * 640):
    mixed[off] = 0xFF
mixed = bytes(mixed)
sample = read(f'{data}/sample.ts')
packets = [sample[i:i + 188] for i in range(0, len(sample), 188)]
stray = bytes(b for b in range(256) if b != 0x47)
ts = {}
for kind in ('ts188', 'tsdamaged', 'ts192', 'ts204'):
    out = bytearray()
    while len(out) < size:
        for p in packets:
            if kind == 'tsdamaged' and rng.randrange(50) == 0:
                out += bytes(rng.choice(stray) for _ in range(rng.randint(1, 300)))
            if kind == 'ts192':
                out += rng.randbytes(4)
            out += p
            if kind == 'ts204':
                out += rng.randbytes(16)
    ts[kind] = bytes(out[:size])
lossy = bytearray(grow(read(f'{data}/surround48_448k.ac3'), size))
for off in range(size - 20000, 1000, -37000):  # one lost TS packet's payload every 37000 bytes
    del lossy[off:off + 184]
for name, content in (('clean.ac3', grow(clean, size)), ('mixed.ac3', mixed),
                      ('zeros.bin', bytes(size)), ('random.bin', rng.randbytes(size)),
                      ('ts188.ts', ts['ts188']), ('tsdamaged.ts', ts['tsdamaged']), ('ts204.ts', ts['ts204']),
                      ('ts192.ts', ts['ts192']), ('mixed_swapped.ac3', swab(mixed) + b'\x0b'),
                      ('clean_then_eac3.ac3', grow(clean, size) + read(f'{data}/eac3_stereo.eac3')),
                      ('surround_lost_packets.ac3', bytes(lossy))):
    put(fixed, f'large/{name}', content)

# Mutants: mutant i takes its seed from i alone, and its kind from i modulo the kinds.
ac3_bases = {n: read(p) for n, p in fixed.items()
             if n.startswith('tests/data/') and (n.endswith('.ac3') or n.endswith('.eac3'))}
eac3_bases = {n: b for n, b in ac3_bases.items() if n.endswith('.eac3')}
ts_bases = {'sample.ts': sample, 'sample192.ts': b''.join(bytes(4) + p for p in packets),
            'sample204.ts': b''.join(p + bytes(16) for p in packets)}
all_bases = {**ac3_bases, **ts_bases}

def pick(rng, bases):
    name = rng.choice(sorted(bases))
    return os.path.basename(name), bases[name]

def where(rng, b, edges):
    """A position in b: anywhere, or with edges near a block edge of the readers."""
    if edges and len(b) > 70000:
        edge = rng.choice([e for e in (64 << 10, 256 << 10, 1 << 20, 2 << 20) if e < len(b)] or [len(b) // 2])
        return max(0, min(len(b) - 1, edge + rng.randint(-3000, 3000)))
    return rng.randrange(max(1, len(b)))

def garbage(rng):
    n = rng.choice([1, 2, 3, 7, 184, rng.randint(1, 3000)])
    return rng.choice([lambda: rng.randbytes(n), lambda: bytes(n), lambda: b'\x0b\x77' * (n // 2 + 1),
                       lambda: b'\x47' + rng.randbytes(n), lambda: b'\x0b' * n])()

def flip(rng, b, rate, edges=False):
    s = bytearray(b)
    for _ in range(max(1, round(len(s) * 8 * rate)) if s else 0):
        s[where(rng, s, edges)] ^= 1 << rng.randrange(8)
    return bytes(s)

def drop(rng, b, edges=False):
    p = where(rng, b, edges)
    return b[:p] + b[p + rng.choice([1, 2, 3, 184, 188, 204, rng.randint(1, 4000)]):]

def drop_bytes(rng, b, edges=False):
    for _ in range(rng.randint(1, 6)):
        p = where(rng, b, edges)
        b = b[:p] + b[p + 1:]
    return b

def insert(rng, b, edges=False):
    p = where(rng, b, edges)
    return b[:p] + garbage(rng) + b[p:]

def overwrite(rng, b, edges=False):
    p = where(rng, b, edges)
    g = garbage(rng)
    return b[:p] + g + b[p + len(g):]

def duplicate(rng, b, edges=False):
    p = where(rng, b, edges)
    q = min(len(b), p + rng.randint(1, 5000))
    return b[:q] + b[p:q] + b[q:]

def truncate(rng, b):
    return b[:rng.randrange(max(1, len(b))) | 1]

BASIC = [lambda r, b, e=False: flip(r, b, 1e-4, e), lambda r, b, e=False: flip(r, b, 1e-3, e),
         drop, drop_bytes, insert, overwrite, duplicate]

def chain(rng, b, count, edges=False):
    for _ in range(count):
        b = rng.choice(BASIC)(rng, b, edges)
    return b

def eac3_spliced(rng):
    name, b = pick(rng, {n: v for n, v in ac3_bases.items() if n not in eac3_bases})
    _, e = pick(rng, eac3_bases)
    es = frame_starts(e)
    piece = e[rng.choice(es):] if rng.randrange(2) else e[:rng.choice(es + [len(e)])]
    p = rng.choice(frame_starts(b) + [len(b)])
    out = b[:p] + piece + b[p:]
    return f'eac3-in-{name}', swab(out) if rng.randrange(4) == 0 else out

def large(rng):
    name, b = pick(rng, all_bases)
    return f'large-{name}', chain(rng, grow(b, rng.randint(2 * MIB, 3 * MIB)), rng.randint(2, 6), edges=True)

def concat(rng):
    (n1, a), (n2, b) = pick(rng, all_bases), pick(rng, all_bases)
    return f'concat-{n1}-{n2}', a[:rng.randrange(len(a) + 1)] + b

def on(label, mutation, bases=all_bases):
    def kind(rng):
        name, b = pick(rng, bases)
        return f'{label}-{name}', mutation(rng, b)
    return kind

KINDS = [
    on('flip1e-4', lambda r, b: flip(r, b, 1e-4)),
    on('flip1e-3', lambda r, b: flip(r, b, 1e-3)),
    on('flip1e-2', lambda r, b: flip(r, b, 1e-2)),
    on('drop', drop), on('dropbytes', drop_bytes), on('insert', insert), on('overwrite', overwrite),
    on('truncate', truncate), on('duplicate', duplicate),
    on('swapped', lambda r, b: swab(b[:len(b) & ~1]), ac3_bases),
    on('swapped-odd', lambda r, b: swab(b[:len(b) & ~1]) + r.randbytes(1), ac3_bases),
    on('swapped-damaged', lambda r, b: chain(r, swab(b), r.randint(1, 4)), ac3_bases),
    on('several', lambda r, b: chain(r, b, r.randint(2, 5))),
    eac3_spliced, concat, large,
]

def make_mutant(i):
    label, content = KINDS[i % len(KINDS)](random.Random(f'mutant {i}'))
    return f'mutant/{i:03d}-{label}', content

for i in range(n_mutants):
    put(mutant, *make_mutant(i))

digests = {p: hashlib.sha256(read(p)).hexdigest() for p in (*fixed.values(), *mutant.values())}

# ---------------------------------------------------------------- cases
# A case is a shell command run in the run directory: {run} is the tool with its options (and
# taskset in front), {z} quorvane's packet length; `in` is the input. The statuses of every
# command of the last pipeline are kept as the file `status`.
STREAM = {  # how the input gets in and the output out
    'file': '{run} in out{z}',
    'pipe': '{{ cat in || :; }} | {run} /dev/stdin out{z}',
    'stdin': '{run} /dev/stdin out{z} < in',
    'stdout': '{run} in /dev/stdout{z} > out',
    'outpipe': '{run} in /dev/stdout{z} | cat > out',
}
EXTRA = {  # error paths and odd surroundings, for the fixtures and the large inputs
    'overwrite': 'yes old | head -c 300000 > out; {run} in out{z}',
    'devnull': '{run} in /dev/null{z}',
    'devnull-stdout': '{run} in /dev/null{z} > /dev/null',
    'devfull': '{run} in /dev/full{z}',
    'devfull-stdout': '{run} in /dev/stdout{z} > /dev/full',
    'ulimit': '(ulimit -f 8; exec {run} in out{z})',
    'closed0': '{run} in out{z} <&-',
    'closed1': '{run} in out{z} >&-',
    'closed2': '{run} in out{z} 2>&-',
    'closedpipe-messages': 'closedpipe {run} in out{z}',
    'closedpipe-output': 'closedpipe {run} in /dev/stdout{z}',
    'head1': '{run} in out{z} | head -n 1',
    'pipe997': '{{ dd if=in bs=997 status=none || :; }} | {run} /dev/stdin out{z}',
    'samefile': 'cp in mine; {run} mine mine{z}',
    'hardlink': 'cp in mine; ln mine hard; {run} mine hard{z}',
    'symlink': 'cp in mine; ln -s mine sym; {run} mine sym{z}',
    'stdin-samefile': 'cp in mine; {run} /dev/stdin mine{z} < mine',
    'nodir': '{run} in nodir/out{z}',
    'outdir': 'mkdir d; {run} in d{z}',
}
Z_OPTS = ['', ' --robust']
Q_LENGTHS = [('', ' 188'), ('', ' 192'), ('', ' 204'), (' --robust', ' 188'), (' --robust', ' auto')]
Q_EXTRA_LENGTHS = [('', ' 1'), ('', ' 100'), ('', ' 187'), ('', ' 189'), ('', ' 500'), (' --robust', ' 1'),
                   (' --robust', ' 187'), (' --robust', ' 192'), (' --robust', ' 204'), (' --robust', ' 500')]
# Processors: all, or 1 to 4 of them (the threads of zaltrin's passes change shape at each;
# quorvane reads ahead from 2).
Z_CPUS, Q_CPUS = [None, 1, 2, 3, 4], [None, 1, 2]
ARGS = [  # once each, with sample_damaged.ac3 or sample.ts as `in`
    'zaltrin', 'zaltrin in', 'zaltrin in out extra', 'zaltrin --help', 'zaltrin -h', 'zaltrin --version',
    'zaltrin --version in', 'zaltrin --help in out', 'zaltrin -h in', 'zaltrin --bogus in out', 'zaltrin -x in out',
    'zaltrin -- in out', 'zaltrin --robust', 'zaltrin --robust in', 'zaltrin --robust --robust in out',
    'zaltrin --robust --bogus in out', 'zaltrin --robust in out extra', 'zaltrin missing out',
    'zaltrin --robust missing out', 'zaltrin . out', 'zaltrin --robust . out', 'zaltrin missing nodir/out',
    'zaltrin in ""', 'zaltrin "" out', 'zaltrin --help > /dev/full', 'zaltrin --version > /dev/full',
    '(exec -a ./renamed zaltrin)', '(exec -a "" zaltrin --help)', 'zaltrin in out > /dev/full',
    'quorvane', 'quorvane in', 'quorvane in out', 'quorvane in out 188 extra', 'quorvane --help', 'quorvane -h',
    'quorvane --version', 'quorvane --version in', 'quorvane --help in out 188', 'quorvane --bogus in out 188',
    'quorvane -x in out 188', 'quorvane --robust in out', 'quorvane --robust --robust in out 188',
    'quorvane in out 0', 'quorvane in out 501', 'quorvane in out -1', 'quorvane in out abc', 'quorvane in out 188abc',
    'quorvane in out " 188"', 'quorvane in out +188', 'quorvane in out ""', 'quorvane in out auto',
    'quorvane in out 4294967484', 'quorvane in out 99999999999999999999', 'quorvane --robust in out abc',
    'quorvane --robust in out 0', 'quorvane --robust in out AUTO', 'quorvane --robust in out " auto"',
    'quorvane missing out 188', 'quorvane --robust missing out auto', 'quorvane . out 188',
    'quorvane --robust . out auto', 'quorvane missing nodir/out 188', 'quorvane in "" 188', 'quorvane "" out 188',
    'quorvane --help > /dev/full', 'quorvane in out 188 > /dev/full', '(exec -a ./renamed quorvane)',
]

def taskset(n, i):
    """taskset for n processors (None: all), a different set for each case."""
    if n is None:
        return ''
    first = i % len(cpus)
    return 'taskset -c ' + ','.join(str(cpus[(first + k) % len(cpus)]) for k in range(n)) + ' '

cases = []  # (input name, input path, label, command)
def stream_cases(name, path, table):
    for io, template in table.items():
        for opt in Z_OPTS:
            for n in Z_CPUS:
                run = taskset(n, len(cases)) + 'zaltrin' + opt
                cases.append((name, path, f'zaltrin{opt} {io}' + (f' cpus={n}' if n else ''), template.format(run=run, z='')))
        for opt, length in Q_LENGTHS:
            for n in Q_CPUS:
                run = taskset(n, len(cases)) + 'quorvane' + opt
                cases.append((name, path, f'quorvane{opt}{length} {io}' + (f' cpus={n}' if n else ''),
                              template.format(run=run, z=length)))

for name, path in mutant.items():
    stream_cases(name, path, STREAM)
for name, path in fixed.items():
    stream_cases(name, path, STREAM)
    for io, template in EXTRA.items():
        for opt in Z_OPTS:
            cases.append((name, path, f'zaltrin{opt} {io}', template.format(run='zaltrin' + opt, z='')))
        for opt, length in Q_LENGTHS:
            cases.append((name, path, f'quorvane{opt}{length} {io}', template.format(run='quorvane' + opt, z=length)))
    for opt, length in Q_EXTRA_LENGTHS:
        for io in ('file', 'pipe'):
            cases.append((name, path, f'quorvane{opt}{length} {io}', STREAM[io].format(run='quorvane' + opt, z=length)))
for command in ARGS:
    name = 'tests/data/sample.ts' if 'quorvane' in command else 'tests/data/sample_damaged.ac3'
    cases.append((name, fixed[name], command, command))

# ---------------------------------------------------------------- runs
def run(side, index, path, command):
    d = f'{work}/run/{index}/{side}'
    os.makedirs(d)
    os.link(path, f'{d}/in')
    with open(f'{d}/stdout', 'wb') as o, open(f'{d}/stderr', 'wb') as e:
        subprocess.run(['bash', '-c', f'umask 022; {command}\necho "${{PIPESTATUS[*]}}" > status'], cwd=d,
                       stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                       env={'PATH': f'{work}/bin-{side}:{work}/bin:/usr/bin:/bin', 'LC_ALL': 'C'})
    return d

def listing(d):
    files = {}
    for dirpath, dirs, names in os.walk(d):
        for n in dirs + names:
            p = os.path.join(dirpath, n)
            files[os.path.relpath(p, d)] = p
    return files

def first_difference(rel, a, b):
    if rel == 'status':
        return f'{a.decode().strip()} vs {b.decode().strip()}'
    n = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    if rel in ('stdout', 'stderr'):
        line = a[:n].count(b'\n')
        la, lb = a.split(b'\n') + [b''], b.split(b'\n') + [b'']
        return f'line {line + 1}: {la[line][:100]!r} vs {lb[line][:100]!r}'
    return f'{len(a)} vs {len(b)} bytes, the first difference at byte {n}'

def compare(index):
    name, path, label, command = cases[index]
    a, b = (listing(run(side, index, path, command)) for side in ('old', 'new'))
    found = []
    for rel in sorted(set(a) | set(b)):
        if rel not in a or rel not in b:
            found.append(f'{rel}: only {"old" if rel in a else "new"} has it')
            continue
        sa, sb = os.lstat(a[rel]), os.lstat(b[rel])
        if sa.st_mode != sb.st_mode:
            found.append(f'{rel}: mode {sa.st_mode:o} vs {sb.st_mode:o}')
        elif stat.S_ISLNK(sa.st_mode):
            if os.readlink(a[rel]) != os.readlink(b[rel]):
                found.append(f'{rel}: the link differs')
        elif stat.S_ISREG(sa.st_mode) and (sa.st_dev, sa.st_ino) != (sb.st_dev, sb.st_ino):
            ca, cb = read(a[rel]), read(b[rel])
            if ca != cb:
                found.append(f'{rel} differs: {first_difference(rel, ca, cb)}')
    shutil.rmtree(f'{work}/run/{index}')
    return [f'{name} [{label}] {f}' for f in found]

print(f'compare: {len(fixed)} inputs, {len(mutant)} mutants, {len(cases)} cases, {len(cpus)} processors',
      file=sys.stderr)
order = sorted(range(len(cases)), key=lambda i: -os.path.getsize(cases[i][1]))  # the long runs first
with concurrent.futures.ProcessPoolExecutor(max_workers=len(cpus) + 2) as pool:
    results = list(pool.map(compare, order, chunksize=8))
lines = sorted(line for found in results for line in found)
names = {p: n for n, p in (*fixed.items(), *mutant.items())}
written = [f'{names[p]}: the input itself was written to' for p, h in digests.items()
           if hashlib.sha256(read(p)).hexdigest() != h]
for line in lines + written:
    print(line)
print(f'compare: {len(cases)} cases, {sum(1 for found in results if found) + len(written)} differ')
sys.exit(1 if lines or written else 0)
PY
