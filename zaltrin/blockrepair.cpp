#include "blockrepair.hpp"

#include <pthread.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd.hpp"
#include "silence.hpp"

namespace zaltrin {

namespace {

constexpr int32_t shortestFrameBytes() {
  int32_t shortest = kMaxFrameBytes;
  for (uint32_t fscod = 0; fscod < 3; ++fscod)
    for (uint32_t code = 0; code < 38; ++code) shortest = std::min(shortest, 2 * sizeLookup(fscod, code).words);
  return shortest;
}
constexpr size_t kShortestFrameBytes = static_cast<size_t>(shortestFrameBytes());
static_assert(kShortestFrameBytes == 128, "32 kbit/s at 48 kHz: 64 words");

// What one block hands to the next: the bytes from a sync word whose frame (or header) runs
// past the block's end, less than the longest frame.
constexpr size_t kCarryBytes = 4096;
static_assert(kCarryBytes >= static_cast<size_t>(kMaxFrameBytes), "a frame cut by a block end fits");
constexpr size_t kMaxBlockFrames = (kCarryBytes + kRepairBlockBytes) / kShortestFrameBytes + 1;
// Blocks are found and read by one thread, prepared (checked, and their damaged or short
// frames rewritten) by up to kMaxWorkers at once, and written in order by one more.
constexpr int kMaxWorkers = 4;
constexpr int kMaxSlots = kMaxWorkers + 4;
// One write of kRepairWriteBytes gathers at most a segment per frame and one more for the
// frame cut by its start, so that a write is never cut short for want of segments; writev
// writes them repair::kWritevSegments at a time.
constexpr int kMaxWriteSegments = static_cast<int>(kRepairWriteBytes / kShortestFrameBytes) + 2;
// A frame rewritten for the output is built with room for copySilence, which may put down a
// stored frame whole; its messages take at most two lines.
constexpr size_t kRewriteRoom = static_cast<size_t>(kFrameBufferBytes);
// What a block holds of its output and message lines: a block of frames all grown by half,
// and their lines. A block that needs more leaves the rest to the writer.
constexpr size_t kSlotRewrittenBytes = kRepairBlockBytes + (kRepairBlockBytes >> 1) + kRewriteRoom;
constexpr size_t kSlotTextBytes = size_t{256} << 10;
// The writer's own rewritten frames, one behind the other. Twice what one write can hold, so
// that starting over at the front never touches bytes still waiting to be written.
constexpr size_t kWriterRewrittenBytes = 2 * (kRepairWriteBytes + kRewriteRoom);

// One frame found in a block: where it starts, its length in bytes, its byte 4, whether both
// check words pass, and where its output and its message lines are, once prepared.
struct BlockFrame {
  uint32_t at;
  uint16_t bytes;
  uint8_t sizeByte;
  uint8_t intact;
  uint8_t rewritten;  // the output is outBytes at rewritten + out, else the frame as read
  uint16_t outBytes;
  uint32_t out;
  uint32_t textEnd;   // the frame's lines end here in the block's text
};

struct Slot {
  // The carry from the block before, the block, and room to zero-fill a frame cut short by
  // the end of the input.
  uint8_t data[kCarryBytes + kRepairBlockBytes + kMaxFrameBytes];
  int64_t begin;        // input offset of data[0]
  size_t len;           // bytes of data that came from the input
  uint32_t count;       // frames found
  uint32_t firstFrame;  // the number of the frame before the first, counted as the messages do
  bool last;            // the input ends in this block, or a read failed
  int readError;        // errno of the read that failed, 0 if none
  uint32_t prepared;    // frames [0, prepared) have their output and lines ready
  size_t rewrittenUsed;
  size_t textUsed;
  BlockFrame frames[kMaxBlockFrames];
  uint8_t rewritten[kSlotRewrittenBytes];
  char text[kSlotTextBytes];
};

Slot slots[kMaxSlots];

// The reading step: where the next block starts and the bytes carried to it.
struct ReadState {
  int fd;
  int64_t next;
  size_t blockBytes;
  uint32_t frames;  // found so far
  size_t carryLen;
  uint8_t carry[kCarryBytes];
};

// The frames of data[0, len) by the classic search: a sync word 0x0B 0x77 whose byte 4 has a
// table entry begins a frame, the next search starts where it ends; the byte behind a 0x0B
// that is not 0x77 is never a first sync byte, and the search resumes right behind a sync word
// whose byte 4 has no entry. Unless the input ends here, a frame or header that runs past len
// waits for the next block: returns where those bytes start (len when none). At the end, a
// frame cut short is zero-filled to its length and fewer than three bytes behind a sync word
// are no frame.
size_t findFrames(Slot& s, bool atEnd) {
  uint8_t* d = s.data;
  const size_t len = s.len;
  uint32_t n = 0;
  size_t q = 0;
  size_t carryFrom = len;
  while (q < len) {
    size_t sync = q;
    if (d[q] != 0x0B) {
      const void* hit = std::memchr(d + q, 0x0B, len - q);
      if (hit == nullptr) break;
      sync = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    }
    if (sync + 1 >= len) {
      if (!atEnd) carryFrom = sync;
      break;
    }
    if (d[sync + 1] != 0x77) {
      q = sync + 2;
      continue;
    }
    if (sync + 4 >= len) {
      if (!atEnd) carryFrom = sync;
      break;
    }
    const FrameSizes sizes = sizeLookup(static_cast<uint32_t>(d[sync + 4]) >> 6, d[sync + 4] & 0x3Fu);
    if (sizes.words == 0) {
      q = sync + 2;
      continue;
    }
    const size_t bytes = 2 * static_cast<size_t>(sizes.words);
    if (sync + bytes > len) {
      if (!atEnd) {
        carryFrom = sync;
        break;
      }
      std::memset(d + len, 0, sync + bytes - len);
    }
    s.frames[n++] = BlockFrame{static_cast<uint32_t>(sync), static_cast<uint16_t>(bytes), d[sync + 4], 0, 0, 0, 0, 0};
    q = sync + bytes;
  }
  s.count = n;
  return carryFrom;
}

// Fills `s` with the carry and the next block of the input and finds its frames.
void readBlock(ReadState& r, Slot& s) {
  s.begin = r.next - static_cast<int64_t>(r.carryLen);
  std::memcpy(s.data, r.carry, r.carryLen);
  s.len = r.carryLen;
  s.count = 0;
  s.readError = 0;
  s.last = false;
  s.firstFrame = r.frames;
  const repair::ReadResult read = repair::preadFull(r.fd, s.data + s.len, r.blockBytes, r.next);
  if (read.error != 0) {
    s.readError = read.error;
    s.last = true;
    return;
  }
  const size_t got = read.bytes;
  const bool atEnd = got < r.blockBytes;
  r.next += static_cast<int64_t>(got);
  s.len += got;
  const size_t carryFrom = findFrames(s, atEnd);
  r.carryLen = s.len - carryFrom;
  std::memcpy(r.carry, s.data + carryFrom, r.carryLen);
  r.frames += s.count;
  s.last = atEnd;
}


ac3FrameInfo recordOf(const Slot& s, const BlockFrame& f) {
  const uint8_t* frame = s.data + f.at;
  const int32_t n = f.bytes;
  ac3FrameInfo fi = headerRecord(frame, s.begin + f.at);
  fi.crc2 = (static_cast<uint32_t>(frame[n - 2]) << 8) | frame[n - 1];
  fi.auxFlag = frame[n - 3] & 0x02;
  return fi;
}

// True when the frame goes out as it came: intact, and not below the peak.
bool keptAsRead(const BlockFrame& f, const ac3FrameInfo& peak) {
  return f.intact != 0 && (f.sizeByte & 0x3F) >= peak.frmsizecod;
}

// The frame `f` of block `s`, rewritten into buf (kRewriteRoom bytes) by repairFrame.
size_t rewriteFrame(const Slot& s, const BlockFrame& f, uint32_t frameNumber, const ac3FrameInfo& peak, uint8_t* buf,
                    char* text, size_t* textLen) {
  std::memcpy(buf, s.data + f.at, f.bytes);
  return repairFrame(recordOf(s, f), f.intact != 0, frameNumber, peak, buf, text, textLen);
}

// Checks every frame of the block; where one needs rewriting, builds the block's output and
// lines in order, as far as the block's room for them goes; the writer does the rest.
void prepareBlock(Slot& s, const ac3FrameInfo& peak, bool wholeBlock) {
  s.rewrittenUsed = 0;
  s.textUsed = 0;
  s.prepared = s.count;
  bool allKept = true;
  for (uint32_t i = 0; i < s.count; ++i) {
    BlockFrame& f = s.frames[i];
    const FrameSizes sizes = sizeLookup(static_cast<uint32_t>(f.sizeByte) >> 6, f.sizeByte & 0x3Fu);
    f.intact = checkWordsPass(s.data + f.at, sizes) ? 1 : 0;
    f.rewritten = 0;
    f.textEnd = 0;
    allKept = allKept && keptAsRead(f, peak);
  }
  if (allKept) return;  // the block goes out as it came, straight from where it lies
  // With workers to spare, the block's output is built here whole, its kept frames copied
  // between the rewritten ones, so that the writer hands the kernel long runs instead of a
  // piece per frame; on two processors that copy costs more than it saves.
  for (uint32_t i = 0; i < s.count; ++i) {
    BlockFrame& f = s.frames[i];
    if (s.rewrittenUsed + kRewriteRoom > kSlotRewrittenBytes || s.textUsed + kFrameTextBytes > kSlotTextBytes) {
      s.prepared = i;
      return;
    }
    uint8_t* out = s.rewritten + s.rewrittenUsed;
    f.rewritten = 1;
    f.out = static_cast<uint32_t>(s.rewrittenUsed);
    if (keptAsRead(f, peak) && !wholeBlock) {
      f.rewritten = 0;
    } else if (keptAsRead(f, peak)) {
      std::memcpy(out, s.data + f.at, f.bytes);
      f.outBytes = f.bytes;
    } else {
      f.outBytes = static_cast<uint16_t>(
          rewriteFrame(s, f, s.firstFrame + i + 1, peak, out, s.text, &s.textUsed));
    }
    if (f.rewritten) s.rewrittenUsed += f.outBytes;
    f.textEnd = static_cast<uint32_t>(s.textUsed);
  }
}

// The writing step. The output goes out in pieces of exactly kRepairWriteBytes, as through a
// stdio buffer of that size, gathered from the blocks and from the frames rewritten here; a
// block stays in use until its last byte has been written.
struct WriteState {
  int fd;
  const ac3FrameInfo* peak;
  FILE* messages;
  repair::Progress* progress;
  int slotCount;
  iovec segments[kMaxWriteSegments];
  int segmentCount = 0;
  size_t pending = 0;       // bytes in segments
  uint64_t oldestHeld = 0;  // the first block a segment points into, while pending > 0
  size_t rewrittenUsed = 0;
  uint8_t rewritten[kWriterRewrittenBytes];
  // The bytes of a piece not yet full, copied out of the blocks they lay in so that those
  // blocks can be read into again.
  uint8_t held[kRepairWriteBytes];
  // The lines of the block being written: those up to textDue belong to frames already
  // queued and are printed before the next write, as a frame's lines come before its bytes.
  const char* text = nullptr;
  size_t textPrinted = 0;
  size_t textDue = 0;
  int error = 0;  // errno of the write that failed
};

WriteState writer;

void printDueLines(WriteState& w) {
  if (w.textDue == w.textPrinted) return;
  std::fwrite(w.text + w.textPrinted, 1, w.textDue - w.textPrinted, w.messages);
  w.textPrinted = w.textDue;
}

// Writes the gathered segments whole. False on a write error (w.error says why).
bool flushSegments(WriteState& w) {
  printDueLines(w);
  const repair::IoResult wrote = repair::writeAllParts(w.fd, w.segments, w.segmentCount);
  if (!wrote.ok) {
    w.error = wrote.error;
    return false;
  }
  w.segmentCount = 0;
  w.pending = 0;
  return true;
}

// Queues bytes for the output; `block` is the sequence number of the block they lie in. A
// full piece goes out when the next byte comes, as a full stdio buffer is written by the
// fwrite that does not fit in it: the lines of a frame that begins right behind the piece are
// printed before that write.
bool emit(WriteState& w, const uint8_t* bytes, size_t n, uint64_t block) {
  while (n > 0) {
    if (w.pending == kRepairWriteBytes && !flushSegments(w)) return false;
    const size_t take = std::min(n, kRepairWriteBytes - w.pending);
    iovec* last = w.segmentCount > 0 ? &w.segments[w.segmentCount - 1] : nullptr;
    if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == bytes) {
      last->iov_len += take;
    } else {
      if (w.segmentCount == kMaxWriteSegments && !flushSegments(w)) return false;
      w.segments[w.segmentCount++] = iovec{const_cast<uint8_t*>(bytes), take};
    }
    if (w.pending == 0) w.oldestHeld = block;
    w.pending += take;
    bytes += take;
    n -= take;
  }
  return true;
}

// Copies the queued bytes into w.held, so that no segment points into a block any more.
void holdPending(WriteState& w) {
  size_t used = 0;
  int first = 0;
  if (w.segmentCount > 0 && w.segments[0].iov_base == w.held) {
    used = w.segments[0].iov_len;
    first = 1;
  }
  for (int i = first; i < w.segmentCount; ++i) {
    std::memcpy(w.held + used, w.segments[i].iov_base, w.segments[i].iov_len);
    used += w.segments[i].iov_len;
  }
  w.segments[0] = iovec{w.held, used};
  w.segmentCount = used > 0 ? 1 : 0;
}

// The frames of one block, in order: the progress, the lines, the bytes queued for output.
// Frames the preparing step left are checked and rewritten here.
bool writeBlock(WriteState& w, Slot& s, uint64_t block) {
  w.text = s.text;
  w.textPrinted = 0;
  w.textDue = 0;
  for (uint32_t i = 0; i < s.count; ++i) {
    const BlockFrame& f = s.frames[i];
    progressAt(w.progress, s.begin + f.at);
    if (i < s.prepared) {
      w.textDue = f.textEnd;
      const bool ok = f.rewritten ? emit(w, s.rewritten + f.out, f.outBytes, block)
                                  : emit(w, s.data + f.at, f.bytes, block);
      if (!ok) return false;
      continue;
    }
    printDueLines(w);
    if (keptAsRead(f, *w.peak)) {
      if (!emit(w, s.data + f.at, f.bytes, block)) return false;
      continue;
    }
    if (w.rewrittenUsed + kRewriteRoom > kWriterRewrittenBytes) w.rewrittenUsed = 0;
    uint8_t* buf = w.rewritten + w.rewrittenUsed;
    char text[kFrameTextBytes];
    size_t textLen = 0;
    const size_t bytes = rewriteFrame(s, f, s.firstFrame + i + 1, *w.peak, buf, text, &textLen);
    std::fwrite(text, 1, textLen, w.messages);
    if (!emit(w, buf, bytes, block)) return false;
    w.rewrittenUsed = static_cast<size_t>(buf + bytes - w.rewritten);
  }
  printDueLines(w);  // the block's text is gone once the block is let go of
  return true;
}

// The blocks through the three steps. Block b lives in slot b % slotCount; a slot is filled
// again once the writer let go of the block in it.
struct Pipeline {
  // One condition for each kind of waiter, so that a change wakes only the thread it is for:
  // waking a thread costs tens of microseconds on the virtual machines we run on.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t freed = PTHREAD_COND_INITIALIZER;  // the reader waits for a free slot
  pthread_cond_t readDone = PTHREAD_COND_INITIALIZER;   // workers wait for a block read
  pthread_cond_t preparedDone = PTHREAD_COND_INITIALIZER;  // the writer waits for a block prepared
  int slotCount = 1;
  bool wholeBlocks = false;  // workers build the whole output of a block with frames to rewrite
  const ac3FrameInfo* peak = nullptr;
  uint64_t read = 0;      // blocks read
  uint64_t claimed = 0;   // blocks taken by a preparing worker
  uint64_t prepared[kMaxSlots] = {};  // b + 1 once block b in that slot is prepared
  uint64_t released = 0;  // blocks the writer let go of
  uint64_t blocks = UINT64_MAX;  // the number of blocks, once the last is read
  bool stop = false;      // the writer ended: the others end too
  RepairStatus status = RepairStatus::Completed;
  int error = 0;
};

Pipeline stages;

void publish(uint64_t* counter, uint64_t value, pthread_cond_t* waiters) {
  pthread_mutex_lock(&stages.lock);
  *counter = value;
  pthread_cond_broadcast(waiters);
  pthread_mutex_unlock(&stages.lock);
}

void stopAll() {
  stages.stop = true;
  pthread_cond_broadcast(&stages.freed);
  pthread_cond_broadcast(&stages.readDone);
  pthread_cond_broadcast(&stages.preparedDone);
}

// Waits until *ready exceeds b; false when the run stops first.
bool waitFor(const uint64_t* ready, uint64_t b, pthread_cond_t* changed) {
  pthread_mutex_lock(&stages.lock);
  while (!stages.stop && *ready <= b) pthread_cond_wait(changed, &stages.lock);
  const bool go = !stages.stop;
  pthread_mutex_unlock(&stages.lock);
  return go;
}

void* prepareThread(void*) {
  for (;;) {
    // A worker takes the next block once it is read, so that a block read needs only one
    // worker woken.
    pthread_mutex_lock(&stages.lock);
    while (!stages.stop && stages.claimed >= stages.read && stages.claimed < stages.blocks)
      pthread_cond_wait(&stages.readDone, &stages.lock);
    const bool go = !stages.stop && stages.claimed < stages.read;
    const uint64_t b = stages.claimed;
    if (go) ++stages.claimed;
    pthread_mutex_unlock(&stages.lock);
    if (!go) return nullptr;
    const int k = static_cast<int>(b % static_cast<uint64_t>(stages.slotCount));
    prepareBlock(slots[k], *stages.peak, stages.wholeBlocks);
    publish(&stages.prepared[k], b + 1, &stages.preparedDone);
  }
}

// Lets go of the blocks no queued segment points into. Copies the queued bytes out rather
// than hold so many blocks that the reader has no slot left.
void releaseAfter(WriteState& w, uint64_t b) {
  if (w.pending > 0 && b + 2 - w.oldestHeld > static_cast<uint64_t>(w.slotCount)) {
    holdPending(w);
    w.oldestHeld = b + 1;
  }
  publish(&stages.released, w.pending == 0 ? b + 1 : w.oldestHeld, &stages.freed);
}

void* writeThread(void*) {
  WriteState& w = writer;
  for (uint64_t b = 0;; ++b) {
    const int k = static_cast<int>(b % static_cast<uint64_t>(w.slotCount));
    if (!waitFor(&stages.prepared[k], b, &stages.preparedDone)) return nullptr;
    Slot& s = slots[k];
    // Taken before the slot is let go of: the reader fills it again at once.
    const bool last = s.last;
    const int readError = s.readError;
    bool ok = writeBlock(w, s, b);
    if (ok && last) ok = flushSegments(w);
    if (ok && !last) releaseAfter(w, b);
    pthread_mutex_lock(&stages.lock);
    if (!ok) {
      stages.status = RepairStatus::WriteError;
      stages.error = w.error;
    } else if (last && readError != 0) {
      stages.status = RepairStatus::ReadError;
      stages.error = readError;
    }
    if (!ok || last) stopAll();
    pthread_mutex_unlock(&stages.lock);
    if (!ok || last) return nullptr;
  }
}

RepairStatus finish(RepairStatus status, int error) {
  errno = error;
  return status;
}

RepairStatus runInOneThread(ReadState& r, WriteState& w, const ac3FrameInfo& peak) {
  Slot& s = slots[0];
  for (uint64_t b = 0;; ++b) {
    readBlock(r, s);
    prepareBlock(s, peak, false);
    if (!writeBlock(w, s, b)) return finish(RepairStatus::WriteError, w.error);
    if (!s.last) {
      holdPending(w);  // the slot is read into again
      continue;
    }
    if (!flushSegments(w)) return finish(RepairStatus::WriteError, w.error);
    if (s.readError != 0) return finish(RepairStatus::ReadError, s.readError);
    return RepairStatus::Completed;
  }
}

// Ends the started workers; the run has not begun.
void endWorkers(const pthread_t* ids, int n) {
  pthread_mutex_lock(&stages.lock);
  stopAll();
  pthread_mutex_unlock(&stages.lock);
  for (int i = 0; i < n; ++i) pthread_join(ids[i], nullptr);
}

}  // namespace

