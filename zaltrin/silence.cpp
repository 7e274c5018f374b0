/*
 * Supplies AC-3 frames that decode to silence, to stand in for damaged ones. Two coded bodies,
 * stereo and 3/2 + LFE, are decoded from hex at compile time, and the frame's bit rate picks one
 * of them. The 48 kHz frames of the common rates are finished and checked during the build. At run
 * time a damaged frame's header first selects such a stored frame by rate and is matched by
 * length; other lengths are built from the same bodies, keeping the header's own byte 4.
 */
#include "silence.hpp"

#include <cstring>

#include "crc.hpp"

namespace zaltrin {

namespace {

// The coded bodies from byte 5 on: bit stream information and the audio blocks of silence.
// Both: bsid 8, bsmod 0, dialnorm 31, no compression, origbs 1; first block blksw 0,
// dithflag 1, no dynamic range word.
// Stereo: acmod 2, dsurmod 2, lfeon 0. 208 bytes.
constexpr char kStereoBodyHex[] =
    "4053e106a0b9659dee5ba4aab477aaa156ae994c2a74a1427b99f42aef5d3e7e"
    "f9f577ca94bea4f9fa5af0a9b972f9fbe4af9f42b4fd33db045da57caa929b09"
    "88437cf69bf4ae621bdedbeaef9daa7349f2aaf59fa57ca9d2b7c95f3e7cfd52"
    "9aee6c2152fdcaeb095d3f499a20cae95fc3aafd0bf4ce69d17cfa010ad0cad1"
    "d746dc2acf9cd6a761c1969ffe7c3fdfff6edadfffc0dad3000b3d0d428bba1f"
    "0aa3c1800586561bc0c513664530c002a35310ab6289b32298600151a598554e"
    "40cd294d30009ed2d37aa71c70a8a680";
// 3/2 + LFE: acmod 7, cmixlev 1, surmixlev 1, lfeon 1. 514 bytes.
constexpr char kSurroundBodyHex[] =
    "40ebf8403e955e59659659dee5aaeaab47cab12a98699cc353bdd42a4fc63e7e"
    "f9cbe7d0abbe7d0123ea6a693e86f694374a953a54a693e83b152586f9f3a534"
    "dfa57d469527ef932a74a7597dfcc37e95dd5af463ab4a9d0a986f9ec6aef9f3"
    "e7ef692e7b5dd25b0f9cbe4b4dd2a7d0dd257d0693f7e960c2b6f94d353ad2bf"
    "4cf9f3e7ce9d26850d339a4fd29fd9fbe873c92dacfded7859a00cad9d5957ca"
    "9edb854a9a97d49faa5309f43535a9be534dd3e54a9f3e535abbe7ce9f3e7ca9"
    "f3e54f9f3e7cf9f3e7cf9f3e54f9f1ddd32f7ceaac286fdedb7b4adaa4b6e9bd"
    "8e99f3cc0488d3735debf7badf527e4274373469bb21a1f3f42a6e114ef5d41e"
    "0a5f92734a1439b5ca428045f398efde9ddd53f7e85cd686aa9adaee613f73be"
    "956b081f51b0aa92aa34df29ad1b0397b073c78e3ec2e7d105d72b214e67f321"
    "965cbd7247d7098e410d550b2333d27afca99de265a7ff9f3e7cf9f0fffffde3"
    "6b7fdfdfdf6d01bbd7a9b768df3ebbb35df6f815380f800017f99c8f1586cb19"
    "d0ec4b8f8642e965aa1144acd749cd5abd03e00005e6469dc0b1a7c8703ad2f6"
    "a2086059ab882a0a32f381b3af60f8000167a5aa316c67325b8ed8bda9a5180e"
    "ad220a828cb4fcecf3e03e000059e86e356b191cb6a3ad2f6a800b83a96882a0"
    "a32d3c2954f20f8000151a5a778ad61b35a9334bdaa00300ea5a61682789d1c7"
    "d0b5";

constexpr int32_t kStereoBodyBytes = 208;
constexpr int32_t kSurroundBodyBytes = 514;
// Bytes 0 to 4 are the sync word, crc1 and the size byte, so the body follows at 5.
constexpr int32_t kBodyStart = 5;
// sizeof counts the literal's terminating zero: 208 bytes are 416 digits, so 417.
static_assert(sizeof kStereoBodyHex == 2 * kStereoBodyBytes + 1, "stereo body length");
static_assert(sizeof kSurroundBodyHex == 2 * kSurroundBodyBytes + 1, "3/2 + LFE body length");

// Takes only 0-9 and lowercase a-f; an uppercase digit would yield a wrong value without any
// error.
constexpr uint8_t hexDigit(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Reads exactly 2 * N digits, high digit first: "e1" gives 14 << 4 | 1 = 225. The length asserts
// above keep the reads inside the literal.
template <size_t N>
constexpr std::array<uint8_t, N> fromHex(const char* hex) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
  return out;
}

constexpr auto kStereoBody = fromHex<kStereoBodyBytes>(kStereoBodyHex);
constexpr auto kSurroundBody = fromHex<kSurroundBodyBytes>(kSurroundBodyHex);

// A view that owns nothing; it points into the constant body arrays, so it stays valid for the
// whole run.
struct Body {
  const uint8_t* data;
  int32_t size;
};

// Stereo up to 256 kbit/s, and for the 32 to 80 kbit/s fallback; 3/2 + LFE from 320 kbit/s.
constexpr Body bodyFor(int32_t kbps) {
  return kbps >= 320 ? Body{kSurroundBody.data(), kSurroundBodyBytes} : Body{kStereoBody.data(), kStereoBodyBytes};
}

// Sync word, byte 4, body, zero bytes to the end; the check words are left zero.
constexpr void layOut(uint8_t* dest, int32_t frameBytes, uint8_t sizeByte, Body body) {
  for (int32_t i = 0; i < frameBytes; ++i) dest[i] = 0;
  dest[0] = 0x0B;
  dest[1] = 0x77;
  dest[4] = sizeByte;
  for (int32_t i = 0; i < body.size; ++i) dest[kBodyStart + i] = body.data[i];
}

// High byte first, the order wordAt reads back.
constexpr void storeWord(uint8_t* at, uint32_t word) {
  at[0] = static_cast<uint8_t>(word >> 8);
  at[1] = static_cast<uint8_t>(word & 0xFF);
}

// A stored frame: 48 kHz, the rate's even code, built entirely at compile time.
template <size_t N>
constexpr std::array<uint8_t, N> storedFrame(uint8_t sizeByte, int32_t kbps) {
  // The layout must be complete before the check words, which are computed over its bytes. For 96
  // kbit/s the frame has 192 words, 120 of them under crc1: crc1 covers 236 bytes from byte 4 to
  // 239, crc2 the 142 bytes from 240 to 381, and crc2 itself fills 382 and 383. A body too long
  // for N would write outside the array, which a constant expression does not allow, so the build
  // would stop.
  std::array<uint8_t, N> f{};
  const int32_t n = static_cast<int32_t>(N);
  const FrameSizes sizes = sizeLookup(0, sizeByte & 0x3F);
  layOut(f.data(), n, sizeByte, bodyFor(kbps));
  storeWord(f.data() + 2, crc1FromForward(crcBytes(f.data() + 4, 2 * sizes.crc1Words - 4, 0), sizes.crc1Words));
  storeWord(f.data() + n - 2, crcBytes(f.data() + 2 * sizes.crc1Words, 2 * (sizes.words - sizes.crc1Words) - 2, 0));
  return f;
}

constexpr uint32_t wordAt(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// What a stored frame must be: its rate's length, fscod 0 with the even code, the crc1 of
// the table, and a zero crc2 (the body lies wholly inside the first 5/8).
template <size_t N>
constexpr bool storedFrameIs(const std::array<uint8_t, N>& f, int32_t kbps, uint8_t sizeByte, uint32_t crc1) {
  return N == static_cast<size_t>(4 * kbps) && f[4] == sizeByte && wordAt(f.data() + 2) == crc1 &&
         wordAt(f.data() + N - 2) == 0 && sizeLookup(0, sizeByte).words * 2 == static_cast<int32_t>(N);
}

}  // namespace

// The array length is 4 * kbps, and the size byte is twice the rate's index in bitrates: 0x0C >> 1
// is 6, the column of 96 kbit/s. A new rate needs its array, its assert and its entry in kStored.
constexpr std::array<uint8_t, 384> ac3_96k2_48 = storedFrame<384>(0x0C, 96);
constexpr std::array<uint8_t, 448> ac3_112k2_48 = storedFrame<448>(0x0E, 112);
constexpr std::array<uint8_t, 512> ac3_128k2_48 = storedFrame<512>(0x10, 128);
constexpr std::array<uint8_t, 640> ac3_160k2_48 = storedFrame<640>(0x12, 160);
constexpr std::array<uint8_t, 768> ac3_192k2_48 = storedFrame<768>(0x14, 192);
constexpr std::array<uint8_t, 896> ac3_224k2_48 = storedFrame<896>(0x16, 224);
constexpr std::array<uint8_t, 1024> ac3_256k2_48 = storedFrame<1024>(0x18, 256);
constexpr std::array<uint8_t, 1280> ac3_320k6_48 = storedFrame<1280>(0x1A, 320);
constexpr std::array<uint8_t, 1536> ac3_384k6_48 = storedFrame<1536>(0x1C, 384);
constexpr std::array<uint8_t, 1792> ac3_448k6_48 = storedFrame<1792>(0x1E, 448);
constexpr std::array<uint8_t, 2048> ac3_512k6_48 = storedFrame<2048>(0x20, 512);
constexpr std::array<uint8_t, 2304> ac3_576k6_48 = storedFrame<2304>(0x22, 576);
constexpr std::array<uint8_t, 2560> ac3_640k6_48 = storedFrame<2560>(0x24, 640);

static_assert(storedFrameIs(ac3_96k2_48, 96, 0x0C, 0x25C0), "96 kbit/s stereo");
static_assert(storedFrameIs(ac3_112k2_48, 112, 0x0E, 0xDAC2), "112 kbit/s stereo");
static_assert(storedFrameIs(ac3_128k2_48, 128, 0x10, 0xDFC2), "128 kbit/s stereo");
static_assert(storedFrameIs(ac3_160k2_48, 160, 0x12, 0x20C0), "160 kbit/s stereo");
static_assert(storedFrameIs(ac3_192k2_48, 192, 0x14, 0xA1C3), "192 kbit/s stereo");
static_assert(storedFrameIs(ac3_224k2_48, 224, 0x16, 0x5EC1), "224 kbit/s stereo");
static_assert(storedFrameIs(ac3_256k2_48, 256, 0x18, 0x23C0), "256 kbit/s stereo");
static_assert(storedFrameIs(ac3_320k6_48, 320, 0x1A, 0x56A4), "320 kbit/s 3/2 + LFE");
static_assert(storedFrameIs(ac3_384k6_48, 384, 0x1C, 0xD7A7), "384 kbit/s 3/2 + LFE");
static_assert(storedFrameIs(ac3_448k6_48, 448, 0x1E, 0x28A5), "448 kbit/s 3/2 + LFE");
static_assert(storedFrameIs(ac3_512k6_48, 512, 0x20, 0xDDA7), "512 kbit/s 3/2 + LFE");
static_assert(storedFrameIs(ac3_576k6_48, 576, 0x22, 0x22A5), "576 kbit/s 3/2 + LFE");
static_assert(storedFrameIs(ac3_640k6_48, 640, 0x24, 0xA3A6), "640 kbit/s 3/2 + LFE");

namespace {

// Keeps a pointer to the array, not a copy, so the array must outlive the result.
template <size_t N>
constexpr StoredFrame frameOf(const std::array<uint8_t, N>& a) {
  return {a.data(), static_cast<int32_t>(N)};
}

// Each stored frame is 4 bytes per kbit/s long, which identifies its rate.
const StoredFrame kStored[] = {
    frameOf(ac3_96k2_48),  frameOf(ac3_112k2_48), frameOf(ac3_128k2_48), frameOf(ac3_160k2_48),
    frameOf(ac3_192k2_48), frameOf(ac3_224k2_48), frameOf(ac3_256k2_48), frameOf(ac3_320k6_48),
    frameOf(ac3_384k6_48), frameOf(ac3_448k6_48), frameOf(ac3_512k6_48), frameOf(ac3_576k6_48),
    frameOf(ac3_640k6_48),
};

}  // namespace

// A rate without a stored frame, 0 included, gets the 128 kbit/s stereo frame of 512 bytes, so a
// caller has to compare the size before taking it as a match.
StoredFrame storedSilenceFor(int32_t kbps) {
  for (const StoredFrame& f : kStored)
    if (f.size == 4 * kbps) return f;
  return frameOf(ac3_128k2_48);
}

// Byte 4 holds the sample rate code in its top two bits and the frame size code in the low six.
// dest needs room for the full frame length; when the result is false, nothing has been written to
// it.
bool buildSilenceFrame(uint8_t sizeByte, uint8_t* dest) {
  const uint32_t frmsizecod = sizeByte & 0x3Fu;
  const FrameSizes sizes = sizeLookup(sizeByte >> 6, frmsizecod);
  // Must come before the bitrates lookup: a six-bit code reaches 63, so its half can lie beyond
  // the table's 19 columns.
  if (sizes.words == 0) return false;
  const int32_t n = 2 * sizes.words;
  const Body body = bodyFor(bitrates[frmsizecod >> 1]);
  // Leaves at least three bytes behind the body, the last two for crc2. Stereo thus needs 5 + 208
  // + 3 = 216 bytes: at 48 kHz, 48 kbit/s (192 bytes) is refused and 56 kbit/s (224 bytes) fits.
  if (kBodyStart + body.size + 3 > n) return false;
  layOut(dest, n, sizeByte, body);
  storeWord(dest + 2, ac3_crc1_word(dest, sizes.crc1Words));
  // Unlike in the stored frames, crc2 can be nonzero here: in a 224-byte frame the first 5/8 end
  // at byte 140, while the body runs on to byte 212.
  storeWord(dest + n - 2, ac3_crc(dest + 2 * sizes.crc1Words, 2 * (sizes.words - sizes.crc1Words) - 2, 0));
  return true;
}

// frameBuffer must hold at least 512 bytes even for a shorter damaged frame, because the last
// fallback copies the whole 128 kbit/s frame.
void copySilence(const ac3FrameInfo& damaged, uint8_t* frameBuffer) {
  // Two neighbouring size codes share one rate, so the low bit is dropped. A column past the table
  // becomes rate 0, which selects the 128 kbit/s frame.
  const uint32_t column = damaged.frmsizecod >> 1u;
  const StoredFrame stored = storedSilenceFor(column < 19 ? bitrates[column] : 0);
  // frameSize counts 16-bit words. The length test also sorts out other sample rates: 128 kbit/s
  // at 44.1 kHz has 278 words, 556 bytes against the stored 512. A match copies the stored even
  // size code, even where the damaged header had the odd one.
  if (stored.size == 2 * damaged.frameSize) {
    std::memcpy(frameBuffer, stored.data, static_cast<size_t>(stored.size));
    return;
  }
  if (buildSilenceFrame(damaged.sizeByte, frameBuffer)) return;
  // Too short for a body: the stored frame goes in whole and the driver writes as much of it
  // as the damaged frame's length.
  std::memcpy(frameBuffer, stored.data, static_cast<size_t>(stored.size));
}

}  // namespace zaltrin
