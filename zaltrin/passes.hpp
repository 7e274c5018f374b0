// The passes of a repair: the plan, which only reads (byte order, E-AC-3, the peak), and the
// repair, which walks the frames again, rewrites those that need it and hands them to the
// sink; and the one per-frame repair step with its messages.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "cursor.hpp"
#include "detect.hpp"
#include "frame.hpp"
#include "messages.hpp"
#include "json.hpp"
#include "progress.hpp"
#include "robust.hpp"
#include "status.hpp"

namespace zaltrin {

// How the work is cut: reader threads of the ring (0: the walking thread reads), the block
// size, and whether the sink writes in a thread of its own.
struct PassShape {
  int readers = 0;
  size_t blockBytes = size_t{1} << 20;
  bool threadedSink = false;
  bool spin = false;  // a waiting thread looks again for a while before it sleeps
};

// The shape for this machine: a reader per processor beside the walking thread, at most four,
// and a writer thread where two processors or more may be used.
PassShape passShapeForMachine();

// The ring over an input and the cursor on it, as a pass opens them: read with pread from
// offset 0 up to `end` (-1: up to where reads end), pairs exchanged where asked, the check
// words tested by the readers where `checked` and reader threads run.
struct PassInput {
  repair::Ring* ring = nullptr;
  std::unique_ptr<Cursor> cursor;
  // growTo: the frame the repair grows shorter frames to, whose grown check words the readers
  // then compute ahead too (null: none).
  bool open(int fd, int64_t end, bool swapPairs, bool checked, const PassShape& shape,
            const ac3FrameInfo* growTo = nullptr);
  // The same in normal order with a per-block work of the caller's own in place of the check
  // words: `work` runs on every block as it is read (by its reader, or inline), with
  // workBytes(the ring's block size) bytes of room in block->work; `context` outlives the ring.
  bool openWithWork(int fd, int64_t end, const PassShape& shape, repair::BlockWork work, void* context,
                    size_t (*workBytes)(size_t blockBytes));
  // An input described whole (another source of bytes than pread of a file), with no work.
  bool openInput(const repair::RingInput& input, const PassShape& shape);
  // The sink of a repair into `outFd` (pairs exchanged on the way out where asked), which
  // writes the bytes kept as they came from their blocks and releases those blocks to the ring;
  // null when it cannot be had.
  repair::Sink* openSink(int outFd, FILE* messages, const PassShape& shape, bool swapPairs);
  ac3FrameInfo growTarget;  // what the readers' work points to while the ring runs
  PassInput() = default;
  PassInput(const PassInput&) = delete;
  PassInput& operator=(const PassInput&) = delete;
  ~PassInput();
};

// What the reading steps found. The refusals come before the output is touched: a transport
// stream (its AC-3 must be taken out first), E-AC-3, no AC-3 frame at all (the classic output
// would be empty), and for --robust no intact frame to decide from.
enum class InputVerdict { Repairable, HoldsEac3, NoFrame, NoIntactFrame, ReadError, Changed };

// The input as the first pass found it, so that every later pass reads exactly its bytes and
// can tell whether it changed meanwhile.
struct InputSnapshot {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool sized = false;  // a regular file that reported its size: size and mtime can be compared
  int64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
};

// The snapshot of an input as fstat found it.
InputSnapshot snapshotOf(const struct stat& st);

// After a pass that read the input again: whether it still holds the bytes the first pass
// read (`snapshot`, `end` bytes; a read came short, or the file is shorter or was rewritten:
// false), and by how many bytes it grew behind them.
bool inputUnchanged(int fd, const InputSnapshot& snapshot, int64_t end, const Cursor* c, int64_t* grewBy);

// The choices of the command line.
struct RepairOptions {
  bool robust = false;           // --robust: the robust walk and its pre-scan instead of the classic ones
  Concealment conceal = Concealment::Repeat;  // --conceal: what stands in for damaged and lost frames (--robust)
  repair::Progress* progress = nullptr;  // the line on a terminal that each pass reports to; null: none
  // The program's refusals of an input with nothing to repair (InputVerdict); the passes
  // alone, as tests and fuzzers call them, repair whatever they are given.
  bool refuseUnrepairable = false;
  repair::JsonWriter* report = nullptr;  // --json: the repair's events, written as they happen; null: none
  PassShape shape = passShapeForMachine();
};

// The passes over a normal-order input that `options` plan: the inspection with the classic
// peak, the robust pre-scan (--robust), the repair. A swapped stream has its pre-scan as a pass
// of its own; planRepair adds it to the progress.
int repairPasses(const RepairOptions& options);

// What the reading steps ahead of the output found.
struct RepairPlan {
  InputVerdict verdict = InputVerdict::Repairable;
  int error = 0;  // errno of a read error
  ByteOrder order = ByteOrder::Normal;
  int64_t end = -1;  // the input's length as the first pass read it; later passes read that far
  InputSnapshot snapshot;
  RepairOptions options;
  ac3FrameInfo peakFrame;  // found in the stream's own byte order
  RobustScan robustScan;   // the same, by the robust pre-scan (options.robust)
};

// The steps that only read `inFd` (seekable, read with pread from offset 0): the byte order
// and the E-AC-3 check, then the pre-scan (classic or robust, as `options` say) in the stream's
// own byte order. Only a Repairable plan is to be run.
RepairPlan planRepair(int inFd, RepairOptions options = RepairOptions{});

// The repair of `inFd` into `outFd` as `plan` says: a swapped stream is read and written with
// its pairs exchanged, so that it is repaired exactly as the same stream in normal order and
// goes out in its own order. Messages are printed to `messages` before the write of the bytes
// they come before. InputChanged when the input is no longer what the first pass read; where
// it only grew, unreadBytes tells by how much (those bytes are not repaired).
RepairResult runRepair(int inFd, int outFd, const RepairPlan& plan, FILE* messages);

// The lines one frame can print: at most two.
constexpr size_t kFrameTextBytes = 2 * kFrameLineBytes;

// The classic loop's work on frame number `frameNumber` (1-based; its time is 32 ms a frame)
// that does not go out as it came: silence for a damaged frame (intact false), growing to the
// peak's size for a shorter one. `frame` (kFrameBufferBytes) holds the frame as read, `fi` its
// record; the output is left there. The lines are added at lines + *linesLength (room for
// kFrameTextBytes), *linesLength grows by their length. Returns the output's length in bytes.
// Each line is also counted in *counts and written as an event to `report` (each when given),
// at `micros`, the time of the frame's end at the stream's own sample rates. `grown`: the check
// words of the intact frame grown to the peak, where the readers computed them (null:
// computed here).
size_t repairFrame(ac3FrameInfo fi, bool intact, uint32_t frameNumber, const ac3FrameInfo& peak, uint8_t* frame,
                   char* lines, size_t* linesLength, RepairCounts* counts = nullptr,
                   repair::JsonWriter* report = nullptr, uint64_t micros = 0, const CheckWords* grown = nullptr);

}  // namespace zaltrin