size_t repairFrame(ac3FrameInfo fi, bool intact, uint32_t frameNumber, const ac3FrameInfo& peak, uint8_t* frame,
                   char* lines, size_t* linesLength) {
  const uint32_t elapsedMs = frameNumber * 32;  // 32 ms per frame: 1536 samples at 48 kHz
  char* at = lines + *linesLength;
  int n = 0;
  if (!intact) {
    n += std::snprintf(at + n, kFrameTextBytes - static_cast<size_t>(n), "Replacing Frame %u (%ums) with silence\n",
                       frameNumber, elapsedMs);
    copySilence(fi, frame);  // the record still describes the damaged frame
  }
  if (fi.frmsizecod < peak.frmsizecod) {
    if (patchFrame(&fi, frame, peak) == -1) {
      n += std::snprintf(at + n, kFrameTextBytes - static_cast<size_t>(n),
                         "Could not patch frame %u (%ums) from %d to %d bitrate.\n", frameNumber, elapsedMs,
                         fi.frmsizecod, peak.frmsizecod);
    } else {
      n += std::snprintf(at + n, kFrameTextBytes - static_cast<size_t>(n), "Patched Frame %u (%ums) to %d bitrate\n",
                         frameNumber, elapsedMs, fi.frmsizecod);
    }
  }
  *linesLength += static_cast<size_t>(n);
  return static_cast<size_t>(fi.frameSize) * 2;
}

