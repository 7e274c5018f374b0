#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/: a few frames each, cut from the committed test
# fixtures, plus a few streams that the fixtures lack, made with Debian's ffmpeg. The seeds
# are committed; run this again only to remake them.
set -euo pipefail
cd "$(dirname "$0")"
data=../tests/data
z=corpus/zaltrin
zs=corpus/zaltrin_every_shape
q=corpus/quorvane
ql=corpus/quorvane_large
qn=corpus/quorvane_length
zt=corpus/zaltrin_ts
zm=corpus/zaltrin_mp2
# Seeds with a hyphen in their names are findings, not made here: they are kept as they are.
findings=$(mktemp -d)
cp $zs/*-* "$findings"/ 2>/dev/null || true
rm -rf "$z" "$zs" "$q" "$ql" "$qn" "$zt" "$zm"
mkdir -p "$z" "$zs" "$q" "$ql" "$qn" "$zt" "$zm"

cut() {  # cut FILE FIRST_BYTE COUNT > OUT
  dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none
}
enc() {  # enc OUT RATE CHANNELS CODEC BITRATE: 0.1 s of a tone
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=$2:duration=0.1" \
    -ac "$3" -c:a "$4" -b:a "$5" -f "$4" "$1"
}
hit() {  # hit FILE OFFSET: four bytes of the file overwritten
  printf '\xde\xad\xbe\xef' | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# ---- zaltrin: three frames or so of each stream ----
cut $data/stereo48_96k.ac3 0 1152 > $z/stereo48_96k
cut $data/stereo48_192k.ac3 0 2304 > $z/stereo48_192k
cut $data/surround48_448k.ac3 0 5376 > $z/surround48_448k
cut $data/stereo44_128k.ac3 0 1674 > $z/stereo44_128k
cut $data/stereo48_128k_192k.ac3 11264 2560 > $z/stereo48_128k_to_192k   # two of each
cut $data/sample_damaged.ac3 768 2304 > $z/damaged_middle                 # frame 3 hit
cut $data/sample_damaged.ac3 $((18 * 768)) 3098 > $z/stray_bytes          # stray bytes inside
cut $data/stereo48_96k.ac3 100 1000 > $z/starts_inside_frame
cut $data/stereo48_192k.ac3 0 2000 > $z/cut_short_at_end
dd if=$z/stereo48_192k of=$z/stereo48_192k_swapped conv=swab status=none  # 16-bit little-endian words
tmp=$(mktemp -d)
enc $tmp/a.ac3 32000 2 ac3 64k && head -c 1152 $tmp/a.ac3 > $z/stereo32_64k
enc $tmp/b.ac3 48000 1 ac3 32k && head -c 512 $tmp/b.ac3 > $z/mono48_32k
cp $z/mono48_32k $z/mono48_32k_damaged && hit $z/mono48_32k_damaged 200  # too short for silence
enc $tmp/c.eac3 48000 2 eac3 96k && head -c 1536 $tmp/c.eac3 > $z/eac3_stereo
rm -rf "$tmp"

# ---- zaltrin_mp2: four frames or so of MP2 streams, clean, hit, cut and joined ----
cut $data/mp2_joint48_192k_crc.mp2 0 2304 > $zm/joint48_192k_crc
cut $data/mp2_stereo44_128k.mp2 0 1672 > $zm/stereo44_128k
cut $data/mp2_mono32_48k_crc.mp2 0 864 > $zm/mono32_48k_crc
cut $data/mp2_joint48_192k_crc.mp2 0 2304 > $zm/joint48_192k_crc_hit && hit $zm/joint48_192k_crc_hit 582
{ cut $data/mp2_joint48_192k_crc.mp2 0 1000; cut $data/mp2_joint48_192k_crc.mp2 1152 1152; } > $zm/bytes_lost
{ cut $data/mp2_stereo48_128k.mp2 0 768; cut $data/mp2_mono48_64k.mp2 0 768; } > $zm/stereo_then_mono
{ printf 'ID3\x04\x00\x00\x00\x00\x00\x04abcd'; cut $data/mp2_mono48_48k_crc.mp2 0 576; } > $zm/id3_tag

# ---- zaltrin_every_shape: one byte (bits 0-1: 0, 1, 3 or 8 readers; bit 2: the sink in a
# thread; bit 3: spin; bit 4: --robust; bit 5: the stream with its pairs exchanged in that
# shape), the block size less one (two bytes, little-endian), then a stream ----
shape() {  # shape FLAGS BLOCK_BYTES
  printf "\\x$(printf %02x $1)\\x$(printf %02x $((($2 - 1) & 255)))\\x$(printf %02x $((($2 - 1) >> 8)))"
}
{ shape 0x26 700; cat $z/stereo48_128k_to_192k; } > $zs/exchanged_readers3_blocks700_sink_thread
{ shape 0x10 2; cat $z/stray_bytes; } > $zs/robust_two_byte_blocks
{ shape 0x0b 4112; cat $z/surround48_448k; } > $zs/readers8_blocks4112_spin
{ shape 0x11 1024; cat $z/stereo44_128k; } > $zs/robust_readers1_blocks1024
{ shape 0x06 776; cat $z/stereo48_192k_swapped; } > $zs/swapped_readers3_blocks776_sink_thread
{ shape 0x01 300; cat $z/eac3_stereo; } > $zs/eac3_readers1_blocks300
cp "$findings"/* $zs/ 2>/dev/null || true
rm -rf "$findings"

# ---- quorvane (and quorvane_robust_fuzz): the first two bytes are the packet length less one
# (little-endian) ----
len() { printf "\\x$(printf %02x $(($1 - 1 & 255)))\\x$(printf %02x $(($1 - 1 >> 8)))"; }
{ len 188; head -c $((8 * 188)) $data/sample.ts; } > $q/aligned_188
{ len 188; head -c 100 /dev/zero; head -c $((6 * 188)) $data/sample.ts; } > $q/junk_in_front
{ len 188; head -c 500 $data/sample.ts; cut $data/sample.ts $((3 * 188)) $((4 * 188 + 50)); } > $q/lost_bytes
{ len 204; for i in 0 1 2 3 4 5; do cut $data/sample.ts $((i * 188)) 188; head -c 16 /dev/zero; done; } > $q/rs_204
{ len 192; for i in 0 1 2 3 4 5; do printf '\x00\x47\x00\x00'; cut $data/sample.ts $((i * 188)) 188; done; } > $q/m2ts_192
{ len 100; head -c 1000 $data/sample.ts; } > $q/short_100

# ---- quorvane_large: packet length as above, then how many of the bytes behind
# lie in front of the end of the first block (little-endian) ----
front() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
{ len 188; front 100; head -c 300 /dev/zero; head -c $((2 * 188)) $data/sample.ts; } > $ql/junk_across
{ len 188; front 60; head -c 120 $data/sample.ts; head -c $((3 * 188)) $data/sample.ts; } > $ql/lost_bytes_across
{ len 204; front 1; head -c 2000 /dev/zero; } > $ql/sync_at_the_end_of_the_buffer
{ len 188; front 500; head -c 100 /dev/zero; printf '\x47'; head -c 700 /dev/zero; } > $ql/lone_sync_byte
# The same with --robust (the top bit of the second pair).
{ len 188; front $((0x8000 | 100)); head -c 300 /dev/zero; head -c $((2 * 188)) $data/sample.ts; } > $ql/robust_junk_across
{ len 188; front $((0x8000 | 60)); head -c 120 $data/sample.ts; head -c $((3 * 188)) $data/sample.ts; } > $ql/robust_lost_bytes_across
{ len 204; front $((0x8000 | 300)); for i in 0 1 2 3 4 5; do cut $data/sample.ts $((i * 188)) 188; head -c 16 /dev/zero; done; } > $ql/robust_rs_204

# ---- quorvane_length: one byte (bit 0: the input ends there; bits 1-2: the given length 188,
# 192, 204 or 100), then the start of a stream ----
{ printf '\x01'; head -c 3000 $data/sample.ts; } > $qn/ts188_ended
{ printf '\x04'; head -c 3000 $data/sample.ts; } > $qn/ts188_given204
{ printf '\x03'; cat $q/m2ts_192; } > $qn/m2ts_given192_ended
{ printf '\x00'; cat $q/rs_204; } > $qn/rs204_given188
# ---- zaltrin_ts: the first packets of transport streams with AC-3 and MP2, clean and damaged ----
for f in ts_ac3_atsc ts_ac3_atsc_droppes ts_ac3_atsc_tei ts_ac3_two_dvb_null_droppes; do
  head -c $((188 * 120)) $data/$f.ts > $zt/$f
done
head -c $((192 * 100)) $data/ts_ac3_m2ts_drop1.m2ts > $zt/ts_ac3_m2ts_drop1
# MP2 tracks (stream_type 0x03), with and without crc_check.
for f in ts_mp2_stereo48_tei ts_mp2_joint44_crc_flip ts_mp2_ac3_tei; do
  head -c $((188 * 120)) $data/$f.ts > $zt/$f
done
# The same first packets with every PAT behind the PMT that follows it: the tables in any order.
python3 - $data/ts_ac3_atsc.ts $zt/ts_ac3_atsc_pmt_first <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()[:188 * 120]
packets = [data[at:at + 188] for at in range(0, len(data), 188)]
i = 0
while i + 1 < len(packets):
    if (packets[i][1] & 0x1F) << 8 | packets[i][2] == 0:
        packets[i], packets[i + 1] = packets[i + 1], packets[i]
        i += 1
    i += 1
open(sys.argv[2], 'wb').write(b''.join(packets))
PY
ls -l $z $zs $q $ql $qn $zt
