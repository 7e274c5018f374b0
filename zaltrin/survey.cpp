#include "survey.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "fd.hpp"
#include "waiting.hpp"

namespace zaltrin {

namespace {

constexpr int kSurveySlots = kMaxSurveyReaders + 2;

// Block b holds the input from begin = start + b * blockBytes on: its own positions and the
// bytes behind them that their tests read, or up to the end of the input.
struct Slot {
  uint8_t data[kSurveyBlockBytes + kInspectLookahead];
  size_t avail;  // bytes read
  int error;     // errno of a failed read, 0 if none
};

Slot slots[kSurveySlots];

// The classic pre-scan's chain as blocks come: the search starts behind the frame found
// before, a 0x0B not followed by 0x77 has its second byte passed over, a sync word whose byte
// 4 has no table entry is passed over, and fewer than three bytes behind a sync word at the
// end are no frame.
struct Chain {
  int64_t q;  // input offset of the next search start
  bool ended = false;
  PeakFrame peak;
};

// Positions [begin, begin + limit) of the chain; `view` holds `avail` bytes from begin on,
// reaching at least four bytes past limit unless the input ends sooner.
void chainBlock(Chain& c, const uint8_t* view, int64_t begin, size_t limit, size_t avail) {
  while (!c.ended && c.q < begin + static_cast<int64_t>(limit)) {
    const size_t i = static_cast<size_t>(c.q - begin);
    const void* hit = std::memchr(view + i, 0x0B, limit - i);
    if (hit == nullptr) {
      c.q = begin + static_cast<int64_t>(limit);
      return;
    }
    const size_t sync = static_cast<size_t>(static_cast<const uint8_t*>(hit) - view);
    if (sync + 4 >= avail) {  // the input ends before byte 4, or before the second sync byte
      if (sync + 1 < avail && view[sync + 1] != 0x77) {
        c.q = begin + static_cast<int64_t>(sync + 2);
        continue;
      }
      c.ended = true;
      return;
    }
    const uint8_t* h = view + sync;
    if (h[1] != 0x77 || sizeLookup(static_cast<uint32_t>(h[4]) >> 6, h[4] & 0x3Fu).words == 0) {
      c.q = begin + static_cast<int64_t>(sync + 2);
      continue;
    }
    const ac3FrameInfo fi = headerRecord(h, begin + static_cast<int64_t>(sync));
    c.peak.offer(fi);
    c.q = fi.filePos + 2 * static_cast<int64_t>(fi.frameSize);
  }
}

struct Job {
  int fd;
  int64_t start;
  int64_t size;
  size_t blockBytes;
  uint64_t blocks;
  int readers;
  int slotCount;
};

// Reads block b into its slot: its bytes and the lookahead behind them, up to the end.
void readBlock(const Job& job, uint64_t b, Slot& s) {
  const int64_t begin = job.start + static_cast<int64_t>(b * job.blockBytes);
  const size_t want = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(job.blockBytes + kInspectLookahead), job.size - begin));
  // A file shorter now than its size said ends where the read comes short.
  const repair::ReadResult read = repair::preadFull(job.fd, s.data, want, begin);
  s.error = read.error;
  s.avail = read.bytes;
}

// The walks over block b: the inspection's (walk), the pre-scan's (chain), or both. False
// once nothing further needs reading: the input ends in this block (or the file ended early),
// or it holds E-AC-3.
bool surveyBlock(const Job& job, uint64_t b, const Slot& s, StreamWalk* walk, Chain* chain) {
  const int64_t begin = job.start + static_cast<int64_t>(b * job.blockBytes);
  const bool last = b + 1 == job.blocks || s.avail <= job.blockBytes;
  const size_t limit = last ? s.avail : job.blockBytes;
  if (walk != nullptr) inspectBlock(*walk, s.data, begin, limit, s.avail);
  if (chain != nullptr) chainBlock(*chain, s.data, begin, limit, s.avail);
  return !last && (walk == nullptr || !walk->done);
}

// Readers fill slots in turn; block b lives in slot b % slotCount and is read once both walks
// are done with block b - slotCount. The inspection walks in the calling thread, the
// pre-scan's chain in a thread of its own.
struct Ring {
  Waiting waiting;
  // The walking threads wait on `filled`, each reader on its own condition: a block freed
  // wakes only the reader that fills its slot next (waking costs tens of microseconds here).
  pthread_cond_t filledCond = PTHREAD_COND_INITIALIZER;
  static_assert(kMaxSurveyReaders == 4, "one condition per reader");
  pthread_cond_t freedCond[kMaxSurveyReaders] = {PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
                                                 PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER};
  const Job* job = nullptr;
  std::atomic<uint64_t> filled[kSurveySlots] = {};  // b + 1 once block b is in that slot
  std::atomic<uint64_t> walked[2] = {};  // blocks done by the inspection, and by the chain
  int spinLooks = 0;
};

Ring ring;

struct Reader {
  int index;
};

void* readThread(void* arg) {
  const Job& job = *ring.job;
  const int index = static_cast<Reader*>(arg)->index;
  for (uint64_t b = static_cast<uint64_t>(index); b < job.blocks;
       b += static_cast<uint64_t>(job.readers)) {
    const uint64_t slotCount = static_cast<uint64_t>(job.slotCount);
    waitUntil(ring.waiting, &ring.freedCond[index], ring.spinLooks, [&]() {
      return b < std::min(ring.walked[0].load(std::memory_order_acquire), ring.walked[1].load(std::memory_order_acquire)) +
                     slotCount;
    });
    if (ring.waiting.stop.load(std::memory_order_acquire)) return nullptr;
    const int k = static_cast<int>(b % slotCount);
    readBlock(job, b, slots[k]);
    ring.filled[k].store(b + 1);
    announce(ring.waiting, &ring.filledCond);
  }
  return nullptr;
}

