#!/usr/bin/env bash
# Makes the E-AC-3 fixtures of the stream repair's tests with Debian's ffmpeg: 44.1 kHz
# stereo, whose frame lengths alternate a word to keep the bit rate, and mono at a low bit
# rate. The outputs are committed; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"

eenc() {  # eenc OUT RATE LAYOUT BITRATE EXPR
  ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "aevalsrc=$5:s=$2:d=0.5:c=$3" -c:a eac3 -b:a "$4" -f eac3 "$1"
}
eenc eac3_stereo44_128k.eac3 44100 stereo 128k '0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)|0.3*sin(660*2*PI*t)+0.05*(random(1)-0.5)'
eenc eac3_mono48_48k.eac3 48000 mono 48k '0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)'
