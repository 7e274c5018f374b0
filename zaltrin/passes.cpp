#include "passes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fd.hpp"
#include "messages.hpp"
#include "ring.hpp"
#include "silence.hpp"
#include "silence_syntax.hpp"
#include "sink.hpp"
#include "walkers.hpp"

namespace zaltrin {

namespace {

void releaseToSink(void* sink, uint64_t end) { repair::sinkRelease(static_cast<repair::Sink*>(sink), end); }

// The classic peak: the first frame with the highest frame-size code, check words not looked at.
bool classicPeak(Cursor* c, PeakFrame* peak, repair::Progress* progress) {
  ClassicWalk walk{c->input.start, false};
  FoundFrame found;
  while (nextClassicFrame(c, &walk, -1, &found)) {
    int32_t avail = 0;
    peak->offer(headerRecord(cursorView(c, found.at, 5, &avail), found.at));
    repair::progressAt(progress, found.at);
  }
  return !c->readError;
}

// The layout of the frame at `frame` for the report.
void noteLayout(RepairCounts* counts, const uint8_t* frame, int32_t bytes) {
  SilenceLayout layout;
  if (counts->haveLayout || !readSilenceLayout(frame, bytes, &layout)) return;
  counts->haveLayout = true;
  counts->fscod = static_cast<uint8_t>(frame[4] >> 6);
  counts->acmod = layout.acmod;
  counts->lfeon = layout.lfeon;
}

// The classic repair: every frame by the classic walk, checked, replaced or grown where it
// must be, and handed to the sink with its lines.
RepairResult repairClassic(Cursor* c, repair::Sink* sink, const ac3FrameInfo& peak, repair::Progress* progress,
                           repair::JsonWriter* report) {
  uint8_t buffer[kFrameBufferBytes];
  ClassicWalk walk{c->input.start, false};
  FoundFrame found;
  uint32_t frameNumber = 0;
  bool written = true;
  RepairResult result;
  RepairCounts& counts = result.counts;
  int64_t covered = 0;  // input bytes inside the frames found
  while (written && nextClassicFrame(c, &walk, -1, &found)) {
    repair::progressAt(progress, found.at);
    ++frameNumber;
    const uint8_t* frame = cursorFrame(c, found.at, found.sizes);
    const FrameCheck check = cursorCheck(c, frame, found.at, found.sizes);
    const bool intact = check.intact;
    const size_t bytes = 2 * static_cast<size_t>(found.sizes.words);
    const unsigned fscod = frame[4] >> 6;  // a table entry: 0 to 2
    ++counts.read;
    ++counts.written;
    ++counts.readAt[fscod];
    ++counts.writtenAt[fscod];
    covered += static_cast<int64_t>(bytes);
    if (intact) {
      ++counts.intact;
      noteLayout(&counts, frame, static_cast<int32_t>(bytes));
    }
    if (intact && (frame[4] & 0x3F) >= peak.frmsizecod) {
      written = sinkFrame(c, sink, frame, found.at, bytes);
      continue;
    }
    std::memcpy(buffer, frame, bytes);
    char lines[kFrameTextBytes];
    size_t length = 0;
    const size_t out = repairFrame(classicRecord(frame, found), intact, frameNumber, peak, buffer, lines, &length,
                                   &counts, report, framesMicroseconds(counts.writtenAt),
                                   check.grownKnown ? &check.grown : nullptr);
    repair::sinkLines(sink, lines, length);
    written = repair::sinkBytes(sink, buffer, out);
  }
  // A frame cut short by the end was counted whole: the bytes outside frames are the rest.
  if (c->end >= c->input.start) {
    const int64_t inputBytes = c->end - c->input.start;
    counts.dropped = inputBytes > covered ? inputBytes - covered : 0;
  }
  const repair::SinkResult closed = repair::sinkClose(sink);
  if (!closed.ok) {
    result.status = RepairStatus::WriteError;
    result.error = closed.error;
  } else if (c->readError) {
    result.status = RepairStatus::ReadError;
    result.error = c->error;
  }
  return result;
}



}  // namespace

// More readers than four gain nothing: the copies out of the page cache then wait on one
// another (bench/README.md).
constexpr long kMostReaders = 4;

namespace {

// The ring of a pass over `input` and its cursor (see PassInput), the readers' work given.
bool openPass(PassInput* in, const repair::RingInput& input, bool checked, const PassShape& shape,
              repair::BlockWork work, void* context, size_t (*workBytes)(size_t blockBytes)) {
  repair::RingShape rs;
  rs.readers = shape.readers;
  rs.stages = 1;
  // The cursor holds two blocks, and the sink's pieces still to be written up to three more.
  rs.slots = shape.readers + 8;
  // Blocks begin on even offsets, so that the inspection pairs bytes as the stream's 16-bit
  // words lie, in either byte order.
  rs.blockBytes = std::max<size_t>(2, shape.blockBytes & ~size_t{1});
  rs.lookahead = kBlockLookahead;
  rs.spin = shape.spin;
  in->ring = repair::ringOpen(rs, input, work, context, work != nullptr ? workBytes(rs.blockBytes) : 0);
  in->cursor.reset(new (std::nothrow) Cursor);
  if (in->ring == nullptr || in->cursor == nullptr) return false;
  return cursorStart(in->cursor.get(), in->ring, input, checked);
}

// A file read with pread from offset 0 up to `end`.
repair::RingInput fileInput(int fd, int64_t end, bool swapPairs) {
  repair::RingInput input;
  input.fd = fd;
  input.start = 0;
  input.end = end;
  input.positional = true;
  input.swapPairs = swapPairs;
  return input;
}

}  // namespace

bool PassInput::open(int fd, int64_t end, bool swapPairs, bool checked, const PassShape& shape,
                     const ac3FrameInfo* growTo) {
  // The check words are tested ahead only by reader threads; read inline, each frame the
  // walk meets is tested where it stands.
  checked = checked && shape.readers > 0;
  if (growTo != nullptr) growTarget = *growTo;
  return openPass(this, fileInput(fd, end, swapPairs), checked, shape, checked ? checkBlockFrames : nullptr,
                  growTo != nullptr ? &growTarget : nullptr, checkedFramesBytes);
}

bool PassInput::openWithWork(int fd, int64_t end, const PassShape& shape, repair::BlockWork work, void* context,
                             size_t (*workBytes)(size_t blockBytes)) {
  return openPass(this, fileInput(fd, end, false), false, shape, work, context, workBytes);
}

bool PassInput::openInput(const repair::RingInput& input, const PassShape& shape) {
  return openPass(this, input, false, shape, nullptr, nullptr, nullptr);
}

repair::Sink* PassInput::openSink(int outFd, FILE* messages, const PassShape& shape, bool swapPairs) {
  repair::SinkShape sinkShape;
  sinkShape.threaded = shape.threadedSink;
  sinkShape.swapPairs = swapPairs;
  sinkShape.ring = ring;  // frames kept as they came are written from their block
  repair::Sink* sink = repair::sinkOpen(outFd, messages, sinkShape);
  if (sink == nullptr) return nullptr;
  cursor->release = releaseToSink;
  cursor->releaseContext = sink;
  return sink;
}

PassInput::~PassInput() { repair::ringClose(ring); }

InputSnapshot snapshotOf(const struct stat& st) {
  InputSnapshot snap;
  snap.device = static_cast<uint64_t>(st.st_dev);
  snap.inode = static_cast<uint64_t>(st.st_ino);
  snap.sized = S_ISREG(st.st_mode) && st.st_size > 0;
  snap.size = static_cast<int64_t>(st.st_size);
  snap.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  snap.mtimeNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return snap;
}

bool inputUnchanged(int fd, const InputSnapshot& snapshot, int64_t end, const Cursor* c, int64_t* grewBy) {
  *grewBy = 0;
  if (cursorCameShort(c)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const InputSnapshot now = snapshotOf(st);
  if (now.device != snapshot.device || now.inode != snapshot.inode) return false;
  if (!snapshot.sized) return true;
  if (now.size < end) return false;
  if (now.size > end) {
    *grewBy = now.size - end;
    return true;
  }
  return now.mtimeSeconds == snapshot.mtimeSeconds && now.mtimeNanoseconds == snapshot.mtimeNanoseconds;
}

PassShape passShapeForMachine() {
  const long processors = repair::usableProcessors();
  PassShape shape;
  shape.readers = static_cast<int>(std::max<long>(0, std::min<long>(processors - 1, kMostReaders)));
  shape.threadedSink = processors >= 2;
  shape.spin = processors >= shape.readers + 3;
  return shape;
}

int repairPasses(const RepairOptions& options) { return options.robust ? 3 : 2; }

RepairPlan planRepair(int inFd, RepairOptions options) {
  RepairPlan plan;
  plan.options = options;
  const auto failed = [&plan](InputVerdict verdict, int error) {
    plan.verdict = verdict;
    plan.error = error;
    return plan;
  };
  // A regular file is read up to the length it has now; anything else (and a file that reports
  // no size, as /proc files do) up to its end. The length the first pass read is the input's
  // for every later pass.
  struct stat st {};
  if (fstat(inFd, &st) != 0) return failed(InputVerdict::ReadError, errno);
  plan.snapshot = snapshotOf(st);
  if (plan.snapshot.sized) plan.end = plan.snapshot.size;

  StreamWalk walk;
  PeakFrame peak;
  {
    PassInput first;
    if (!first.open(inFd, plan.end, false, false, options.shape)) return failed(InputVerdict::ReadError, ENOMEM);
    if (!inspectBlocks(first.cursor.get(), &walk, &peak, options.progress))
      return failed(InputVerdict::ReadError, first.cursor->error);
    const int64_t read = first.cursor->end;
    if (read >= 0 && (plan.end < 0 || read < plan.end)) plan.end = read;
  }
  repair::progressNextPass(options.progress);
  if (walk.check.holdsEac3) return failed(InputVerdict::HoldsEac3, 0);
  plan.order = walk.check.order;
  const bool swapped = plan.order == ByteOrder::Swapped;
  // Without an intact frame the order is Normal, and the classic walk of the first pass found
  // every frame the classic repair would write; --robust has its own rule below.
  if (options.refuseUnrepairable && !swapped && !options.robust && !peak.any) return failed(InputVerdict::NoFrame, 0);
  if (!swapped && !options.robust) {
    plan.peakFrame = peak.any ? peak.frame : ac3FrameInfo{};
    return plan;
  }
  // The pre-scan the first pass could not make: one more pass (the robust pre-scan has its own).
  if (!options.robust && options.progress != nullptr) ++options.progress->passes;
  PassInput scan;
  if (!scan.open(inFd, plan.end, swapped, options.robust, options.shape)) return failed(InputVerdict::ReadError, ENOMEM);
  Cursor* c = scan.cursor.get();
  if (options.robust) {
    plan.robustScan = scanRobust(c, options.progress);
    // The odd last byte of a swapped input lies outside every frame.
    if (swapped) {
      const off_t size = lseek(inFd, 0, SEEK_END);
      if (size > 0) plan.robustScan.unpairedBytes = size % 2;
    }
  } else {
    PeakFrame swappedPeak;
    classicPeak(c, &swappedPeak, options.progress);
    plan.peakFrame = swappedPeak.any ? swappedPeak.frame : ac3FrameInfo{};
  }
  if (c->readError) return failed(InputVerdict::ReadError, c->error);
  int64_t grewBy = 0;
  if (!inputUnchanged(inFd, plan.snapshot, plan.end, c, &grewBy)) return failed(InputVerdict::Changed, 0);
  if (options.refuseUnrepairable && options.robust && !plan.robustScan.haveIntact)
    return failed(InputVerdict::NoIntactFrame, 0);
  return plan;
}

RepairResult runRepair(int inFd, int outFd, const RepairPlan& plan, FILE* messages) {
  repair::progressNextPass(plan.options.progress);
  const bool swapped = plan.order == ByteOrder::Swapped;
  PassInput reading;
  // The repair grows shorter frames to the peak: the readers compute their check words.
  const ac3FrameInfo* growTo = plan.options.robust ? &plan.robustScan.peak : &plan.peakFrame;
  if (!reading.open(inFd, plan.end, swapped, true, plan.options.shape, growTo))
    return RepairResult{RepairStatus::ReadError, ENOMEM, 0, {}};
  repair::Sink* sink = reading.openSink(outFd, messages, plan.options.shape, swapped);
  if (sink == nullptr) return RepairResult{RepairStatus::WriteError, ENOMEM, 0, {}};
  RepairResult result =
      plan.options.robust
          ? repairRobust(reading.cursor.get(), sink, plan.robustScan, plan.options.conceal, messages, nullptr,
                         plan.options.progress, plan.options.report)
          : repairClassic(reading.cursor.get(), sink, plan.peakFrame, plan.options.progress, plan.options.report);
  if (result.status != RepairStatus::Completed) return result;
  if (!inputUnchanged(inFd, plan.snapshot, plan.end, reading.cursor.get(), &result.unreadBytes)) {
    result.status = RepairStatus::InputChanged;
    result.unreadBytes = 0;
  }
  return result;
}

size_t repairFrame(ac3FrameInfo fi, bool intact, uint32_t frameNumber, const ac3FrameInfo& peak, uint8_t* frame,
                   char* lines, size_t* linesLength, RepairCounts* counts, repair::JsonWriter* report,
                   uint64_t micros, const CheckWords* grown) {
  const uint32_t elapsedMs = frameNumber * 32;  // 32 ms per frame: 1536 samples at 48 kHz
  RepairCounts ignored;
  RepairCounts& count = counts != nullptr ? *counts : ignored;
  const int64_t offset = fi.filePos;
  const int64_t time = static_cast<int64_t>(micros);
  char* const start = lines + *linesLength;
  char* at = start;
  if (!intact) {
    at = putReplacedBySilence(at, frameNumber, elapsedMs);
    ++count.replaced;
    repair::jsonEvent(report, "replaced", "frame", frameNumber, offset, time);
    copySilence(fi, frame);  // the record still describes the damaged frame
  }
  if (fi.frmsizecod < peak.frmsizecod) {
    if (patchFrame(&fi, frame, peak, intact ? grown : nullptr) == -1) {
      at = putNotPatched(at, frameNumber, elapsedMs, fi.frmsizecod, peak.frmsizecod);
      ++count.refused;
      repair::jsonEvent(report, "refused", "frame", frameNumber, offset, time);
    } else {
      at = putPatched(at, frameNumber, elapsedMs, fi.frmsizecod);
      ++count.patched;
      repair::jsonEvent(report, "patched", "frame", frameNumber, offset, time);
    }
  }
  *linesLength += static_cast<size_t>(at - start);
  return static_cast<size_t>(fi.frameSize) * 2;
}

}  // namespace zaltrin
