// The per-frame lines of the classic and the robust repair, as printf's %u and %llu write
// them, built without printf: a repair prints up to two for every frame it rewrites. Each
// appends its line at `at` (room for kFrameLineBytes) and returns where the line ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zaltrin {

// The longest line: its text and three numbers of 20 digits (the MP2 line: four, and its reason).
constexpr size_t kFrameLineBytes = 192;

// "Replacing Frame N (Tms) with silence"
char* putReplacedBySilence(char* at, uint32_t frame, uint64_t ms);
// "Replacing Frame N (Tms) with frame M"
char* putReplacedByFrame(char* at, uint32_t frame, uint64_t ms, uint32_t source);
// "Inserting silence for lost frame N (Tms)"
char* putInsertedSilence(char* at, uint32_t frame, uint64_t ms);
// "Inserting frame M for lost frame N (Tms)"
char* putInsertedFrame(char* at, uint32_t frame, uint64_t ms, uint32_t source);
// "Restored the sync word of frame N (Tms)"
char* putRestored(char* at, uint32_t frame, uint64_t ms);
// "Patched Frame N (Tms) to C bitrate"
char* putPatched(char* at, uint32_t frame, uint64_t ms, uint32_t code);
// "Could not patch frame N (Tms) from C to P bitrate."
char* putNotPatched(char* at, uint32_t frame, uint64_t ms, uint32_t code, uint32_t peakCode);

// "Replacing MP2 frame N (Tms) at byte O with silence: WHY", or with source M (not 0)
// "... with frame M: WHY". WHY is at most 40 characters.
char* putMp2Replaced(char* at, uint64_t frame, uint64_t ms, int64_t offset, uint64_t source, const char* why);

}  // namespace zaltrin
