// How a repair pass ended, with the errno of a failed read or write; shared by the classic and
// the robust repair.
#pragma once

#include <cstdint>

namespace zaltrin {

// InputChanged: the input is no longer the bytes the first pass read (shorter, or rewritten).
enum class RepairStatus { Completed, ReadError, WriteError, InputChanged };

// What a repair pass did, for the JSON report: counts of frames (inserted frames are written
// but not read), per sample-rate code for the durations, and the layout of the stream's first
// intact frame.
struct RepairCounts {
  uint64_t read = 0, written = 0, intact = 0, replaced = 0, patched = 0, refused = 0, inserted = 0, restored = 0,
           repeated = 0;  // of the replaced and inserted frames, those that repeat an intact one
  int64_t dropped = 0;  // input bytes outside every frame written
  uint64_t readAt[3] = {0, 0, 0};
  uint64_t writtenAt[3] = {0, 0, 0};
  bool haveLayout = false;
  uint8_t fscod = 0, acmod = 0, lfeon = 0;
};

// Microseconds of framesAt[fscod] frames of 1536 samples at 48, 44.1 and 32 kHz, rounded down.
inline uint64_t framesMicroseconds(const uint64_t framesAt[3]) {
  return framesAt[0] * 32000 + framesAt[1] * 1536 * 1000000 / 44100 + framesAt[2] * 48000;
}

struct RepairResult {
  RepairStatus status = RepairStatus::Completed;
  int error = 0;
  int64_t unreadBytes = 0;  // bytes the input grew by after the first pass, left unread
  RepairCounts counts;      // as far as the pass came
};

}  // namespace zaltrin
