// AC-3 (ATSC A/52) as a format of a transport stream's track: the robust frame walker finds the
// frames, byte 4 (fscod, frmsizecod) gives their length and rate, silence is built from the
// A/52 syntax in the layout of the last frame kept.
#pragma once

#include "silence_syntax.hpp"
#include "ts/frame_format.hpp"

namespace zaltrin::ts {

extern const FrameFormat kAc3Format;

// The bit stream layout and byte 4 of the frame a recipe of kAc3Format was made from: what the
// summary of a track tells of its frames.
SilenceLayout ac3RecipeLayout(const SilenceRecipe& recipe);
inline uint8_t ac3RecipeSizeByte(const SilenceRecipe& recipe) { return recipe.bytes[8]; }

// The audio coding mode as the report names it: "2/0", "3/2+LFE", "1+1".
const char* ac3LayoutName(uint8_t acmod, bool lfeon);

}  // namespace zaltrin::ts
