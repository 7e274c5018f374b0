#!/usr/bin/env python3
"""Damages a transport stream the way reception does, deterministically (fixed seeds).

    damage_ts.py IN OUT KIND [SEED]

KIND is one of:
  drop1      one audio packet lost (not a PES start)
  drop5      five audio packets lost, apart (not PES starts)
  droppesstart  the first packet of an audio PES lost (not of the first PES)
  droppes    every packet of one audio PES lost (not the first PES)
  drop20     twenty audio packets in a row lost (behind the first PES)
  tei        two audio packets with transport_error_indicator set and their payload garbled
  flip       five bits flipped in the payload of audio packets (behind the PES headers)
  dropvideo  ten video packets lost; the audio must come out as it went in
  droppeswrap  every packet of the audio PES with the highest PTS lost (where the PTS wraps)
The audio PIDs are those whose PES packets have stream_id 0xBD or 0xFD (AC-3 as ffmpeg
muxes it, the latter in 192-byte mode) or 0xC0 to 0xDF (MPEG audio); the video PID the
one with 0xE0. Every audio PID is damaged alike. 188- and 192-byte packets (a 4-byte arrival
timestamp in front) are both read. With no OUT written by `all`: the committed set.
"""
import random
import sys

KINDS = ('drop1', 'drop5', 'droppesstart', 'droppes', 'drop20', 'tei', 'flip', 'dropvideo', 'droppeswrap')


def packets_of(data):
    pitch = 192 if data[4] == 0x47 and data[196:197] == b'\x47' else 188
    at = 4 if pitch == 192 else 0
    assert len(data) % pitch == 0
    return pitch, at, [bytearray(data[i:i + pitch]) for i in range(0, len(data), pitch)]


def pid(p, at):
    return (p[at + 1] & 0x1F) << 8 | p[at + 2]


def pusi(p, at):
    return p[at + 1] & 0x40 != 0


def payload_at(p, at):
    """Offset of the packet's payload, or None without one."""
    afc = (p[at + 3] >> 4) & 3
    if afc & 1 == 0:
        return None
    return at + 4 + (1 + p[at + 4] if afc & 2 else 0)


def stream_ids(packets, at):
    ids = {}
    for p in packets:
        q = payload_at(p, at)
        if pusi(p, at) and q is not None and p[q:q + 3] == b'\x00\x00\x01':
            ids.setdefault(pid(p, at), p[q + 3])
    return ids


def damage(data, kind, seed):
    pitch, at, packets = packets_of(data)
    rng = random.Random(seed)
    ids = stream_ids(packets, at)
    audio = sorted(k for k, v in ids.items() if v in (0xBD, 0xFD) or 0xC0 <= v <= 0xDF)
    video = sorted(k for k, v in ids.items() if v == 0xE0)
    lost = set()
    for a in audio:
        mine = [i for i, p in enumerate(packets) if pid(p, at) == a]
        starts = [i for i in mine if pusi(packets[i], at)]
        inner = [i for i in mine if not pusi(packets[i], at) and i > starts[0]]
        if kind == 'drop1':
            lost |= set(rng.sample(inner, 1))
        elif kind == 'drop5':
            lost |= set(rng.sample(inner[::3], 5))
        elif kind == 'droppesstart':
            lost.add(rng.choice(starts[1:-1]))
        elif kind == 'droppes':
            k = rng.randrange(1, len(starts) - 1)
            lost |= {i for i in mine if starts[k] <= i < starts[k + 1]}
        elif kind == 'drop20':
            first = mine.index(starts[1])
            k = rng.randrange(first, len(mine) - 40)
            lost |= set(mine[k:k + 20])
        elif kind == 'droppeswrap':
            def pts(i):
                p = packets[i]
                q = payload_at(p, at) + 9
                return (p[q] >> 1 & 7) << 30 | p[q + 1] << 22 | (p[q + 2] >> 1) << 15 | p[q + 3] << 7 | p[q + 4] >> 1
            k = max(range(1, len(starts) - 1), key=lambda j: pts(starts[j]))
            lost |= {i for i in mine if starts[k] <= i < starts[k + 1]}
        elif kind == 'tei':
            for i in rng.sample(inner, 2):
                p = packets[i]
                p[at + 1] |= 0x80
                q = payload_at(p, at)
                for j in rng.sample(range(q, at + 188), 24):
                    p[j] = rng.randrange(256)
        elif kind == 'flip':
            for i in rng.sample(inner, 5):
                p = packets[i]
                q = payload_at(p, at)
                p[rng.randrange(q, at + 188)] ^= 1 << rng.randrange(8)
    if kind == 'dropvideo':
        for v in video:
            mine = [i for i, p in enumerate(packets) if pid(p, at) == v]
            lost |= set(rng.sample(mine[1:], 10))
    return b''.join(p for i, p in enumerate(packets) if i not in lost)


def main():
    if sys.argv[1:] == ['all']:
        # The committed set: every kind of damage on the one-track ATSC recording, and the
        # in-place kinds on the two-track DVB recording with null packets and the 192-byte one;
        # then the MP2 recordings.
        import os
        os.chdir(os.path.dirname(os.path.abspath(__file__)))
        made = [('ts_ac3_atsc.ts', k) for k in KINDS if k != 'droppeswrap']
        made += [('ts_ac3_two_dvb_null.ts', k) for k in ('tei', 'flip', 'droppes')]
        made += [('ts_ac3_m2ts.m2ts', k) for k in ('tei', 'drop1')]
        made += [('ts_ac3_longpes.ts', k) for k in ('drop1', 'drop5')]
        made += [('ts_ac3_wrap.ts', 'droppeswrap')]
        # MP2. ffmpeg's PES packets of 5 frames at 192k and of 7 frames at 128k (mono 48 kHz,
        # joint stereo 44.1 kHz) take 16 and 15 packets: a whole one lost leaves the
        # continuity_counter where it was (or one short, as a duplicate), so those losses are
        # made where a PES takes fewer packets.
        made += [('ts_mp2_stereo48.ts', k) for k in ('drop1', 'drop5', 'droppesstart', 'tei', 'flip', 'dropvideo')]
        made += [('ts_mp2_joint44_crc.ts', k) for k in ('drop1', 'tei', 'flip')]
        made += [('ts_mp2_stereo44_384k.ts', k) for k in ('drop1', 'droppes', 'tei')]
        made += [('ts_mp2_stereo48_256k_crc.ts', k) for k in ('flip', 'drop20', 'droppes')]
        made += [('ts_mp2_mono48_crc_null.ts', k) for k in ('tei', 'flip')]
        made += [('ts_mp2_m2ts.m2ts', k) for k in ('tei', 'drop1')]
        made += [('ts_mp2_longpes.ts', k) for k in ('drop1', 'drop5')]
        made += [('ts_mp2_ac3.ts', k) for k in ('tei', 'flip')]
        made += [('ts_mp2_two.ts', k) for k in ('tei',)]
        for n, (src, kind) in enumerate(made):
            stem, ext = src.rsplit('.', 1)
            dst = f'{stem}_{kind}.{ext}'
            open(dst, 'wb').write(damage(open(src, 'rb').read(), kind, 23 + n))
            print(dst)
        return
    src, dst, kind = sys.argv[1:4]
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 23
    assert kind in KINDS, kind
    open(dst, 'wb').write(damage(open(src, 'rb').read(), kind, seed))


if __name__ == '__main__':
    main()
