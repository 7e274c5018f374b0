// The two passes of the repair: the pre-scan that finds the stream's peak frame, and the
// loop that checks, replaces, pads and writes every frame; and the run around them as the
// program makes it, in two steps: everything that only reads the input, then the repair
// into the output, which is opened in between.
#pragma once

#include <cstdint>
#include <cstdio>

#include "byteorder.hpp"
#include "frame.hpp"
#include "progress.hpp"
#include "robust.hpp"
#include "status.hpp"

namespace zaltrin {

// The first frame with the highest frame-size code, check words not looked at. Reads
// `stream` to its end and leaves it there; the caller rewinds it (and learns of a read error
// from ferror). With no frame in the stream the result is the no-frame record.
ac3FrameInfo findMaxBitrateInStream(FILE* stream, repair::Progress* progress = nullptr);

// Copies the frames of `input` (from its current position) to `output`: a frame whose crc1 or
// crc2 fails is replaced by silence, a frame whose code is below the peak's is grown to the
// peak's size. Prints one line per replaced, patched or refused frame to `messages`.
RepairStatus repairStream(FILE* input, FILE* output, const ac3FrameInfo& peakFrame, FILE* messages,
                          repair::Progress* progress = nullptr);

enum class InputVerdict { Repairable, HoldsEac3, ReadError, RewindError };

// The choices of the command line.
struct RepairOptions {
  bool robust = false;  // --robust: the robust reader and its two passes instead of the classic ones
  repair::Progress* progress = nullptr;  // the line on a terminal that each pass reports to; null: none
};

// The passes over a regular file in normal byte order that `options` plan: the byte-order and
// E-AC-3 check with the classic pre-scan, the robust pre-scan (--robust), the repair. A
// swapped stream, or an input that is no regular file, has the classic pre-scan as a pass of
// its own; planRepair adds it to the progress.
int repairPasses(const RepairOptions& options);

// What the reading steps ahead of the output found.
struct RepairPlan {
  InputVerdict verdict = InputVerdict::Repairable;
  int error = 0;  // errno of a read or rewind error
  ByteOrder order = ByteOrder::Normal;
  RepairOptions options;
  ac3FrameInfo peakFrame;  // found in the stream's own byte order
  RobustScan robustScan;   // the same, by the robust pre-scan (options.robust)
};

// The steps that only read `input` (seekable, at offset 0): the byte order and the E-AC-3
// check, then the pre-scan (classic or robust, as `options` say) in the stream's own byte
// order. Leaves the input at offset 0 with its indicators clear. Only a Repairable plan is to
// be run.
RepairPlan planRepair(FILE* input, RepairOptions options = RepairOptions{});

// The repair loop over `input` (at offset 0) into `output` as `plan` says: a swapped stream
// is read through openSwappedInput and written through openSwappedOutput, so that it is
// repaired exactly as the same stream in normal order and goes out in its own order. On a
// ReadError or WriteError errno tells why. `output` is left to its owner to flush and close.
RepairStatus runRepair(FILE* input, FILE* output, const RepairPlan& plan, FILE* messages);

}  // namespace zaltrin
