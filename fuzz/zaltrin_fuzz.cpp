// libFuzzer target for the AC-3 frame layer: any bytes as the input stream, through the
// pre-scan and the repair steps. A grown or rule-built frame must pass both check words.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc.hpp"
#include "frame.hpp"
#include "repair.hpp"
#include "silence.hpp"

using namespace zaltrin;

namespace {

bool checkWordsValid(const uint8_t* f, int32_t frameSize) {
  const FrameSizes z = sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return z.words == frameSize && ac3_crc(f + 2, 2 * z.crc1Words - 2, 0) == 0 &&
         ac3_crc(f + 2 * z.crc1Words, 2 * (z.words - z.crc1Words), 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    ac3_crc_init();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!in) return 0;
  const ac3FrameInfo peak = findMaxBitrateInStream(in);
  fseeko(in, 0, SEEK_SET);
  clearerr(in);

  static uint8_t frameBuffer[kFrameBufferBytes];
  while (!feof(in) && !ferror(in)) {
    ac3FrameInfo fi = getNextAC3Frame(in, frameBuffer);
    if (fi.frameSize == -1) continue;
    if (fi.frameSize <= 0 || 2 * fi.frameSize > kMaxFrameBytes || (fi.frmsizecod >> 1) >= 19) std::abort();
    if (fi.crc1 != fi.crc1Calc || fi.crc2 != fi.crc2Calc) {
      copySilence(fi, frameBuffer);
      // Stored or rule-built silence is a valid frame wherever a body fits in front of the
      // frame's last three bytes.
      const int32_t bodyEnd = bitrates[fi.frmsizecod >> 1] >= 320 ? 519 : 213;
      if (2 * fi.frameSize >= bodyEnd + 3 && !checkWordsValid(frameBuffer, fi.frameSize)) std::abort();
    }
    if (fi.frmsizecod < peak.frmsizecod && patchFrame(&fi, frameBuffer, peak) == 0 && fi.fscod == peak.fscod &&
        !checkWordsValid(frameBuffer, fi.frameSize))
      std::abort();
  }
  std::fclose(in);

  // The whole loop as the program runs it, with its messages and output discarded.
  in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  FILE* sink = std::fopen("/dev/null", "wb");
  if (in && sink) repairStream(in, sink, peak, sink);
  if (sink) std::fclose(sink);
  if (in) std::fclose(in);
  return 0;
}
