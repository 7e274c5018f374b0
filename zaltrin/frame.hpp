// The AC-3 frame layer: the frame record, the A/52 frame-size tables, the check-word test and
// the padder that grows a frame to a larger frame-size code.
#pragma once

#include <cstdint>

namespace zaltrin {

// The longest syncframe the tables allow (32 kHz, 640 kbit/s) and the driver's buffer size.
constexpr int32_t kMaxFrameBytes = 3840;
constexpr int32_t kFrameBufferBytes = 10000;

// One AC-3 syncframe as found in the input. frameSize -1 is the no-frame record.
struct ac3FrameInfo {
  uint8_t fscod = 0;        // sample-rate code, bits 7-6 of byte 4
  uint8_t frmsizecod = 0;   // frame-size code, bits 5-0 of byte 4
  uint32_t crc1 = 0;        // crc1 as stored in bytes 2-3
  uint32_t crc2 = 0;        // crc2 as stored in the last two bytes
  uint32_t crc1Calc = 0;    // crc1 computed from the frame's bytes
  uint32_t crc2Calc = 0;    // crc2 computed from the frame's bytes
  int64_t filePos = 0;      // input offset of the sync word's first byte
  int32_t frameSize = -1;   // frame length F in 16-bit words; -1: no frame
  uint16_t auxFlag = 0;     // auxdatae, bit 1 of the third-last byte, in place: 0 or 2
  uint8_t sizeByte = 0;     // byte 4 as read
};

// 4 rows of 19 columns, column = frmsizecod >> 1.
// Row 0: nominal bit rate in kbit/s; rows 1-3: frame length in words at 48, 44.1 (even code)
// and 32 kHz.
inline constexpr int32_t bitrates[76] = {
    32,  40,  48,  56,  64,  80,  96,  112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640,
    64,  80,  96,  112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 640, 768, 896, 1024, 1152, 1280,
    69,  87,  104, 121, 139, 174, 208, 243, 278, 348, 417, 487, 557, 696, 835, 975, 1114, 1253, 1393,
    96,  120, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672, 768, 960, 1152, 1344, 1536, 1728, 1920,
};

// Words in the first 5/8 of the frame, (N >> 1) + (N >> 3) of the frame length N.
// Rows: 48 kHz, 44.1 kHz even code, 32 kHz, 44.1 kHz odd code.
inline constexpr int32_t crc1_sizes[76] = {
    40, 50, 60, 70,  80,  100, 120, 140, 160, 200, 240, 280, 320, 400, 480, 560, 640, 720, 800,
    42, 53, 65, 75,  86,  108, 130, 151, 173, 217, 260, 303, 347, 435, 521, 608, 696, 782, 870,
    60, 75, 90, 105, 120, 150, 180, 210, 240, 300, 360, 420, 480, 600, 720, 840, 960, 1080, 1200,
    43, 55, 65, 76,  87,  108, 130, 152, 173, 217, 261, 305, 348, 435, 522, 610, 696, 783, 871,
};

struct FrameSizes {
  int32_t words;      // frame length F in 16-bit words; 0: the codes have no table entry
  int32_t crc1Words;  // w, the words in the first 5/8 of the frame
};

// Frame length and 5/8 size for a sample-rate code and a frame-size code. fscod 3 and
// frmsizecod 38 to 63 are reserved in A/52 and give {0, 0}.
constexpr FrameSizes sizeLookup(uint32_t fscod, uint32_t frmsizecod) {
  if (fscod > 2 || frmsizecod > 37) return {0, 0};
  const uint32_t c = frmsizecod >> 1;
  const bool oddAt441 = fscod == 1 && (frmsizecod & 1) != 0;
  const int32_t words = bitrates[19 * (fscod + 1) + c] + (oddAt441 ? 1 : 0);
  const int32_t w = oddAt441 ? crc1_sizes[57 + c] : crc1_sizes[19 * fscod + c];
  return {words, w};
}

// True when both check words of the whole frame in `frame` are right: the CRC of bytes 2 to
// 2w - 1 is zero (crc1) and so is the CRC of bytes 2w to 2F - 1 (crc2).
bool checkWordsPass(const uint8_t* frame, FrameSizes sizes);

// The record of the frame whose first five bytes are `header` (byte 4 with a table entry), at
// input offset `at`; the check words are neither taken nor computed.
ac3FrameInfo headerRecord(const uint8_t* header, int64_t at);

// The pre-scan's peak: the first frame with the highest frame-size code, of the frames offered
// in stream order.
struct PeakFrame {
  bool any = false;
  ac3FrameInfo frame;
  void offer(const ac3FrameInfo& fi) {
    if (!any || fi.frmsizecod > frame.frmsizecod) frame = fi;
    any = true;
  }
};

// The record of the whole frame of `sizes` in `frame` at input offset `at`: its header's, with
// crc2 and the auxiliary-data flag as stored.
ac3FrameInfo frameRecord(const uint8_t* frame, int64_t at, FrameSizes sizes);

// The two check words of a grown frame, where they were computed ahead of the walk.
struct CheckWords {
  uint16_t crc1 = 0;
  uint16_t crc2 = 0;
};

// Grows the frame in `frame`, described by *fi, to the size of `newFrame`. Returns 0 when
// done (the frame then passes both check words, and *fi describes it), -1 when refused with
// nothing changed: the auxiliary-data flag is set, the target's byte 4 carries another
// sample rate than the frame's, or the target is shorter than the frame. `known`: the check
// words of the grown frame, computed ahead from the same bytes; null: computed here.
int patchFrame(ac3FrameInfo* fi, uint8_t* frame, ac3FrameInfo newFrame, const CheckWords* known = nullptr);

}  // namespace zaltrin
