#!/usr/bin/env bash
# Makes the transport streams of MP2 repair with Debian's ffmpeg: two seconds of a 64x48 test
# picture (MPEG-2 video) with MPEG-1 Layer II audio, as ffmpeg's muxer lays them out (DVB's
# stream_type 0x03, stream_id 0xC0), by ffmpeg's mp2 encoder (no crc_check) and by libtwolame
# (-error_protection 1: every frame protected).
#   ts_mp2_stereo48.ts        stereo 48 kHz 192k, no crc_check
#   ts_mp2_stereo48_256k_crc.ts  stereo 48 kHz 256k, crc_check (twolame does not join at 256k)
#   ts_mp2_joint44_crc.ts     joint stereo 44.1 kHz 128k, crc_check (twolame pads no frame: all 417 bytes)
#   ts_mp2_mono48_crc_null.ts mono 48 kHz 128k, crc_check, null packets to 600 kbit/s
#   ts_mp2_stereo44_384k.ts   stereo 44.1 kHz 384k, no crc_check (frames of 1253 and 1254 bytes)
#   ts_mp2_longpes.ts         stereo 48 kHz 192k, one second, PES packets of about 16 KiB
#   ts_mp2_m2ts.m2ts          ts_mp2_stereo48.ts in 192-byte packets: a 4-byte arrival timestamp in
#                             front of each (ffmpeg's -mpegts_m2ts_mode signals MPEG audio as
#                             stream_type 0x06 with no descriptor, so the packets are wrapped here)
#   ts_mp2_ac3.ts             an MP2 track (joint stereo 48 kHz 192k, crc_check) and an AC-3 one (192k)
#   ts_mp2_two.ts             two MP2 tracks: stereo 48 kHz 192k, mono 48 kHz 128k with crc_check
#   ts_mp3.ts                 MPEG-1 Layer III, which the repair leaves alone
# The damaged inputs are made from these by damage_ts.py. The outputs are committed, so the
# tests need no encoder; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"

stereo='0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)|0.3*sin(660*2*PI*t)*(0.5+0.5*sin(3*2*PI*t))+0.2*(random(1)-0.5)*sin(2*2*PI*t)'
mono='0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)'
seconds=2

mux() {  # mux OUT RATE [ffmpeg options...]: video, stereo (input 1) and mono (input 2) at RATE
  out=$1 rate=$2
  shift 2
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc=size=64x48:rate=10:duration=$seconds" \
    -f lavfi -i "aevalsrc=$stereo:s=$rate:d=$seconds:c=stereo" \
    -f lavfi -i "aevalsrc=$mono:s=$rate:d=$seconds:c=mono" \
    -c:v mpeg2video -b:v 64k -g 5 \
    -fflags +bitexact -flags +bitexact \
    -metadata service_provider=test -metadata service_name=mp2 \
    "$@" "$out"
}
twolame() { echo -c:a libtwolame -error_protection 1 -mode "$1"; }

# shellcheck disable=SC2046
{
  mux ts_mp2_stereo48.ts 48000 -map 0:v -map 1:a -c:a mp2 -b:a 192k -f mpegts
  mux ts_mp2_stereo48_256k_crc.ts 48000 -map 0:v -map 1:a $(twolame stereo) -b:a 256k -f mpegts
  mux ts_mp2_joint44_crc.ts 44100 -map 0:v -map 1:a $(twolame joint_stereo) -b:a 128k -f mpegts
  mux ts_mp2_mono48_crc_null.ts 48000 -map 0:v -map 2:a $(twolame mono) -b:a 128k -muxrate 600k -f mpegts
  mux ts_mp2_stereo44_384k.ts 44100 -map 0:v -map 1:a -c:a mp2 -b:a 384k -f mpegts
  mux ts_mp2_longpes.ts 48000 -map 0:v -map 1:a -c:a mp2 -b:a 192k -pes_payload_size 16384 -t 1 -f mpegts
  mux ts_mp2_ac3.ts 48000 -map 0:v -map 1:a -map 1:a $(twolame joint_stereo) -b:a:0 192k -c:a:1 ac3 -b:a:1 192k \
    -t 1 -f mpegts
  mux ts_mp2_two.ts 48000 -map 0:v -map 1:a -map 2:a -c:a:0 mp2 -b:a:0 192k -c:a:1 libtwolame -error_protection:a:1 1 \
    -mode:a:1 mono -b:a:1 128k -t 1 -f mpegts
  mux ts_mp3.ts 48000 -map 0:v -map 1:a -c:a libmp3lame -b:a 128k -t 1 -f mpegts
}
python3 - <<'PY'
data = open('ts_mp2_stereo48.ts', 'rb').read()
# A 27 MHz arrival_time_stamp (30 bits) a packet's time at 2 Mbit/s apart.
out = b''.join(((i * 20304) & 0x3FFFFFFF).to_bytes(4, 'big') + data[i * 188:(i + 1) * 188] for i in range(len(data) // 188))
open('ts_mp2_m2ts.m2ts', 'wb').write(out)
PY
ls -l ts_mp2_* ts_mp3.ts
