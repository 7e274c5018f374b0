#!/bin/sh
# Makes sample.ts, the small MPEG-2 transport stream that the quorvane tests damage
# and repair: two seconds of a 64x48 test picture (MPEG-2 video) and a 440 Hz tone
# (MPEG-1 Layer II audio), as 188-byte packets. Needs Debian's ffmpeg; the tests use
# the committed file and need no encoder.
set -eu
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=64x48:rate=10:duration=2" \
  -f lavfi -i "sine=frequency=440:sample_rate=32000:duration=2" \
  -c:v mpeg2video -b:v 64k -g 5 \
  -c:a mp2 -b:a 32k -ac 1 \
  -fflags +bitexact -flags +bitexact \
  -metadata service_provider=test -metadata service_name=sample \
  -f mpegts sample.ts
