#!/bin/sh
# E-AC-3 streams whose bsi carries the mixing and informational metadata (mixmdate, infomdate):
# three frames each, made with Debian's ffmpeg. Run from tests/data.
set -eu
enc() {  # output, layout, bit rate, encoder options
  out=$1 layout=$2 rate=$3
  shift 3
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=0.09" -ac "$layout" \
    -c:a eac3 -b:a "$rate" "$@" -f eac3 "$out"
}
# 5.1: mixmdat (dmixmod, Lt/Rt and Lo/Ro levels) and infomdat (copyright, not original,
# dsurexmod, mixlevel 100 dB, roomtyp 1, adconvtyp 1), dialnorm -20 dB.
enc eac3_metadata_51.eac3 6 384k -dmix_mode 2 -ltrt_cmixlev 0.5 -loro_cmixlev 0.707 -ltrt_surmixlev 0.5 \
  -loro_surmixlev 0.5 -mixing_level 100 -room_type 1 -copyright 1 -original 0 -dialnorm -20 -ad_conv_type 1 \
  -dsurex_mode 2
# 2/0: infomdat only (dsurmod 2, dheadphonmod 2, mixlevel 90 dB, roomtyp 2).
enc eac3_metadata_20.eac3 2 192k -dsur_mode 2 -dheadphone_mode 2 -mixing_level 90 -room_type 2
