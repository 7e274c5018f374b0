#!/usr/bin/env bash
# Makes the fixture of the concealment test with Debian's ffmpeg: one second of music-like
# stereo (a chord, an arpeggio whose notes start every 125 ms, a little noise) at 48 kHz,
# 192 kbit/s, and a copy of it with bit errors at a bit error rate of 3e-5 (flipped bits chosen
# by a seeded generator), so that some frames fail their check words. The outputs are
# committed; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"

chord='0.15*sin(220*2*PI*t)+0.12*sin(277.18*2*PI*t)+0.12*sin(329.63*2*PI*t)'
arpeggio='0.25*sin((440+110*mod(floor(t*8)\,4))*2*PI*t)*exp(-6*mod(t\,0.125))'
ffmpeg -hide_banner -loglevel error -y -f lavfi \
  -i "aevalsrc=$chord+$arpeggio+0.02*(random(0)-0.5)|$chord+0.8*$arpeggio+0.02*(random(1)-0.5):s=48000:d=1:c=stereo" \
  -c:a ac3 -b:a 192k -f ac3 music48_192k.ac3

python3 - music48_192k.ac3 music48_192k_bit_errors.ac3 <<'PY'
import random, sys
data = bytearray(open(sys.argv[1], 'rb').read())
rng = random.Random(24)
bits = 8 * len(data)
for bit in rng.sample(range(bits), round(bits * 3e-5)):
    data[bit // 8] ^= 1 << (bit % 8)
open(sys.argv[2], 'wb').write(bytes(data))
PY
ls -l music48_192k.ac3 music48_192k_bit_errors.ac3
