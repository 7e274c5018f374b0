// The plan of one track of a transport stream: its PES payload (a source of the block ring over
// the file's cursor) walked by its audio format's frame walker, each frame kept, replaced by
// silence or brought back where packets were lost, into the track's edits. The format is a
// record the plan calls (ts/frame_format.hpp); nothing here knows one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "cursor.hpp"

#include "passes.hpp"
#include "ts/loss.hpp"
#include "ts/payload.hpp"
#include "ts/plan.hpp"
#include "ts/survey.hpp"

namespace zaltrin::ts {

struct PlanWalk;

// The walk of one track over its payload source: a ring and a cursor of its own over the
// source, its format's frame walker over them, and what it decides. Several walk at once over
// one front, a frame each in turn.
struct TrackWalk {
  PayloadSource* source = nullptr;
  repair::Ring* ring = nullptr;
  std::unique_ptr<Cursor> payload;
  FrameWalker* frames = nullptr;
  std::unique_ptr<PlanWalk> walk;
  bool done = false;
  TrackWalk();
  TrackWalk(const TrackWalk&) = delete;
  TrackWalk& operator=(const TrackWalk&) = delete;
  ~TrackWalk();
};

// Starts the walk of `track` (its format set) over `source`; its lines go to `messages` (null: none), its gaps are told by
// `losses`. False when its memory could not be had.
// `conceal`: what stands in for a damaged or lost frame (--robust's strategy). `events`: its lines
// are kept as the plan's events too.
bool startTrackWalk(TrackWalk* walk, PayloadSource* source, TrackPlan* track, FILE* messages, const LossSurvey* losses,
                  Concealment conceal = Concealment::Silence, bool events = true);

// One frame of the walk; false once the payload ended.
bool stepTrackWalk(TrackWalk* walk);

// What lies behind the last frame kept, and the pieces left. False when the payload could not
// be read (*error its errno; EOVERFLOW: the source left the shared pass).
bool finishTrackWalk(TrackWalk* walk, int* error);

}  // namespace zaltrin::ts
