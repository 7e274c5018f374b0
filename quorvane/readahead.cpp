#include "readahead.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "fd.hpp"

namespace quorvane {

namespace {

// The loop takes about a tenth of a millisecond per block. It looks again for a while
// before it sleeps, as the next block is usually a few microseconds away; the reading
// thread, when the ring is full, sleeps at once and is woken only once half the ring is
// free again, so that a fast reader costs the loop one wake-up per few blocks.
constexpr int kSpinLooks = 20000;
constexpr uint64_t kWakeFreeBlocks = kReadAheadBlocks / 2;
// The loop holds at most two blocks, so it can always hand back enough for the reader to wake.
static_assert(kWakeFreeBlocks >= 1 && kWakeFreeBlocks + 1 < kReadAheadBlocks, "the reader must be woken");

uint8_t ring[kReadAheadBlocks][kCarryBytes + kReadAheadBlockBytes];

struct Slot {
  ssize_t got;
  int error;
};

struct State {
  int fd = -1;
  pthread_t id{};
  Slot slots[kReadAheadBlocks];
  std::atomic<uint64_t> filled{0};    // blocks the reading thread has read
  std::atomic<uint64_t> released{0};  // blocks the loop has handed back
  uint64_t taken = 0;                 // blocks the loop has taken (loop thread only)
  std::atomic<bool> stop{false};
  // What a sleeping side waits for (0: it does not sleep): the count of filled blocks the
  // loop needs, the count of released blocks the reading thread needs.
  std::atomic<uint64_t> loopWaitsFor{0};
  std::atomic<uint64_t> readerWaitsFor{0};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

State state;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Sleeps until `count` reaches `target` or the run stops. The target is stored before the
// last look under the lock and read by the other side after its change (both sequentially
// consistent), so either this side sees the change or the other side sees it asleep.
void sleepUntil(const std::atomic<uint64_t>& count, uint64_t target, std::atomic<uint64_t>& waitsFor) {
  waitsFor.store(target);
  pthread_mutex_lock(&state.lock);
  while (count.load() < target && !state.stop.load()) pthread_cond_wait(&state.changed, &state.lock);
  pthread_mutex_unlock(&state.lock);
  waitsFor.store(0);
}

// Wakes the other side after `count` changed, where it sleeps for a count it has reached.
void wakeIfWaiting(uint64_t count, const std::atomic<uint64_t>& waitsFor) {
  const uint64_t target = waitsFor.load();
  if (target == 0 || count < target) return;
  pthread_mutex_lock(&state.lock);
  pthread_cond_broadcast(&state.changed);
  pthread_mutex_unlock(&state.lock);
}

void* readThread(void*) {
  for (uint64_t i = 0;; ++i) {
    // Block i takes the slot of block i - kReadAheadBlocks, once the loop has handed it back;
    // a reader that has to wait for it waits until kWakeFreeBlocks slots are free.
    if (i >= state.released.load(std::memory_order_acquire) + kReadAheadBlocks) {
      sleepUntil(state.released, i + kWakeFreeBlocks - kReadAheadBlocks, state.readerWaitsFor);
      if (state.stop.load()) return nullptr;
    }
    Slot& slot = state.slots[i % kReadAheadBlocks];
    const repair::ReadResult read =
        repair::readSome(state.fd, ring[i % kReadAheadBlocks] + kCarryBytes, kReadAheadBlockBytes);
    slot.got = read.error != 0 ? -1 : static_cast<ssize_t>(read.bytes);
    slot.error = read.error;
    state.filled.store(i + 1);
    wakeIfWaiting(i + 1, state.loopWaitsFor);
    if (slot.got <= 0 || state.stop.load(std::memory_order_relaxed)) return nullptr;
  }
}

}  // namespace

bool readAheadSuits(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return repair::usableProcessors() >= 2;
}

bool startReadAhead(int fd) {
  state.fd = fd;
  state.filled.store(0);
  state.released.store(0);
  state.taken = 0;
  state.stop.store(false);
  state.loopWaitsFor.store(0);
  state.readerWaitsFor.store(0);
  return pthread_create(&state.id, nullptr, readThread, nullptr) == 0;
}

ReadBlock nextBlock() {
  const uint64_t k = state.taken++;
  for (int i = 0; i < kSpinLooks && state.filled.load(std::memory_order_acquire) <= k; ++i) cpuRelax();
  if (state.filled.load(std::memory_order_acquire) <= k) sleepUntil(state.filled, k + 1, state.loopWaitsFor);
  const Slot& slot = state.slots[k % kReadAheadBlocks];
  return ReadBlock{ring[k % kReadAheadBlocks] + kCarryBytes, slot.got, slot.error};
}

void releaseBlock() {
  const uint64_t released = state.released.load(std::memory_order_relaxed) + 1;
  state.released.store(released);
  wakeIfWaiting(released, state.readerWaitsFor);
}

void stopReadAhead() {
  state.stop.store(true);
  pthread_mutex_lock(&state.lock);
  pthread_cond_broadcast(&state.changed);
  pthread_mutex_unlock(&state.lock);
  pthread_join(state.id, nullptr);
}

}  // namespace quorvane