Survey finish(const StreamWalk& walk, const Chain& chain) {
  Survey s;
  s.check = walk.check;
  s.peak = chain.peak.any ? chain.peak.frame : ac3FrameInfo{};
  return s;
}

Survey failed(int error) {
  Survey s;
  s.readError = true;
  errno = error;
  return s;
}

Survey surveyInOneThread(const Job& job, StreamWalk& walk, Chain& chain, repair::Progress* progress) {
  for (uint64_t b = 0; b < job.blocks; ++b) {
    readBlock(job, b, slots[0]);
    if (slots[0].error != 0) return failed(slots[0].error);
    const bool more = surveyBlock(job, b, slots[0], &walk, &chain);
    progressAt(progress, job.start + static_cast<int64_t>((b + 1) * job.blockBytes));
    if (!more) break;
  }
  return finish(walk, chain);
}

// Ends the run: every waiting thread wakes and returns.
void wakeAll() {
  ring.waiting.stop.store(true);
  announce(ring.waiting, &ring.filledCond);
  for (pthread_cond_t& c : ring.freedCond) announce(ring.waiting, &c);
}

// One walk over the blocks in order, as they are filled; `which` is 0 for the inspection, 1
// for the chain. Returns the errno of a failed read, 0 if none.
int walkBlocks(const Job& job, int which, StreamWalk* walk, Chain* chain, repair::Progress* progress) {
  const uint64_t slotCount = static_cast<uint64_t>(job.slotCount);
  for (uint64_t b = 0; b < job.blocks; ++b) {
    const int k = static_cast<int>(b % slotCount);
    waitUntil(ring.waiting, &ring.filledCond, ring.spinLooks,
              [&]() { return ring.filled[k].load(std::memory_order_acquire) == b + 1; });
    if (ring.waiting.stop.load()) return 0;
    if (slots[k].error != 0) return slots[k].error;
    const bool more = surveyBlock(job, b, slots[k], walk, chain);
    progressAt(progress, job.start + static_cast<int64_t>((b + 1) * job.blockBytes));
    ring.walked[which].store(b + 1);
    // The slot of block b is free for block b + slotCount once both walks are past it; the
    // reader of that block is woken by whichever walk comes last (or by both).
    if (ring.walked[1 - which].load() > b)
      announce(ring.waiting, &ring.freedCond[(b + slotCount) % static_cast<uint64_t>(job.readers)]);
    if (!more) return 0;
  }
  return 0;
}

struct ChainJob {
  const Job* job;
  Chain* chain;
};

void* chainThread(void* arg) {
  ChainJob& c = *static_cast<ChainJob*>(arg);
  walkBlocks(*c.job, 1, nullptr, c.chain, nullptr);  // a failed read is the inspection's to report
  return nullptr;
}

}  // namespace

Survey surveyFile(int fd, int64_t start, int64_t size, SurveyShape shape, repair::Progress* progress) {
  Job job;
  job.fd = fd;
  job.start = start;
  job.size = size;
  job.blockBytes = std::max<size_t>(2, std::min(shape.blockBytes, kSurveyBlockBytes)) & ~size_t{1};
  job.blocks = size > start ? (static_cast<uint64_t>(size - start) + job.blockBytes - 1) / job.blockBytes : 0;
  job.readers = std::max(1, std::min(shape.readers, kMaxSurveyReaders));
  job.slotCount = job.readers + 2;
  StreamWalk walk;
  walk.next = start;
  Chain chain;
  chain.q = start;
  if (job.readers == 1 || job.blocks < 2) return surveyInOneThread(job, walk, chain, progress);

  ring.job = &job;
  ring.spinLooks = shape.spin ? kSpinLooks : 0;
  for (auto& f : ring.filled) f.store(0);
  for (auto& w : ring.walked) w.store(0);
  ring.waiting.stop.store(false);
  pthread_t ids[kMaxSurveyReaders];
  Reader readers[kMaxSurveyReaders];
  int started = 0;
  for (; started < job.readers; ++started) {
    readers[started].index = started;
    if (pthread_create(&ids[started], nullptr, readThread, &readers[started]) != 0) break;
  }
  const auto stopReaders = [&]() {
    wakeAll();
    for (int i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
  };
  if (started < job.readers) {  // not every thread could be had: one thread reads it all
    stopReaders();
    return surveyInOneThread(job, walk, chain, progress);
  }
  ChainJob chainJob{&job, &chain};
  pthread_t chainId;
  if (pthread_create(&chainId, nullptr, chainThread, &chainJob) != 0) {
    stopReaders();
    return surveyInOneThread(job, walk, chain, progress);
  }
  const int error = walkBlocks(job, 0, &walk, nullptr, progress);
  // E-AC-3, or a read failed: the peak is not needed, and the chain may wait for a block that
  // no reader fills any more.
  if (walk.done || error != 0) wakeAll();
  pthread_join(chainId, nullptr);
  stopReaders();
  if (error != 0) return failed(error);
  return finish(walk, chain);
}

SurveyShape surveyShapeForMachine() {
  const long processors = repair::usableProcessors();
  const int readers = static_cast<int>(std::max<long>(1, std::min<long>(processors, kMaxSurveyReaders)));
  return SurveyShape{readers, kSurveyBlockBytes, processors >= readers + 2};
}

}  // namespace zaltrin
