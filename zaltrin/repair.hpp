// The two passes of the repair: the pre-scan that finds the stream's peak frame, and the
// loop that checks, replaces, pads and writes every frame.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frame.hpp"

namespace zaltrin {

// The first frame with the highest frame-size code, check words not looked at. Reads
// `stream` to its end and leaves it there; the caller rewinds it (and learns of a read error
// from ferror). With no frame in the stream the result is the no-frame record.
ac3FrameInfo findMaxBitrateInStream(FILE* stream);

enum class RepairStatus { Completed, ReadError, WriteError };

// Copies the frames of `input` (from its current position) to `output`: a frame whose crc1 or
// crc2 fails is replaced by silence, a frame whose code is below the peak's is grown to the
// peak's size. Prints one line per replaced, patched or refused frame to `messages`.
RepairStatus repairStream(FILE* input, FILE* output, const ac3FrameInfo& peakFrame, FILE* messages);

}  // namespace zaltrin
