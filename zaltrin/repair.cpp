#include "repair.hpp"

#include "silence.hpp"

namespace zaltrin {

ac3FrameInfo findMaxBitrateInStream(FILE* stream) {
  static uint8_t scanBuffer[kFrameBufferBytes];
  ac3FrameInfo peak = skipNextAC3Frame(stream, scanBuffer);
  while (!feof(stream) && !ferror(stream)) {
    const ac3FrameInfo fi = skipNextAC3Frame(stream, scanBuffer);
    if (fi.frameSize != -1 && fi.frmsizecod > peak.frmsizecod) peak = fi;
  }
  return peak;
}

RepairStatus repairStream(FILE* input, FILE* output, const ac3FrameInfo& peakFrame, FILE* messages) {
  static uint8_t frameBuffer[kFrameBufferBytes];
  uint32_t frameNumber = 0;
  uint32_t elapsedMs = 0;  // 32 ms per frame: 1536 samples at 48 kHz
  while (!feof(input) && !ferror(input)) {
    ac3FrameInfo fi = getNextAC3Frame(input, frameBuffer);
    if (ferror(input)) return RepairStatus::ReadError;
    if (fi.frameSize == -1) continue;
    ++frameNumber;
    elapsedMs += 32;
    if (fi.crc1Calc != fi.crc1 || fi.crc2Calc != fi.crc2) {
      std::fprintf(messages, "Replacing Frame %u (%ums) with silence\n", frameNumber, elapsedMs);
      copySilence(fi, frameBuffer);  // the record still describes the damaged frame
    }
    if (fi.frmsizecod < peakFrame.frmsizecod) {
      if (patchFrame(&fi, frameBuffer, peakFrame) == -1) {
        std::fprintf(messages, "Could not patch frame %u (%ums) from %d to %d bitrate.\n", frameNumber, elapsedMs,
                     fi.frmsizecod, peakFrame.frmsizecod);
      } else {
        std::fprintf(messages, "Patched Frame %u (%ums) to %d bitrate\n", frameNumber, elapsedMs, fi.frmsizecod);
      }
    }
    const size_t bytes = static_cast<size_t>(fi.frameSize) * 2;
    if (std::fwrite(frameBuffer, 1, bytes, output) != bytes) return RepairStatus::WriteError;
  }
  return ferror(input) ? RepairStatus::ReadError : RepairStatus::Completed;
}

}  // namespace zaltrin
