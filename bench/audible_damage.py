#!/usr/bin/env python3
"""What a listener hears after a repair: damaged AC-3 recordings, repaired, decoded, compared.

    bench/audible_damage.py [--zaltrin PATH] [--try LABEL[@PATH]=ARGS ...] [--seconds S]
                            [--models M,...] [--recordings R,...] [--jobs N] [--per-recording]
                            [--markdown] [--keep DIR]
    bench/audible_damage.py --compare ORIGINAL.ac3 OUTPUT.ac3

Recordings: synthetic music-like audio (and speech from flite, or a formant-like synthetic
voice where flite is missing), encoded to AC-3 with ffmpeg at fixed layouts and rates. Each
damage model (fixed seeds) damages each recording; each try repairs the damaged file with
zaltrin (ARGS are its options; the label `asis` with no ARGS keeps the damaged file as it is),
ffmpeg decodes the result, and the decode is compared, aligned, with the decode of the
undamaged file. Per try and damage model it prints:

  lsd     mean log-spectral distance per 1536-sample block, in dB (lower is better)
  >6dB    blocks whose log-spectral distance is above 6 dB
  drop    dropouts: blocks more than 20 dB quieter than the original block (of an original
          block above -50 dBFS), and original blocks that no output block stands for
  clicks  blocks holding a jump between two samples that the original makes nowhere (above
          1/4 of full scale and 5/4 of the original's largest jump) and not there (its jump
          there is below half of that)
  kept    frames of the original found byte for byte in the output, of all original frames
  drift   output frames less original frames, and the largest drift the alignment followed
  strict  repaired outputs: decoded without error by ffmpeg -err_detect crccheck and by
          GStreamer's a52dec with max-errors=0 (n/a for asis)

Described, with the figures measured with it, in bench/README.md.
"""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import wave
import zlib

try:
    import numpy as np
except ImportError:  # a Python of its own on PATH (pyenv, a venv) may lack Debian's numpy
    if os.path.exists('/usr/bin/python3') and os.path.realpath(sys.executable) != os.path.realpath('/usr/bin/python3'):
        os.execv('/usr/bin/python3', ['/usr/bin/python3'] + sys.argv)
    sys.exit('needs numpy: apt-get install python3-numpy')

BLOCK = 1536  # samples of one AC-3 frame per channel

# name: (channels, sample rate, bit rate, source)
RECORDINGS = {
    'music-2.0-48k-192k': (2, 48000, '192k', 'music'),
    'music-5.1-48k-448k': (6, 48000, '448k', 'music'),
    'music-2.0-44k-192k': (2, 44100, '192k', 'music'),
    'speech-2.0-48k-192k': (2, 48000, '192k', 'speech'),
}

MODELS = ['loss0.1%', 'loss1%', 'loss5%', 'bursts', 'ber1e-6', 'ber1e-5', 'ber1e-4', 'bytes+trunc']

DEFAULT_TRIES = ['asis=', 'silence=--robust --conceal=silence', 'repeat=--robust --conceal=repeat']

SPEECH_TEXT = ('The quick brown fox jumps over the lazy dog. Broadcast recordings lose packets and bits, '
               'and a repair should keep what is still there. Seven silver swans swam silently seaward. '
               'Peter Piper picked a peck of pickled peppers, and the evening news begins at nine o clock. ')


def seed_of(*names):
    return zlib.crc32('/'.join(names).encode())


# ---- recordings ---------------------------------------------------------------------------

