// What the plan of a track and the copy know of the audio format a track carries: a small
// record of constants and functions. Everything else about a track (the PTS clock, the losses,
// the PES headers, the packets inserted) is the same for every format and knows none.
#pragma once

#include <cstdint>

#include "cursor.hpp"

namespace zaltrin::ts {

// The longest frame of any format a track may carry: the copy's room for a frame of silence or
// a frame repeated (E-AC-3: 2048 words).
constexpr int32_t kMostFrameBytes = 4096;

// What silence of a given length, and the frames that fill a stretch, are built from: the
// fields of the last frame kept that they take (its layout, its length code), as the format
// packs them from the frame's first bytes.
constexpr int32_t kRecipeBytes = 12;

struct SilenceRecipe {
  uint8_t bytes[kRecipeBytes] = {};
};

// A frame the format's walker found: one that passes every check of the format (Intact), one
// whose bytes pass once its first `patchBytes` bytes are written as `patch` (Restored: the AC-3
// sync word), one it passed over (damaged, or standing for lost frames: the plan judges the
// bytes between the frames it keeps), or the end of the payload.
struct FoundFrame {
  enum class Kind : uint8_t { Intact, Restored, Passed, End };
  Kind kind = Kind::End;
  int64_t at = 0;      // in the payload
  int32_t bytes = 0;
  const uint8_t* head = nullptr;  // its first headBytes bytes, patched; valid until the next call
  uint32_t sampleRate = 0;        // Hz
  uint8_t patch[4] = {};
  uint8_t patchBytes = 0;
};

struct FrameWalker;  // the format's walker over a cursor

struct FrameFormat {
  const char* name;         // in messages: "AC-3"
  const char* patchName;    // in messages, what a Restored frame's patch writes: "sync word"
  int32_t samplesPerFrame;  // per channel, of every frame
  int32_t maxFrameBytes;    // at most kMostFrameBytes
  int32_t headBytes;        // bytes of a frame that recipeOf reads
  // The walker over the payload through `payload`; null where its memory cannot be had.
  FrameWalker* (*openWalker)(Cursor* payload);
  FoundFrame (*nextFrame)(FrameWalker* walker);
  void (*closeWalker)(FrameWalker* walker);
  SilenceRecipe (*recipeOf)(const uint8_t* head);
  // The length of the frame `done` bytes into a stretch of `total` bytes filled with frames like
  // the recipe's (of its length, or those its header may vary to frame by frame, as padding);
  // 0 where no such frames fill it exactly.
  int32_t (*fillingFrameBytes)(const SilenceRecipe& recipe, int64_t total, int64_t done);
  // A frame of silence of `bytes` like the recipe's into `into` (kMostFrameBytes of room).
  void (*silence)(const SilenceRecipe& recipe, int32_t bytes, uint8_t* into);
  // Whether the frame kept, whose recipe this is, may stand in for a frame of `bytes` there.
  bool (*mayRepeat)(const SilenceRecipe& kept, int32_t bytes);
  // What the report tells of the frames of the recipe's frame: their sampling frequency in Hz and
  // their channel layout, in the format's own words ("3/2+LFE", "joint stereo").
  uint32_t (*sampleRateOf)(const SilenceRecipe& recipe);
  const char* (*layoutOf)(const SilenceRecipe& recipe);
};

// The duration of a frame of `format` at `sampleRate` in 90 kHz ticks.
inline double ticksPerFrame(const FrameFormat& format, uint32_t sampleRate) {
  return static_cast<double>(format.samplesPerFrame) * 90000.0 / static_cast<double>(sampleRate);
}

}  // namespace zaltrin::ts
