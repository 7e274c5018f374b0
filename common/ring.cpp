#include "ring.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "buffers.hpp"
#include "fd.hpp"


namespace repair {

namespace {

// A block takes about a tenth of a millisecond, and waking a sleeping thread costs as much
// on the virtual machines we run on: a waiter with a processor to itself looks again first.
constexpr int kSpinLooks = 20000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct Slot {
  uint8_t* data = nullptr;
  RingBlock block;
  std::atomic<uint64_t> filled{0};  // b + 1 once block b is in this slot
};

struct ReaderStart {
  Ring* ring;
  int index;
};

}  // namespace

struct Ring {
  RingShape shape;
  RingInput input;
  BlockWork work = nullptr;
  void* workContext = nullptr;
  uint8_t* memory = nullptr;
  size_t memoryBytes = 0;
  Slot* slots = nullptr;

  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // Each stage waits on its own condition, and each reader on its own: a change wakes only
  // the thread it is for.
  pthread_cond_t stageCond[kMaxRingStages];
  pthread_cond_t readerCond[kMaxRingReaders];
  std::atomic<bool> stop{false};
  std::atomic<int> sleepers{0};

  std::atomic<uint64_t> passed[kMaxRingStages];  // blocks below passed[s] have passed stage s
  std::atomic<uint64_t> lastBlock{UINT64_MAX};   // the last block, once read
  uint64_t nextInline = 0;                       // readers 0: the next block to read

  pthread_t threads[kMaxRingReaders];
  ReaderStart starts[kMaxRingReaders];
  int started = 0;
};

namespace {

uint64_t slotCount(const Ring* r) { return static_cast<uint64_t>(r->shape.slots); }

// Waits until done() holds or the ring stops, looking again for a while first where spinning.
template <typename Done>
void waitUntil(Ring* r, pthread_cond_t* changed, bool spin, Done done) {
  for (int i = spin ? kSpinLooks : 0; i > 0; --i) {
    if (done() || r->stop.load(std::memory_order_acquire)) return;
    cpuRelax();
  }
  // Counted before the last look under the lock: a change stored after that look sees the
  // count and wakes this thread (both are sequentially consistent).
  r->sleepers.fetch_add(1);
  pthread_mutex_lock(&r->lock);
  while (!done() && !r->stop.load()) pthread_cond_wait(changed, &r->lock);
  pthread_mutex_unlock(&r->lock);
  r->sleepers.fetch_sub(1);
}

void wake(Ring* r, pthread_cond_t* changed) {
  if (r->sleepers.load() == 0) return;
  pthread_mutex_lock(&r->lock);
  pthread_cond_broadcast(changed);
  pthread_mutex_unlock(&r->lock);
}

void wakeAll(Ring* r) {
  pthread_mutex_lock(&r->lock);
  for (pthread_cond_t& c : r->stageCond) pthread_cond_broadcast(&c);
  for (pthread_cond_t& c : r->readerCond) pthread_cond_broadcast(&c);
  pthread_mutex_unlock(&r->lock);
}


// Bytes wanted behind `begin` for a block: its own and the lookahead, up to the input's end.
size_t wanted(const Ring* r, int64_t begin) {
  size_t want = r->shape.blockBytes + r->shape.lookahead;
  if (r->input.end >= 0) want = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(want), r->input.end - begin)));
  return want;
}