def music(channels, rate, seconds, rng):
    """Chords, an arpeggio, a bass line and hi-hat noise, a different mix in every channel."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    out = np.zeros((n, channels))
    chords = [[220.0, 277.18, 329.63], [196.0, 246.94, 293.66], [174.61, 220.0, 261.63], [164.81, 207.65, 246.94]]

    def tone(freq_of_t, harmonics, decay, onset_every):
        phase = 2 * np.pi * np.cumsum(freq_of_t) / rate
        env = np.exp(-decay * np.mod(t, onset_every))
        return env * sum(np.sin(k * phase) / k for k in range(1, harmonics + 1))

    chord_index = (t // 2.0).astype(int) % 4
    voices = []
    for v in range(3):
        f = np.array([c[v] for c in chords])[chord_index]
        voices.append(tone(f, 6, 1.5, 2.0))
    arp_step = (t // 0.125).astype(int)
    arp = np.array([c for c in chords])[chord_index, arp_step % 3] * 2 * (1 + (arp_step // 3) % 2)
    voices.append(tone(arp, 4, 12.0, 0.125))
    bass = np.array([c[0] / 2 for c in chords])[chord_index]
    voices.append(tone(bass, 3, 3.0, 0.5))
    noise = rng.standard_normal(n)
    hihat = np.diff(noise, prepend=0) * np.exp(-60.0 * np.mod(t, 0.25))
    voices.append(hihat)
    gains = rng.uniform(0.2, 1.0, size=(channels, len(voices)))
    for ch in range(channels):
        out[:, ch] = sum(g * v for g, v in zip(gains[ch], voices))
    if channels == 6:  # 5.1 in ffmpeg's order: L R C LFE Ls Rs; the LFE carries the bass alone
        out[:, 3] = voices[4]
    return 0.5 * out / np.max(np.abs(out))


def formant_speech(seconds, rate, rng):
    """Voiced syllables: a pulse-like harmonic series shaped by three formants, with pauses."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    vowels = [(730, 1090, 2440), (270, 2290, 3010), (300, 870, 2240), (530, 1840, 2480), (640, 1190, 2390)]
    syllable = (t // 0.2).astype(int)
    pick = rng.integers(0, len(vowels), size=syllable[-1] + 1)
    formants = np.array(vowels, dtype=float)[pick[syllable]]
    f0 = 120 + 20 * np.sin(2 * np.pi * 0.7 * t) + rng.uniform(-10, 10, size=syllable[-1] + 1)[syllable]
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = np.zeros(n)
    for k in range(1, 40):
        fk = k * f0
        amp = sum(1.0 / (1.0 + ((fk - formants[:, i]) / (60.0 + 40 * i)) ** 2) for i in range(3)) / k ** 0.5
        voice += amp * np.sin(k * phase)
    within = np.mod(t, 0.2) / 0.2
    env = np.sin(np.pi * within) ** 2 * (rng.uniform(size=syllable[-1] + 1) > 0.15)[syllable]
    voice *= env
    return voice / np.max(np.abs(voice))


def write_wav(path, samples, rate):
    pcm = np.clip(np.round(samples * 32767), -32768, 32767).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def make_recording(work, name, seconds):
    channels, rate, bitrate, source = RECORDINGS[name]
    rng = np.random.default_rng(seed_of('recording', name))
    wav = os.path.join(work, name + '.wav')
    if source == 'music':
        write_wav(wav, music(channels, rate, seconds, rng), rate)
    elif shutil.which('flite'):
        spoken = os.path.join(work, name + '.flite.wav')
        subprocess.run(['flite', '-t', SPEECH_TEXT * 4, '-o', spoken], check=True)
        subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-i', spoken, '-af', 'apad', '-t', str(seconds),
                        '-ar', str(rate), '-ac', str(channels), wav], check=True)
    else:
        mono = formant_speech(seconds, rate, rng)
        write_wav(wav, np.repeat(mono[:, None], channels, axis=1) * 0.5, rate)
    ac3 = os.path.join(work, name + '.ac3')
    subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-i', wav, '-ac', str(channels), '-c:a', 'ac3',
                    '-b:a', bitrate, '-f', 'ac3', ac3], check=True)
    os.remove(wav)
    return ac3


# ---- frames and damage --------------------------------------------------------------------

# Frame lengths in 16-bit words, [frmsizecod >> 1][fscod] (48, 44.1, 32 kHz); code 2k+1 at
# 44.1 kHz is one word longer.
_WORDS = [(64, 69, 96), (80, 87, 120), (96, 104, 144), (112, 121, 168), (128, 139, 192), (160, 174, 240),
          (192, 208, 288), (224, 243, 336), (256, 278, 384), (320, 348, 480), (384, 417, 576), (448, 487, 672),
          (512, 557, 768), (640, 696, 960), (768, 835, 1152), (896, 975, 1344), (1024, 1114, 1536),
          (1152, 1253, 1728), (1280, 1393, 1920)]


