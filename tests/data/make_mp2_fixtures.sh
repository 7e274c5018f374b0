#!/usr/bin/env bash
# Makes the small MPEG-1 Layer II fixtures in this folder with Debian's ffmpeg: its own mp2
# encoder (no crc_check) and libtwolame (-error_protection 1: every frame protected). The
# outputs are committed, so the tests need no encoder; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"

enc() {  # enc OUT RATE LAYOUT BITRATE SECONDS EXPR CODEC-OPTIONS...
  local out=$1 rate=$2 layout=$3 bitrate=$4 seconds=$5 expr=$6
  shift 6
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "aevalsrc=$expr:s=$rate:d=$seconds:c=$layout" \
    "$@" -b:a "$bitrate" -f mp2 "$out"
}

# Tones with a little noise, so the encoder spends bits in every channel; in the stereo one the
# right channel swells and fades, so a joint stereo encoder moves its bound frame to frame.
mono='0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)'
stereo='0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)|0.3*sin(660*2*PI*t)*(0.5+0.5*sin(3*2*PI*t))+0.2*(random(1)-0.5)*sin(2*2*PI*t)'
twolame() { echo -c:a libtwolame -error_protection 1 -mode "$1"; }

# Without crc_check (ffmpeg's own encoder: stereo or single channel).
enc mp2_stereo48_128k.mp2 48000 stereo 128k 1 "$stereo" -c:a mp2
enc mp2_stereo44_128k.mp2 44100 stereo 128k 1 "$stereo" -c:a mp2
enc mp2_mono48_64k.mp2 48000 mono 64k 1 "$mono" -c:a mp2

# With crc_check, one of each Layer II allocation table: 3-B.2a (48 kHz, 192 and 384 kbit/s
# stereo; 44.1 kHz 128 kbit/s joint stereo), 3-B.2b (44.1 kHz 192 kbit/s stereo), 3-B.2c
# (48 kHz 48 kbit/s single channel), 3-B.2d (32 kHz 48 kbit/s single channel).
# shellcheck disable=SC2046
{
  enc mp2_joint48_192k_crc.mp2 48000 stereo 192k 1 "$stereo" $(twolame joint_stereo)
  enc mp2_stereo48_384k_crc.mp2 48000 stereo 384k 0.5 "$stereo" $(twolame stereo)
  enc mp2_joint44_128k_crc.mp2 44100 stereo 128k 1 "$stereo" $(twolame joint_stereo)
  enc mp2_stereo44_192k_crc.mp2 44100 stereo 192k 1 "$stereo" $(twolame stereo)
  enc mp2_mono48_48k_crc.mp2 48000 mono 48k 1 "$mono" $(twolame mono)
  enc mp2_mono32_48k_crc.mp2 32000 mono 48k 1 "$mono" $(twolame mono)
}