// Reads block b into its slot: with pread from its own offset, or in order behind the block
// before it, whose bytes past its own are this block's first. True when it is the last; the
// slot is not to be looked at again once filled, since its block may be taken and passed.
bool readBlock(Ring* r, uint64_t b) {
  Slot& s = r->slots[b % slotCount(r)];
  RingBlock& k = s.block;
  const size_t blockBytes = r->shape.blockBytes;
  k.index = b;
  k.data = s.data;
  k.error = 0;
  size_t got = 0;
  size_t fresh = 0;  // where the bytes of this read begin
  if (r->input.positional) {
    k.begin = r->input.start + static_cast<int64_t>(b * blockBytes);
    const size_t want = wanted(r, k.begin);
    const ReadResult read = ringReadAt(r->input, s.data, want, k.begin);
    got = read.bytes;
    k.error = read.error;
  } else {
    if (b == 0) {
      k.begin = r->input.start;
    } else {
      const RingBlock& before = r->slots[(b - 1) % slotCount(r)].block;
      k.begin = before.begin + static_cast<int64_t>(before.own);
      got = before.len - before.own;
      std::memcpy(s.data, before.data + before.own, got);
    }
    fresh = got;
    const size_t want = r->shape.blockBytes + r->shape.lookahead;
    const ReadResult read = r->input.read != nullptr
                                ? r->input.read(r->input.readContext, s.data + got, want - got, k.begin + static_cast<int64_t>(got))
                                : readFull(r->input.fd, s.data + got, want - got);
    got += read.bytes;
    k.error = read.error;
  }
  if (r->input.swapPairs) {
    got -= got % 2;  // an odd last byte has no partner
    swapBytePairs(s.data + fresh, got - fresh);
  }
  k.len = got;
  k.own = std::min(got, blockBytes);
  k.last = k.error != 0 || got <= blockBytes;
  if (r->work != nullptr) r->work(r->workContext, &k);
  if (k.last) {
    uint64_t last = r->lastBlock.load();
    while (b < last && !r->lastBlock.compare_exchange_weak(last, b)) {
    }
  }
  const bool last = k.last;
  s.filled.store(b + 1);
  return last;
}

bool slotFree(const Ring* r, uint64_t b) {
  return b < r->passed[r->shape.stages - 1].load(std::memory_order_acquire) + slotCount(r);
}

void* readerThread(void* arg) {
  const ReaderStart* start = static_cast<const ReaderStart*>(arg);
  Ring* r = start->ring;
  const int index = start->index;
  const uint64_t readers = static_cast<uint64_t>(r->shape.readers);
  for (uint64_t b = static_cast<uint64_t>(index);; b += readers) {
    waitUntil(r, &r->readerCond[index], false, [&]() {
      return slotFree(r, b) || b > r->lastBlock.load(std::memory_order_acquire);
    });
    if (r->stop.load(std::memory_order_acquire) || b > r->lastBlock.load(std::memory_order_acquire)) return nullptr;
    if (readBlock(r, b)) {
      wakeAll(r);  // readers of blocks behind it end; a stage waiting past it takes it
      return nullptr;
    }
    wake(r, &r->stageCond[0]);
  }
}

}  // namespace

ReadResult ringReadAt(const RingInput& input, uint8_t* into, size_t want, int64_t at) {
  return input.read != nullptr ? input.read(input.readContext, into, want, at) : preadFull(input.fd, into, want, at);
}

Ring* ringOpen(const RingShape& shapeAsked, const RingInput& input, BlockWork work, void* workContext,
               size_t workBytes) {
  RingShape shape = shapeAsked;
  shape.stages = std::max(1, std::min(shape.stages, kMaxRingStages));
  shape.readers = input.positional ? std::max(0, std::min(shape.readers, kMaxRingReaders)) : 0;
  shape.slots = std::max(shape.slots, shape.stages + shape.readers + 1);
  shape.blockBytes = std::max<size_t>(1, shape.blockBytes);
  shape.lookahead = std::max<size_t>(1, shape.lookahead);  // a block knows it is the last by reading past its own
  if (input.swapPairs) {  // blocks begin on even offsets, each pair within one block
    shape.blockBytes = std::max<size_t>(2, shape.blockBytes & ~size_t{1});
    shape.lookahead += shape.lookahead % 2;
  }
  Ring* r = new (std::nothrow) Ring;
  if (r == nullptr) return nullptr;
  r->shape = shape;
  r->input = input;
  r->work = work;
  r->workContext = workContext;
  const size_t workRoom = (workBytes + 63) & ~size_t{63};
  const size_t slotBytes = ((shape.blockBytes + shape.lookahead + 63) & ~size_t{63}) + workRoom;
  r->memoryBytes = slotBytes * static_cast<size_t>(shape.slots);
  r->memory = static_cast<uint8_t*>(takeBuffer(r->memoryBytes));
  r->slots = new (std::nothrow) Slot[static_cast<size_t>(shape.slots)];
  if (r->memory == nullptr || r->slots == nullptr) {
    giveBuffer(r->memory, r->memoryBytes);
    delete[] r->slots;
    delete r;
    return nullptr;
  }
  for (int i = 0; i < shape.slots; ++i) {
    uint8_t* base = r->memory + slotBytes * static_cast<size_t>(i);
    r->slots[i].data = base;
    r->slots[i].block.work = workBytes > 0 ? base + (slotBytes - workRoom) : nullptr;
  }
  for (pthread_cond_t& c : r->stageCond) pthread_cond_init(&c, nullptr);
  for (pthread_cond_t& c : r->readerCond) pthread_cond_init(&c, nullptr);
  for (auto& p : r->passed) p.store(0);
  for (int i = 0; i < shape.readers; ++i) {
    r->starts[i] = ReaderStart{r, i};
    if (pthread_create(&r->threads[i], nullptr, readerThread, &r->starts[i]) != 0) {
      ringClose(r);
      return nullptr;
    }
    ++r->started;
  }
  return r;
}