def frame_bytes(b4):
    fscod, code = b4 >> 6, b4 & 0x3F
    if fscod == 3 or code >= 38:
        return 0
    return 2 * (_WORDS[code >> 1][fscod] + (code & 1 if fscod == 1 else 0))


def channels_of(frame):
    """Decoded channels of the AC-3 frame starting at frame[0]: acmod's channels and the LFE."""
    bits = int.from_bytes(frame[5:8], 'big')  # bsid, bsmod, acmod, then up to 6 bits, then lfeon
    acmod = bits >> 13 & 7
    skip = (2 if acmod & 1 and acmod != 1 else 0) + (2 if acmod & 4 else 0) + (2 if acmod == 2 else 0)
    lfeon = bits >> (12 - skip) & 1
    return (2, 1, 2, 3, 3, 4, 4, 5)[acmod] + lfeon


def split_frames(data):
    """(offset, length) of the frames found by a sync search (0x0B 0x77 and a table entry)."""
    frames, at = [], 0
    while True:
        at = data.find(b'\x0b\x77', at)
        if at < 0 or at + 5 > len(data):
            return frames
        n = frame_bytes(data[at + 4])
        if n == 0 or at + n > len(data):
            at += 1
            continue
        frames.append((at, n))
        at += n


def damage(clean, model, rng):
    data = np.frombuffer(clean, dtype=np.uint8).copy()
    if model.startswith('loss'):  # transport packets lost: the 184-byte payloads they carried
        p = float(model[4:-1]) / 100
        keep = rng.uniform(size=(len(data) + 183) // 184) >= p
        return b''.join(clean[i * 184:(i + 1) * 184] for i in np.flatnonzero(keep))
    if model.startswith('ber'):
        ber = float(model[3:])
        flips = rng.binomial(8 * len(data), ber)
        bits = rng.choice(8 * len(data), size=flips, replace=False)
        np.bitwise_xor.at(data, bits // 8, (1 << (bits % 8)).astype(np.uint8))
        return data.tobytes()
    if model == 'bursts':  # about one a second, 16 to 1024 bytes of noise each
        seconds = len(data) / 24000.0
        for _ in range(rng.poisson(seconds)):
            length = int(rng.integers(16, 1025))
            at = int(rng.integers(0, max(1, len(data) - length)))
            data[at:at + length] = rng.integers(0, 256, size=length, dtype=np.uint8)[:len(data) - at]
        return data.tobytes()
    if model == 'bytes+trunc':  # byte errors at 1e-4, and 2 % of the frames cut short
        hits = rng.uniform(size=len(data)) < 1e-4
        data[hits] = rng.integers(0, 256, size=int(hits.sum()), dtype=np.uint8)
        damaged = data.tobytes()
        pieces = []
        for at, n in split_frames(clean):
            cut = n if rng.uniform() >= 0.02 else int(n * rng.uniform(0.1, 0.9))
            pieces.append(damaged[at:at + cut])
        return b''.join(pieces)
    raise ValueError(model)


# ---- decoding and comparing ---------------------------------------------------------------

def decode(path, channels, strict):
    """Samples (n, channels) as float, and ffmpeg's error lines."""
    args = ['ffmpeg', '-nostdin', '-hide_banner', '-v', 'error']
    if strict:
        args += ['-err_detect', 'crccheck']
    args += ['-f', 'ac3', '-i', path, '-c:a', 'pcm_f32le', '-f', 'f32le', '-']
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pcm = np.frombuffer(r.stdout, dtype='<f4')
    pcm = pcm[:len(pcm) // channels * channels].reshape(-1, channels)
    errors = [line for line in r.stderr.decode(errors='replace').splitlines() if line.strip()]
    if r.returncode != 0:
        errors.append(f'ffmpeg exit status {r.returncode}')
    return pcm, errors


def gstreamer_ok(path):
    if not shutil.which('gst-launch-1.0'):
        return None
    r = subprocess.run(['gst-launch-1.0', '-q', 'filesrc', f'location={path}', '!', 'ac3parse', '!', 'a52dec',
                        'max-errors=0', '!', 'fakesink'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def blocks(pcm):
    n = len(pcm) // BLOCK
    return pcm[:n * BLOCK].reshape(n, BLOCK, pcm.shape[1])


def align(out, ref, switch_cost=4.0):
    """For each output block i the original block j(i) = i + d(i) it stands for: the path of
    drifts d that minimises the blocks' normalised squared error (0 to 2) plus a cost per change of d.
    The cost is twice the largest error, so that a repeated frame, which matches an earlier block,
    is compared with the block it stands in for rather than followed."""
    no, nr = len(out), len(ref)
    span = min(abs(no - nr) + 12, 400)
    drifts = np.arange(-span, span + 1)
    o = out.reshape(no, -1).astype(np.float64)
    r = ref.reshape(nr, -1).astype(np.float64)
    on, rn = (o * o).sum(1), (r * r).sum(1)
    err = np.full((no, len(drifts)), 2.0)
    for k, d in enumerate(drifts):
        i0, i1 = max(0, -d), min(no, nr - d)
        if i1 <= i0:
            continue
        oi, rj = o[i0:i1], r[i0 + d:i1 + d]
        num = on[i0:i1] + rn[i0 + d:i1 + d] - 2 * (oi * rj).sum(1)
        err[i0:i1, k] = num / (on[i0:i1] + rn[i0 + d:i1 + d] + 1e-9)
    # Viterbi over the drifts: stay, or change to any drift at switch_cost.
    cost = err[0].copy()
    back = np.zeros((no, len(drifts)), dtype=np.int32)
    for i in range(1, no):
        best = int(np.argmin(cost))
        stay = cost
        switch = cost[best] + switch_cost
        take_switch = switch < stay
        back[i] = np.where(take_switch, best, np.arange(len(drifts)))
        cost = np.minimum(stay, switch) + err[i]
    path = np.zeros(no, dtype=np.int64)
    k = int(np.argmin(cost))
    for i in range(no - 1, -1, -1):
        path[i] = drifts[k]
        k = back[i, k]
    return np.arange(no) + path


def spectra_db(b):
    """Power spectrum per block and channel in dB, with a floor 90 dB under a full-scale tone."""
    window = np.hanning(BLOCK)[None, :, None]
    p = np.abs(np.fft.rfft(b * window, axis=1)) ** 2
    floor = (BLOCK / 4) ** 2 * 1e-9
    return 10 * np.log10(p + floor)


def compare(out_pcm, ref_pcm):
    out, ref = blocks(out_pcm), blocks(ref_pcm)
    nr = len(ref)
    if len(out) == 0:
        out = np.zeros((1, BLOCK, ref.shape[2]))
    j = align(out, ref)
    valid = (j >= 0) & (j < nr)
    # Every original block: the first output block that stands for it, or silence when none does.
    stand_in = np.zeros_like(ref)
    covered = np.zeros(nr, dtype=bool)
    for i in np.flatnonzero(valid)[::-1]:
        stand_in[j[i]] = out[i]
        covered[j[i]] = True
    lsd = np.sqrt(np.mean((spectra_db(stand_in) - spectra_db(ref)) ** 2, axis=1)).mean(axis=1)
    e_ref = (ref ** 2).mean(axis=(1, 2))
    e_out = (stand_in ** 2).mean(axis=(1, 2))
    audible = e_ref > 10 ** (-50 / 10)
    dropouts = int(np.sum(audible & ((e_out < e_ref / 100) | ~covered)))
    # Clicks: the output as played, against the original samples it stands for. A click is a
    # jump that the original makes nowhere: above 1/4 of full scale and above 5/4 of the largest
    # jump of the original (the hi-hat's own jumps, replayed a frame late, are no click).
    threshold = max(0.25, 1.25 * float(np.abs(np.diff(ref_pcm, axis=0)).max(initial=0)))
    oi = np.flatnonzero(valid)
    played = out[oi].reshape(-1, out.shape[2])
    meant = ref[j[oi]].reshape(-1, ref.shape[2])
    jump_out = np.abs(np.diff(played, axis=0, prepend=played[:1]))
    jump_ref = np.abs(np.diff(meant, axis=0, prepend=meant[:1]))
    # The first sample of a block follows another block of the original where the drift changed.
    jump_ref[::BLOCK] = 0
    clicked = ((jump_out > threshold) & (jump_ref < threshold / 2)).any(axis=1)
    clicks = int(clicked.reshape(-1, BLOCK).any(axis=1).sum())
    drift = j - np.arange(len(j))
    return {'blocks': nr, 'lsd_sum': float(lsd.sum()), 'over6': int((lsd > 6).sum()), 'dropouts': dropouts,
            'clicks': clicks, 'max_drift': int(np.max(np.abs(drift)))}


# ---- one run ------------------------------------------------------------------------------

def run_case(work, rec, model, label, exe, args, ref_path, clean_path, channels):
    clean = open(clean_path, 'rb').read()
    damaged = damage(clean, model, np.random.default_rng(seed_of('damage', rec, model)))
    base = os.path.join(work, f'{rec}.{model}.{label}')
    damaged_path = base + '.in.ac3'
    with open(damaged_path, 'wb') as f:
        f.write(damaged)
    result = {'rec': rec, 'model': model, 'label': label}
    if label == 'asis' and not args:
        out_path, strict = damaged_path, False
    else:
        out_path, strict = base + '.out.ac3', True
        r = subprocess.run([exe] + args + [damaged_path, out_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            result['error'] = f'zaltrin exit status {r.returncode}: {r.stdout.decode(errors="replace")[-300:]}'
            return result
    out_pcm, errors = decode(out_path, channels, strict)
    ref_pcm = np.fromfile(ref_path, dtype='<f4').reshape(-1, channels)
    result.update(compare(out_pcm, ref_pcm))
    out = open(out_path, 'rb').read()
    original = {hashlib.sha1(clean[a:a + n]).digest() for a, n in split_frames(clean)}
    out_frames = split_frames(out)
    kept = {hashlib.sha1(out[a:a + n]).digest() for a, n in out_frames} & original
    result.update({'kept': len(kept), 'frames': len(split_frames(clean)), 'out_frames': len(out_frames)})
    if strict:
        result['strict'] = not errors and gstreamer_ok(out_path) is not False
        result['strict_detail'] = '; '.join(errors[:3])
    if out_path != damaged_path:
        os.remove(out_path)
    os.remove(damaged_path)
    return result


def prepare(work, rec, seconds):
    channels = RECORDINGS[rec][0]
    ac3 = make_recording(work, rec, seconds)
    pcm, errors = decode(ac3, channels, True)
    if errors:
        raise RuntimeError(f'{rec}: the undamaged recording does not decode: {errors}')
    ref = os.path.join(work, rec + '.ref.f32')
    pcm.astype('<f4').tofile(ref)
    return rec, ac3, ref


# ---- tables -------------------------------------------------------------------------------

def summarise(rows):
    s = {k: sum(r[k] for r in rows) for k in ('blocks', 'lsd_sum', 'over6', 'dropouts', 'clicks', 'kept', 'frames',
                                              'out_frames')}
    s['lsd'] = s['lsd_sum'] / s['blocks']
    s['drift'] = s['out_frames'] - s['frames']
    s['max_drift'] = max(r['max_drift'] for r in rows)
    stricts = [r['strict'] for r in rows if 'strict' in r]
    s['strict'] = 'n/a' if not stricts else ('ok' if all(stricts) else f'{stricts.count(False)} fail')
    return s


def print_table(results, tries, models, markdown, title):
    head = ['try', 'damage', 'lsd dB', '>6dB', 'drop', 'clicks', 'kept', 'drift (max)', 'strict']
    lines = []
    totals = {}
    for label in tries:
        for model in models:
            rows = [r for r in results if r['label'] == label and r['model'] == model]
            failed = [r for r in rows if 'error' in r]
            if failed or not rows:
                lines.append([label, model, 'failed: ' + (failed[0]['error'] if failed else 'no run')] + [''] * 6)
                continue
            s = summarise(rows)
            totals[label] = totals.get(label, 0.0) + s['lsd']
            lines.append([label, model, f"{s['lsd']:.2f}", str(s['over6']), str(s['dropouts']), str(s['clicks']),
                          f"{s['kept']}/{s['frames']}", f"{s['drift']:+d} ({s['max_drift']})", s['strict']])
    print(f'\n{title}')
    if markdown:
        print('| ' + ' | '.join(head) + ' |')
        print('|' + '---|' * len(head))
        for line in lines:
            print('| ' + ' | '.join(line) + ' |')
    else:
        widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
        for line in [head] + lines:
            print('  '.join(str(x).ljust(w) for x, w in zip(line, widths)).rstrip())
    print('summed mean lsd over the damage models: ' + ', '.join(f'{k} {v:.2f} dB' for k, v in totals.items()))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--zaltrin', default=os.path.join(root, 'build', 'zaltrin', 'zaltrin'))
    ap.add_argument('--try', dest='tries', action='append', metavar='LABEL[@PATH]=ARGS',
                    help='a repair to measure (repeatable); default: ' + '; '.join(DEFAULT_TRIES))
    ap.add_argument('--seconds', type=float, default=20.0)
    ap.add_argument('--models', default=','.join(MODELS))
    ap.add_argument('--recordings', default=','.join(RECORDINGS))
    ap.add_argument('--jobs', type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument('--per-recording', action='store_true', help='a table per recording as well')
    ap.add_argument('--markdown', action='store_true')
    ap.add_argument('--keep', help='work in this folder and keep the recordings there')
    ap.add_argument('--compare', nargs=2, metavar=('ORIGINAL', 'OUTPUT'),
                    help='only compare OUTPUT (decoded with CRC checks) with ORIGINAL, both AC-3 files, '
                         'and print one line: lsd, blocks above 6 dB, dropouts, clicks, blocks')
    a = ap.parse_args()
    if a.compare:
        original, output = a.compare
        with open(original, 'rb') as f:
            first = f.read(8)
        channels = channels_of(first)
        ref_pcm, ref_errors = decode(original, channels, True)
        out_pcm, errors = decode(output, channels, True)
        if ref_errors or errors:
            sys.exit('decoding errors: ' + '; '.join((ref_errors + errors)[:3]))
        m = compare(out_pcm, ref_pcm)
        print(f"lsd {m['lsd_sum'] / m['blocks']:.3f} over6 {m['over6']} dropouts {m['dropouts']} "
              f"clicks {m['clicks']} blocks {m['blocks']}")
        return
    for tool in ('ffmpeg',):
        if not shutil.which(tool):
            sys.exit(f'needs {tool} (apt-get install ffmpeg)')
    tries = []
    for trial in a.tries or DEFAULT_TRIES:
        label, _, args = trial.partition("=")
        label, _, path = label.partition('@')
        tries.append((label, os.path.abspath(path) if path else a.zaltrin, args.split()))
    if any(args for _, _, args in tries) and not all(os.access(p, os.X_OK) for _, p, args in tries if args):
        sys.exit('build zaltrin first (or give --zaltrin PATH)')
    models = a.models.split(',')
    recs = a.recordings.split(',')
    work = a.keep or tempfile.mkdtemp(prefix='audible-damage.')
    os.makedirs(work, exist_ok=True)
    try:
        with concurrent.futures.ProcessPoolExecutor(a.jobs) as pool:
            prepared = {rec: (ac3, ref) for rec, ac3, ref in pool.map(prepare, [work] * len(recs), recs,
                                                                        [a.seconds] * len(recs))}
            jobs = [pool.submit(run_case, work, rec, model, label, exe, args, prepared[rec][1], prepared[rec][0],
                                RECORDINGS[rec][0])
                    for rec in recs for model in models for label, exe, args in tries]
            results = [j.result() for j in jobs]
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    labels = [label for label, _, _ in tries]
    speech = 'flite' if shutil.which('flite') else 'formant-like synthetic'
    print_table(results, labels, models, a.markdown,
                f'All recordings ({", ".join(recs)}; {a.seconds:g} s each; speech: {speech})')
    if a.per_recording:
        for rec in recs:
            print_table([r for r in results if r['rec'] == rec], labels, models, a.markdown, rec)
    for r in results:
        if r.get('strict') is False:
            print(f"strict decoding failed: {r['rec']} {r['model']} {r['label']}: {r['strict_detail']}")


if __name__ == '__main__':
    main()
