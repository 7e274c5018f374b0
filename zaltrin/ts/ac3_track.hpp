// The plan of one AC-3 track of a transport stream: its PES payload (a source of the block
// ring over the file's cursor) walked by the robust frame walker, each frame kept, replaced by
// silence or brought back where packets were lost, into the track's edits. Another audio
// format of DVB (MPEG-1 Layer II) would have a walk of its own beside this one, over the same
// payload source, into the same plan.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "passes.hpp"
#include "ts/loss.hpp"
#include "ts/plan.hpp"
#include "ts/survey.hpp"

namespace zaltrin::ts {

// Walks the track of `track` in the file `fd` (plan.layout, read up to plan.end). Where
// `survey` rides along (the first walk), every unit of the file goes to it, and *end receives
// the length of the file as read. `losses` tells what its gaps lost; the units whose
// transport_error_indicator is cleared go to clearErrorAt, the lines to `messages`. False on a
// read error (*error its errno).
bool planAc3Track(int fd, const TsPlan& plan, const PassShape& shape, TrackPlan* track, std::vector<int64_t>* clearErrorAt,
                  FILE* messages, Survey* survey, const LossSurvey* losses, int64_t* end, int* error);

}  // namespace zaltrin::ts
