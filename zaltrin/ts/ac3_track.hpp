// The plan of one AC-3 track of a transport stream: its PES payload (a source of the block
// ring over the file's cursor) walked by the robust frame walker, each frame kept, replaced by
// silence or brought back where packets were lost, into the track's edits. Another audio
// format of DVB (MPEG-1 Layer II) would have a walk of its own beside this one, over the same
// payload source, into the same plan.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "cursor.hpp"
#include "robust.hpp"

#include "passes.hpp"
#include "ts/loss.hpp"
#include "ts/payload.hpp"
#include "ts/plan.hpp"
#include "ts/survey.hpp"

namespace zaltrin::ts {

struct Ac3Walk;

// The walk of one AC-3 track over its payload source: a ring and a cursor of its own over the
// source, the robust frame walker over them, and what it decides. Several walk at once over
// one front, a frame each in turn.
struct Ac3TrackWalk {
  PayloadSource* source = nullptr;
  repair::Ring* ring = nullptr;
  std::unique_ptr<Cursor> payload;
  std::unique_ptr<RobustReader> reader;
  std::unique_ptr<Ac3Walk> walk;
  bool done = false;
  Ac3TrackWalk();
  Ac3TrackWalk(const Ac3TrackWalk&) = delete;
  Ac3TrackWalk& operator=(const Ac3TrackWalk&) = delete;
  ~Ac3TrackWalk();
};

// Starts the walk of `track` over `source`; its lines go to `messages` (null: none), its gaps are told by
// `losses`. False when its memory could not be had.
// `conceal`: what stands in for a damaged or lost frame (--robust's strategy).
bool startAc3Walk(Ac3TrackWalk* walk, PayloadSource* source, TrackPlan* track, FILE* messages, const LossSurvey* losses,
                  Concealment conceal = Concealment::Silence);

// One frame of the walk; false once the payload ended.
bool stepAc3Walk(Ac3TrackWalk* walk);

// What lies behind the last frame kept, and the pieces left. False when the payload could not
// be read (*error its errno; EOVERFLOW: the source left the shared pass).
bool finishAc3Walk(Ac3TrackWalk* walk, int* error);

}  // namespace zaltrin::ts
