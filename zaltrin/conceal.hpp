// What the frame-by-frame repairs of elementary streams share, whatever their format: the
// reasons a frame is concealed, the run of repeats of the last intact frame, and the one step
// that puts a concealed frame out with its line, its event and its counts.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cursor.hpp"
#include "json.hpp"
#include "robust.hpp"
#include "sink.hpp"
#include "status.hpp"

namespace zaltrin {

// Why a frame does not go out as it came.
enum class FrameFault : uint8_t {
  CrcFailed,      // its header fits, its check word fails
  HeaderChanged,  // its header differs from its stream's in what may not change there
  Cut,            // the next frame begins before its length is reached: bytes were lost inside it
  CutByEnd,       // the input ends before its length is reached
};

// The reason of the per-frame line: "CRC failed", "header changed", "cut", ...
const char* faultText(FrameFault fault);

// The last intact frame a repeat takes its bytes from, read again from the input only when a
// frame is concealed, so that intact frames cost no copy.
struct RepeatRun {
  bool have = false;
  int64_t at = 0;        // its offset in the input
  uint64_t number = 0;   // its frame number in the output
  uint32_t repeats = 0;  // frames it stood in for since it was read
};

// Whether `conceal` repeats the frame of `run` once more: there is one, and fewer than
// kMostRepeats in a row stood in for damaged frames.
inline bool mayRepeat(Concealment conceal, const RepeatRun& run) {
  return conceal == Concealment::Repeat && run.have && run.repeats < kMostRepeats;
}

// A frame that stands in for a damaged one, as it goes out.
struct ConcealedFrame {
  const char* format = "";  // as the line names it: "MP2", "E-AC-3", "AC-3"
  uint64_t number = 0;      // the damaged frame's number in the output
  uint64_t micros = 0;      // the time of its end
  int64_t at = 0;           // its offset in the input
  uint64_t source = 0;      // the frame repeated (its number), or 0: silence
  const char* why = "";     // at most 64 characters
  const uint8_t* bytes = nullptr;
  int32_t frameBytes = 0;
};

// Counts the frame replaced (and repeated, with a source), writes its event to `report` (when
// given) and its line "Replacing FORMAT frame N (Tms) at byte O with ...: WHY" ahead of its
// bytes into the sink. False when the write failed.
bool putConcealed(repair::Sink* sink, const ConcealedFrame& frame, RepairCounts* counts, repair::JsonWriter* report);

// The summary line of a completed repair: "FORMAT frames read: R, intact: I, replaced with
// silence: S, repeated: P, cut: C, bytes outside frames dropped: B".
void printFrameSummary(FILE* messages, const char* format, const RepairCounts& counts, uint64_t cut);

// The status of a frame-by-frame repair that walked `c` into `sink`, with the sink closed: a
// write error, a read error, an input that came short, else Completed.
RepairResult closeFramePass(Cursor* c, repair::Sink* sink, RepairResult result);

}  // namespace zaltrin
