// The repair of the AC-3 tracks inside a transport stream, in place: every packet goes out
// where it came, byte for byte, except the payload bytes of damaged AC-3 frames, which become
// true silence of the same length, and the transport_error_indicator of packets whose payload
// is then all checked or replaced. Two passes over the file: the plan (the tables, then for
// each track its payload walked by the robust frame walker, collecting a list of edits) reads
// only; the copy reads only the stretches of packets around the edits, applies them on the way
// to the sink, and has the kernel copy the packets between the stretches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "json.hpp"
#include "progress.hpp"
#include "passes.hpp"
#include "status.hpp"
#include "ts/packet.hpp"
#include "ts/plan.hpp"

namespace zaltrin::ts {

// The packet layout of the input, from its first bytes read through the ring; pitch 0 when it
// is no transport stream.
PacketLayout transportStreamLayout(int fd, const PassShape& shape);

// The reading pass: the program tables, the alignment, then each AC-3 track walked (those on
// `pids` only, where it is not empty); the lines for each frame replaced and each gap, and for
// tracks left alone, go to `messages`.
// `conceal`: what stands in for a damaged or lost frame (--robust's --conceal; silence without).
// `messages` null: none printed. `progress`: the first pass of two, the walk of the tracks the
// file's first packets name (null: none drawn). `events`: each track keeps its lines as events
// for reportTransportStream (false: no report asks for them, and none are held).
TsPlan planTransportStream(int fd, PacketLayout layout, const PassShape& shape, FILE* messages,
                           const std::vector<uint16_t>& pids = {}, Concealment conceal = Concealment::Silence,
                           repair::Progress* progress = nullptr, bool events = true);

// The plan's lines as events of the JSON report (`report` null: none), track by track; each
// names its PID.
void reportTransportStream(const TsPlan& plan, repair::JsonWriter* report);

// The copy: the input into `outFd` with the plan's edits; then one summary line per track (to
// `messages`, unless null). The result's counts add up the tracks' frames (the layout and rate
// those of the first track).
// `progress`: its second pass (null: none drawn).
RepairResult repairTransportStream(int inFd, int outFd, const TsPlan& plan, const PassShape& shape, FILE* messages,
                                   repair::Progress* progress = nullptr);

}  // namespace zaltrin::ts
