#!/usr/bin/env bash
# Makes the small AC-3 fixtures in this folder with Debian's ffmpeg. The outputs are
# committed, so the tests need no encoder; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"

enc() {  # enc OUT RATE LAYOUT BITRATE EXPR
  ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "aevalsrc=$5:s=$2:d=0.75:c=$3" -c:a ac3 -b:a "$4" -f ac3 "$1"
}

# Tones with a little noise, so the encoder spends bits in every channel.
stereo='0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)|0.3*sin(660*2*PI*t)+0.05*(random(1)-0.5)'
surround='0.4*sin(440*2*PI*t)|0.3*sin(550*2*PI*t)|0.3*sin(330*2*PI*t)|0.2*sin(60*2*PI*t)|0.2*sin(880*2*PI*t)+0.05*(random(0)-0.5)|0.2*sin(990*2*PI*t)'

enc stereo48_96k.ac3 48000 stereo 96k "$stereo"
enc stereo48_192k.ac3 48000 stereo 192k "$stereo"
enc surround48_384k.ac3 48000 5.1 384k "$surround"
enc surround48_448k.ac3 48000 5.1 448k "$surround"
enc stereo44_128k.ac3 44100 stereo 128k "$stereo"

# A stream whose bit rate changes midway: 128 kbit/s, then 192 kbit/s, back to back.
enc part1.ac3 48000 stereo 128k "$stereo"
enc part2.ac3 48000 stereo 192k "$stereo"
cat part1.ac3 part2.ac3 > stereo48_128k_192k.ac3
rm part1.ac3 part2.ac3

# E-AC-3: stereo, 5.1, and AC-3 frames followed by E-AC-3 frames.
eenc() {  # eenc OUT LAYOUT BITRATE EXPR SECONDS
  ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "aevalsrc=$4:s=48000:d=$5:c=$2" -c:a eac3 -b:a "$3" -f eac3 "$1"
}
eenc eac3_stereo.eac3 stereo 96k "$stereo" 0.4
eenc eac3_surround.eac3 5.1 192k "$surround" 0.4
enc part1.ac3 48000 stereo 96k "$stereo"
eenc part2.eac3 stereo 96k "$stereo" 0.2
head -c $((8 * 384)) part1.ac3 | cat - part2.eac3 > ac3_then_eac3.ac3
rm part1.ac3 part2.eac3

# The sample for the README: the 192 kbit/s stereo stream with the bytes of three frames hit
# (frames 3, 10 and 17 of 768 bytes each) and a run of stray bytes between frames 20 and 21.
cp stereo48_192k.ac3 sample_damaged.ac3
for frame in 3 10 17; do
  printf '\xde\xad\xbe\xef' | dd of=sample_damaged.ac3 bs=1 seek=$(( (frame - 1) * 768 + 300 )) conv=notrunc status=none
done
{ head -c $((20 * 768)) sample_damaged.ac3; printf 'stray bytes between frames'; tail -c +$((20 * 768 + 1)) sample_damaged.ac3; } > tmp.ac3
mv tmp.ac3 sample_damaged.ac3
ls -l ./*.ac3
