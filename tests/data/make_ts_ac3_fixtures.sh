#!/usr/bin/env bash
# Makes the transport streams of AC-3 repair with Debian's ffmpeg (5.1): two seconds of a
# 64x48 test picture (MPEG-2 video) with AC-3 audio, as ffmpeg's muxer lays them out. ffmpeg
# puts whole frames in each audio PES: 3 frames (13 packets) at 192k stereo, 1 at 448k 5.1.
#   ts_ac3_atsc.ts        one track, stereo 192k, ATSC signalling (stream_type 0x81)
#   ts_ac3_dvb.ts         the same with DVB signalling (stream_type 0x06, descriptor 0x6A)
#   ts_ac3_atsc_null.ts   one track, null packets to a constant 600 kbit/s (-muxrate)
#   ts_ac3_two_dvb_null.ts  two tracks (stereo 192k, 5.1 448k), DVB, null packets to 1.1 Mbit/s, one second
#   ts_ac3_m2ts.m2ts      one track, 192-byte packets (a 4-byte arrival timestamp in front)
#   ts_ac3_longpes.ts     one track, one second, PES packets of about 16 KiB (-pes_payload_size)
#   ts_ac3_wrap.ts        ts_ac3_atsc.ts with its timestamps moved so that the 33-bit PTS wraps
#                         to 0 in its audio PES at 0.4 s
#   ts_eac3.ts            one E-AC-3 track, which the repair leaves alone
# The damaged inputs are made from these by damage_ts.py. The outputs are committed, so the
# tests need no encoder; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"

stereo='0.4*sin(440*2*PI*t)+0.05*(random(0)-0.5)|0.3*sin(660*2*PI*t)+0.05*(random(1)-0.5)'
surround='0.4*sin(440*2*PI*t)|0.3*sin(550*2*PI*t)|0.3*sin(330*2*PI*t)|0.2*sin(60*2*PI*t)|0.2*sin(880*2*PI*t)+0.05*(random(0)-0.5)|0.2*sin(990*2*PI*t)'
seconds=2

mux() {  # mux OUT [ffmpeg options...]: video, stereo (input 1) and 5.1 (input 2) sources
  out=$1
  shift
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc=size=64x48:rate=10:duration=$seconds" \
    -f lavfi -i "aevalsrc=$stereo:s=48000:d=$seconds:c=stereo" \
    -f lavfi -i "aevalsrc=$surround:s=48000:d=$seconds:c=5.1" \
    -c:v mpeg2video -b:v 64k -g 5 \
    -fflags +bitexact -flags +bitexact \
    -metadata service_provider=test -metadata service_name=ac3 \
    "$@" "$out"
}

mux ts_ac3_atsc.ts -map 0:v -map 1:a -c:a ac3 -b:a 192k -f mpegts
mux ts_ac3_dvb.ts -map 0:v -map 1:a -c:a ac3 -b:a 192k -mpegts_flags system_b -f mpegts
mux ts_ac3_atsc_null.ts -map 0:v -map 1:a -c:a ac3 -b:a 192k -muxrate 600k -f mpegts
mux ts_ac3_two_dvb_null.ts -map 0:v -map 1:a -map 2:a -c:a:0 ac3 -b:a:0 192k -c:a:1 ac3 -b:a:1 448k \
  -mpegts_flags system_b -muxrate 1100k -t 1 -f mpegts
mux ts_ac3_m2ts.m2ts -map 0:v -map 1:a -c:a ac3 -b:a 192k -mpegts_m2ts_mode 1 -f mpegts
mux ts_ac3_longpes.ts -map 0:v -map 1:a -c:a ac3 -b:a 192k -pes_payload_size 16384 -t 1 -f mpegts
mux ts_eac3.ts -map 0:v -map 1:a -c:a eac3 -b:a 192k -t 1 -f mpegts
ffmpeg -hide_banner -loglevel error -y -i ts_ac3_atsc.ts -map 0 -c copy -output_ts_offset 95441.9 -f mpegts ts_ac3_wrap.ts
ls -l ts_ac3_* ts_eac3.ts
