// MPEG-1 Layer II (ISO/IEC 11172-3) as a format of a transport stream's track: the MP2 frame
// walk finds the frames (crc_check, header steadiness), the 4 header bytes give their length
// and rate, and silence is built from the Layer II syntax with the header of the last frame kept.
#pragma once

#include "mp2.hpp"
#include "ts/frame_format.hpp"

namespace zaltrin::ts {

extern const FrameFormat kMp2Format;

// The header of the frame a recipe of kMp2Format was made from.
mp2Header mp2RecipeHeader(const SilenceRecipe& recipe);

}  // namespace zaltrin::ts