const RingBlock* ringTake(Ring* r, int stage, uint64_t b) {
  const uint64_t slots = slotCount(r);
  uint64_t want = b;
  const auto clamp = [&]() { want = std::min(b, r->lastBlock.load(std::memory_order_acquire)); };
  if (stage == 0 && r->shape.readers == 0) {
    // Read here, in order, each block once its slot is free.
    while (r->nextInline <= b && r->nextInline <= r->lastBlock.load()) {
      const uint64_t n = r->nextInline;
      waitUntil(r, &r->readerCond[0], r->shape.spin, [&]() { return slotFree(r, n); });
      if (r->stop.load()) break;
      readBlock(r, n);
      ++r->nextInline;
    }
    clamp();
    return &r->slots[want % slots].block;
  }
  if (stage == 0) {
    waitUntil(r, &r->stageCond[0], r->shape.spin, [&]() {
      clamp();
      return r->slots[want % slots].filled.load(std::memory_order_acquire) == want + 1;
    });
  } else {
    waitUntil(r, &r->stageCond[stage], r->shape.spin, [&]() {
      clamp();
      return r->passed[stage - 1].load(std::memory_order_acquire) > want;
    });
  }
  return &r->slots[want % slots].block;
}

void ringPass(Ring* r, int stage, uint64_t end) {
  const uint64_t before = r->passed[stage].load(std::memory_order_relaxed);
  if (end <= before) return;
  r->passed[stage].store(end);
  if (stage + 1 < r->shape.stages) {
    wake(r, &r->stageCond[stage + 1]);
    return;
  }
  if (r->sleepers.load() == 0) return;
  // Blocks [before + slots, end + slots) may be read now: wake the readers that read them.
  const uint64_t slots = slotCount(r);
  pthread_mutex_lock(&r->lock);
  if (r->shape.readers == 0) {
    pthread_cond_broadcast(&r->readerCond[0]);
  } else {
    const uint64_t readers = static_cast<uint64_t>(r->shape.readers);
    for (uint64_t n = before + slots; n < end + slots && n < before + slots + readers; ++n)
      pthread_cond_signal(&r->readerCond[n % readers]);
  }
  pthread_mutex_unlock(&r->lock);
}

RingShape ringShape(const Ring* r) { return r->shape; }

void ringClose(Ring* r) {
  if (r == nullptr) return;
  pthread_mutex_lock(&r->lock);
  r->stop.store(true);
  pthread_mutex_unlock(&r->lock);
  wakeAll(r);
  for (int i = 0; i < r->started; ++i) pthread_join(r->threads[i], nullptr);
  for (pthread_cond_t& c : r->stageCond) pthread_cond_destroy(&c);
  for (pthread_cond_t& c : r->readerCond) pthread_cond_destroy(&c);
  giveBuffer(r->memory, r->memoryBytes);
  delete[] r->slots;
  delete r;
}

void swapBytePairs(uint8_t* p, size_t n) {
  // Eight bytes at a time: each 16-bit lane's halves exchanged.
  constexpr uint64_t kLow = 0x00FF00FF00FF00FFu;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    x = ((x & kLow) << 8) | ((x >> 8) & kLow);
    std::memcpy(p + i, &x, 8);
  }
  for (; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
}

int ringReadersForMachine() {
  const long processors = usableProcessors();
  return processors < 2 ? 0 : static_cast<int>(std::min<long>(processors - 1, kMaxRingReaders));
}

}  // namespace repair