RepairStatus repairBlocks(int inFd, int64_t start, int outFd, const ac3FrameInfo& peakFrame, FILE* messages,
                          repair::Progress* progress, RepairShape shape) {
  static ReadState reader;
  reader.fd = inFd;
  reader.next = start;
  reader.blockBytes = std::max<size_t>(1, std::min(shape.blockBytes, kRepairBlockBytes));
  reader.frames = 0;
  reader.carryLen = 0;
  const int workers = std::max(1, std::min(shape.threads - 2, kMaxWorkers));
  WriteState& w = writer;
  w.fd = outFd;
  w.peak = &peakFrame;
  w.messages = messages;
  w.progress = progress;
  w.slotCount = shape.threads < 2 ? 1 : workers + 4;
  w.segmentCount = 0;
  w.pending = 0;
  w.rewrittenUsed = 0;
  w.error = 0;
  if (shape.threads < 2) return runInOneThread(reader, w, peakFrame);

  stages.slotCount = w.slotCount;
  stages.wholeBlocks = workers >= 2;
  stages.peak = &peakFrame;
  stages.read = stages.claimed = stages.released = 0;
  for (uint64_t& p : stages.prepared) p = 0;
  stages.blocks = UINT64_MAX;
  stages.stop = false;
  stages.status = RepairStatus::Completed;
  stages.error = 0;
  pthread_t ids[kMaxWorkers + 1];
  int started = 0;
  for (; started <= workers; ++started) {
    void* (*job)(void*) = started < workers ? prepareThread : writeThread;
    if (pthread_create(&ids[started], nullptr, job, nullptr) != 0) break;
  }
  if (started <= workers) {  // not every thread could be had: one thread does it all
    endWorkers(ids, started);
    stages.stop = false;
    w.slotCount = 1;
    return runInOneThread(reader, w, peakFrame);
  }
  const uint64_t slotCount = static_cast<uint64_t>(w.slotCount);
  for (uint64_t b = 0;; ++b) {
    // The slot of block b is free once the writer let go of block b - slotCount.
    if (b >= slotCount && !waitFor(&stages.released, b - slotCount, &stages.freed)) break;
    Slot& s = slots[b % slotCount];
    readBlock(reader, s);
    pthread_mutex_lock(&stages.lock);
    stages.read = b + 1;
    if (s.last) {
      stages.blocks = b + 1;
      pthread_cond_broadcast(&stages.readDone);  // the workers end
    } else {
      pthread_cond_signal(&stages.readDone);
    }
    pthread_mutex_unlock(&stages.lock);
    if (s.last) break;
  }
  for (int i = 0; i <= workers; ++i) pthread_join(ids[i], nullptr);
  return finish(stages.status, stages.error);
}

RepairShape repairShapeForMachine() {
  const long processors = repair::usableProcessors();
  if (processors < 2) return RepairShape{1, kRepairBlockBytes};
  return RepairShape{static_cast<int>(std::min<long>(processors, kMaxWorkers + 2)), kRepairBlockBytes};
}

}  // namespace zaltrin
