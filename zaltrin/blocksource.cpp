#include "blocksource.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "fd.hpp"
#include "waiting.hpp"

namespace zaltrin {

namespace {

// The reader holds two blocks (a frame can start in one and be looked at from the next), so
// the workers have the rest of the ring to read ahead into.
constexpr int kSourceSlots = kMaxSourceWorkers + 3;
// Frames that pass both check words and start in one block: frames of 128 bytes or more
// cannot overlap, so more than twice as many means made-up input; the rest is left untested.
constexpr size_t kMaxValid = 2 * kSourceBlockBytes / 128;

struct Slot {
  uint8_t data[kSourceBlockBytes + kSourceLookahead];
  uint32_t valid[kMaxValid];
  SourceBlock block;
};

Slot slots[kSourceSlots];

struct Ring {
  Waiting waiting;
  pthread_cond_t filledCond = PTHREAD_COND_INITIALIZER;  // the reader waits for a block
  // Each worker waits on its own condition for its next slot: a block let go of wakes only
  // the worker that reads into it next (waking costs tens of microseconds here).
  static_assert(kMaxSourceWorkers == 8, "one condition per worker");
  pthread_cond_t freedCond[kMaxSourceWorkers] = {PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
                                                 PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
                                                 PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
                                                 PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER};
  int fd = -1;
  int64_t start = 0;
  SourceShape shape{1, kSourceBlockBytes, false};
  int slotCount = 1;
  std::atomic<uint64_t> filled[kSourceSlots] = {};  // b + 1 once block b is in that slot
  std::atomic<uint64_t> released{0};                // blocks the reader let go of
  std::atomic<uint64_t> lastBlock{UINT64_MAX};      // the last block, once read
  int spinLooks = 0;
  pthread_t ids[kMaxSourceWorkers];
  int started = 0;
  int index[kMaxSourceWorkers];
};

Ring ring;

// Tests every sync word of the block's own positions whose frame the read holds whole.
void checkBlock(Slot& s) {
  SourceBlock& k = s.block;
  const uint8_t* d = s.data;
  uint32_t n = 0;
  size_t p = 0;
  k.checkedBelow = k.own;
  while (p < k.own) {
    const void* hit = std::memchr(d + p, 0x0B, k.own - p);
    if (hit == nullptr) break;
    p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    if (p + 4 < k.len && d[p + 1] == 0x77) {
      const FrameSizes z = sizeLookup(static_cast<uint32_t>(d[p + 4]) >> 6, d[p + 4] & 0x3Fu);
      if (z.words != 0 && p + 2 * static_cast<size_t>(z.words) <= k.len && checkWordsPass(d + p, z)) {
        if (n == kMaxValid) {
          k.checkedBelow = p;
          break;
        }
        s.valid[n++] = static_cast<uint32_t>(p);
      }
    }
    ++p;
  }
  k.validCount = n;
}

void readInto(uint64_t b, Slot& s) {
  SourceBlock& k = s.block;
  const size_t blockBytes = ring.shape.blockBytes;
  k.data = s.data;
  k.begin = ring.start + static_cast<int64_t>(b * blockBytes);
  k.error = 0;
  k.valid = s.valid;
  k.validCount = 0;
  k.checkedBelow = 0;
  const size_t want = blockBytes + kSourceLookahead;
  const repair::ReadResult read = repair::preadFull(ring.fd, s.data, want, k.begin);
  k.error = read.error;
  const size_t got = k.error != 0 ? 0 : read.bytes;  // after a failed read the block's bytes are not looked at
  k.len = got;
  k.own = std::min(got, blockBytes);
  k.last = k.error != 0 || got <= blockBytes;
  if (ring.shape.check && k.error == 0) checkBlock(s);
}

void* workThread(void* arg) {
  const int index = *static_cast<int*>(arg);
  const uint64_t workers = static_cast<uint64_t>(ring.shape.workers);
  const uint64_t slotCount = static_cast<uint64_t>(ring.slotCount);
  for (uint64_t b = static_cast<uint64_t>(index);; b += workers) {
    waitUntil(ring.waiting, &ring.freedCond[index], 0, [&]() {
      return b < ring.released.load(std::memory_order_acquire) + slotCount ||
             b > ring.lastBlock.load(std::memory_order_acquire);
    });
    if (ring.waiting.stop.load(std::memory_order_acquire) || b > ring.lastBlock.load(std::memory_order_acquire)) return nullptr;
    const int k = static_cast<int>(b % slotCount);
    readInto(b, slots[k]);
    if (slots[k].block.last) {
      // Blocks behind the last are not read; a worker waiting for one ends.
      uint64_t last = ring.lastBlock.load();
      while (b < last && !ring.lastBlock.compare_exchange_weak(last, b)) {
      }
      ring.filled[k].store(b + 1);
      pthread_mutex_lock(&ring.waiting.lock);
      for (pthread_cond_t& c : ring.freedCond) pthread_cond_broadcast(&c);
      pthread_cond_broadcast(&ring.filledCond);
      pthread_mutex_unlock(&ring.waiting.lock);
      return nullptr;
    }
    ring.filled[k].store(b + 1);
    announce(ring.waiting, &ring.filledCond);
  }
}

}  // namespace

bool startSource(int fd, int64_t start, SourceShape shape) {
  ring.fd = fd;
  ring.start = start;
  ring.shape = shape;
  ring.shape.workers = std::max(1, std::min(shape.workers, kMaxSourceWorkers));
  ring.shape.blockBytes = std::max<size_t>(1, std::min(shape.blockBytes, kSourceBlockBytes));
  ring.slotCount = ring.shape.workers + 3;
  for (auto& f : ring.filled) f.store(0);
  ring.released.store(0);
  ring.lastBlock.store(UINT64_MAX);
  ring.waiting.stop.store(false);
  ring.waiting.sleepers.store(0);
  ring.spinLooks = repair::usableProcessors() >= ring.shape.workers + 2 ? kSpinLooks : 0;
  ring.started = 0;
  for (int i = 0; i < ring.shape.workers; ++i) {
    ring.index[i] = i;
    if (pthread_create(&ring.ids[i], nullptr, workThread, &ring.index[i]) != 0) break;
    ++ring.started;
  }
  if (ring.started == ring.shape.workers) return true;
  stopSource();
  return false;
}

const SourceBlock& sourceBlock(uint64_t b) {
  const uint64_t slotCount = static_cast<uint64_t>(ring.slotCount);
  uint64_t want = b;
  waitUntil(ring.waiting, &ring.filledCond, ring.spinLooks, [&]() {
    want = std::min(b, ring.lastBlock.load(std::memory_order_acquire));
    return ring.filled[want % slotCount].load(std::memory_order_acquire) == want + 1;
  });
  return slots[want % slotCount].block;
}

void releaseSourceBlocks(uint64_t b) {
  const uint64_t before = ring.released.load(std::memory_order_relaxed);
  if (b <= before) return;
  ring.released.store(b);
  if (ring.waiting.sleepers.load() == 0) return;
  // Blocks [before + slots, b + slots) may be read now: wake the workers that read them.
  const uint64_t slotCount = static_cast<uint64_t>(ring.slotCount);
  const uint64_t workers = static_cast<uint64_t>(ring.shape.workers);
  pthread_mutex_lock(&ring.waiting.lock);
  for (uint64_t n = before + slotCount; n < b + slotCount && n < before + slotCount + workers; ++n)
    pthread_cond_signal(&ring.freedCond[n % workers]);
  pthread_mutex_unlock(&ring.waiting.lock);
}

void stopSource() {
  pthread_mutex_lock(&ring.waiting.lock);
  ring.waiting.stop.store(true);
  for (pthread_cond_t& c : ring.freedCond) pthread_cond_broadcast(&c);
  pthread_cond_broadcast(&ring.filledCond);
  pthread_mutex_unlock(&ring.waiting.lock);
  for (int i = 0; i < ring.started; ++i) pthread_join(ring.ids[i], nullptr);
  ring.started = 0;
}

bool sourceVerdict(const SourceBlock& block, size_t i, FrameSizes sizes, bool* intact) {
  if (i >= block.checkedBelow || i + 2 * static_cast<size_t>(sizes.words) > block.len) return false;
  const uint32_t at = static_cast<uint32_t>(i);
  *intact = std::binary_search(block.valid, block.valid + block.validCount, at);
  return true;
}

SourceShape sourceShapeForMachine(bool check) {
  const long processors = repair::usableProcessors();
  const int workers = static_cast<int>(std::max<long>(1, std::min<long>(processors - 1, kMaxSourceWorkers)));
  return SourceShape{workers, kSourceBlockBytes, check && processors >= 3};
}

}  // namespace zaltrin
